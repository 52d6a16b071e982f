// The device description and the two SCPDs: well-formed, escaped, the address of the
// connection in the event URLs, the tables' sizes, the routes and their log lines.
#include "server/content/descriptions.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>

#include "common/log.h"
#include "common/net.h"
#include "server/content/tests/content_test_support.h"
#include "server/host/server_log.h"

namespace {

using contenttest::test_server_config;
using contenttest::xmllint_accepts;

// Checks the XML in which the server describes itself: the device description and the service
// descriptions of ContentDirectory and ConnectionManager. Most tests build a document directly,
// compare fragments of it, count elements with count_of and let xmllint judge whether it is
// well-formed. The last test fetches the three documents from a running server and reads stderr
// for the log line of each request. After a hit count_of moves on by one character, so overlapping
// matches would count as well.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DeviceDescription, WellFormedWithOneLineBreak) {
  const std::string xml = device_description_xml(test_server_config(), "10.0.0.5");
  EXPECT_TRUE(xmllint_accepts(xml, "device"));
  EXPECT_EQ(count_of(xml, "\n"), 1u);
  // Searching backwards from position 0 can only match at the very start. Together with the count
  // above, this puts the document's single line break right after the XML declaration.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root ", 0), 0u);
  // Each part spans neighbouring elements, so their order is pinned along with their values.
  // Description and control URLs are relative, while event URLs are absolute because events have a
  // port of their own, 9401 in the test settings.
  for (const std::string part :
       {"<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Test Library<",
        "<UDN>uuid:00000000-1111-2222-3333-444444444444</UDN><dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>",
        "<icon><mimetype>image/png</mimetype><width>48</width><height>48</height><depth>32</depth>"
        "<url>/images/Orvel-icon-48.png</url></icon></iconList>",
        "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/ContentDirectory.xml"
        "</SCPDURL><controlURL>/ctl/ContentDirectory</controlURL><eventSubURL>"
        "http://10.0.0.5:9401/event/ContentDirectory</eventSubURL></service>",
        "<eventSubURL>http://10.0.0.5:9401/event/ConnectionManager</eventSubURL>"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  }
  EXPECT_NE(xml.find("<presentationURL>http://" + dns_host_name("10.0.0.5") + ":9400/setup</presentationURL>"
                     "</device></root>"),
            std::string::npos);
  EXPECT_EQ(count_of(xml, "<icon>"), 4u);
  // The names are searched without angle brackets, so they may not turn up as an attribute or in a
  // text either.
  for (const char* absent : {"URLBase", "serialNumber", "modelURL", "manufacturerURL", "X_DLNACAP"}) {
    EXPECT_EQ(xml.find(absent), std::string::npos) << absent;
  }
}

TEST(DeviceDescription, TextsFromSettingsCannotBreakIt) {
  ServerConfig config = test_server_config();
  config.friendlyName = "Rock & <Roll> \"Hall\"";
  // This value closes its own element and opens another. Written unescaped, it would leave x
  // without an end tag and xmllint would reject the document.
  config.udn = "uuid:</UDN><x>";
  const std::string xml = device_description_xml(config, "10.0.0.5");
  EXPECT_NE(xml.find("<friendlyName>Rock &amp; &lt;Roll&gt; &quot;Hall&quot;</friendlyName>"),
            std::string::npos);
  EXPECT_NE(xml.find("<UDN>uuid:&lt;/UDN&gt;&lt;x&gt;</UDN>"), std::string::npos);
  EXPECT_TRUE(xmllint_accepts(xml, "hostile"));
}

TEST(DeviceDescription, TwoAddressesDifferOnlyInTheEventUrls) {
  std::string a = device_description_xml(test_server_config(), "10.0.0.5");
  std::string b = device_description_xml(test_server_config(), "192.168.1.20");
  EXPECT_EQ(count_of(a, "http://10.0.0.5:9401/event/"), 2u);
  EXPECT_EQ(count_of(b, "http://192.168.1.20:9401/event/"), 2u);
  // The presentation URL names the host name, which is the same for both.
  const std::string host = dns_host_name("x");
  // When the lookup just returns its argument, each presentation URL would hold its own address
  // and the documents would rightly differ there, so they are compared only if a host name was
  // found.
  if (host != "x") {
    size_t at;
    // Each pass rewrites one event URL to the other address. The replacement does not contain the
    // searched text, so the loop ends after the two URLs.
    while ((at = b.find("http://192.168.1.20:9401/")) != std::string::npos) {
      b.replace(at, std::string("http://192.168.1.20:9401/").size(), "http://10.0.0.5:9401/");
    }
    EXPECT_EQ(a, b);
  }
}

TEST(Scpd, ContentDirectoryTables) {
  const std::string xml = content_directory_scpd();
  EXPECT_TRUE(xmllint_accepts(xml, "cds"));
  EXPECT_EQ(count_of(xml, "\n"), 1u);
  EXPECT_EQ(count_of(xml, "<action>"), 5u);
  EXPECT_EQ(count_of(xml, "<stateVariable "), 13u);
  // Evented variables are the ones whose changes subscribers are told about: two of the 13.
  EXPECT_EQ(count_of(xml, "sendEvents=\"yes\""), 2u);
  EXPECT_NE(xml.find("<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_BrowseFlag</name><dataType>string"
                     "</dataType><allowedValueList><allowedValue>BrowseMetadata</allowedValue>"
                     "<allowedValue>BrowseDirectChildren</allowedValue></allowedValueList></stateVariable>"),
            std::string::npos);
  EXPECT_NE(xml.find("<action><name>GetSystemUpdateID</name><argumentList><argument><name>Id</name>"
                     "<direction>out</direction><relatedStateVariable>SystemUpdateID</relatedStateVariable>"
                     "</argument></argumentList></action>"),
            std::string::npos);
  EXPECT_EQ(xml.find("defaultValue"), std::string::npos);
  EXPECT_EQ(xml.find("allowedValueRange"), std::string::npos);
}

TEST(Scpd, ConnectionManagerTables) {
  const std::string xml = connection_manager_scpd();
  EXPECT_TRUE(xmllint_accepts(xml, "cm"));
  EXPECT_EQ(count_of(xml, "<action>"), 3u);
  EXPECT_EQ(count_of(xml, "<stateVariable "), 10u);
  // The sum follows the three actions: two outputs of GetProtocolInfo, one of
  // GetCurrentConnectionIDs, and for GetCurrentConnectionInfo one input plus seven outputs.
  EXPECT_EQ(count_of(xml, "<argument>"), 2u + 1u + 8u);
  EXPECT_NE(xml.find("<name>A_ARG_TYPE_Direction</name><dataType>string</dataType><allowedValueList>"
                     "<allowedValue>Input</allowedValue><allowedValue>Output</allowedValue>"),
            std::string::npos);
  // Running on into the closing tags pins A_ARG_TYPE_RcsID as the last variable of the table.
  EXPECT_NE(xml.find("<name>A_ARG_TYPE_RcsID</name><dataType>i4</dataType></stateVariable>"
                     "</serviceStateTable></scpd>"),
            std::string::npos);
}

TEST(DescriptionRoutes, ServedAsXmlAndLoggedAtInfoOnly) {
  contenttest::MediaTestServer server;
  auto client = server.client();
  const struct {
    const char* path;
    std::string body;
    const char* log;
  } routes[] = {
      {"/description.xml", device_description_xml(test_server_config(), "127.0.0.1"),
       "[INFO] [http] device description requested by 127.0.0.1\n"},
      {"/ContentDirectory.xml", content_directory_scpd(),
       "[INFO] [http] ContentDirectory description requested by 127.0.0.1\n"},
      {"/ConnectionManager.xml", connection_manager_scpd(),
       "[INFO] [http] ConnectionManager description requested by 127.0.0.1\n"},
  };
  // At level 0 a request must leave stderr empty; at level 1 its info line must appear.
  for (const int level : {0, 1}) {
    set_log_level(level, true);
    for (const auto& r : routes) {
      // The server answers on a thread of this same process, so capturing stderr here catches its
      // log lines too.
      testing::internal::CaptureStderr();
      auto res = client.Get(r.path);
      const std::string log = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(res) << r.path;
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"");
      // The device description is served with the free port that the server was bound to, which
      // the copy built from test_server_config does not know, so its body is not compared.
      if (std::string(r.path) != "/description.xml") {
        EXPECT_EQ(res->body, r.body);
      }
      EXPECT_EQ(log.find(r.log) != std::string::npos, level == 1) << log;
      if (level == 0) {
        EXPECT_EQ(log, "");
      }
    }
  }
  // The log level outlives the test, so it is left at 1 for whatever runs next.
  set_log_level(1, true);
}

}  // namespace
