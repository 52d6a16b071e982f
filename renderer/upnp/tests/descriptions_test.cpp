// Device description and the three SCPD documents.
#include "renderer/upnp/descriptions.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "common/config/config.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

// A file that can't be read yields a placeholder text instead of an exception, so the comparison
// fails and its output names the file.
std::string golden(const std::string& name) {
  const auto text =
      platform::read_file(std::string(ORVEL_SOURCE_DIR) + "/renderer/upnp/tests/data/" + name);
  return text.value_or("<missing golden file " + name + ">");
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// One row per service document: its golden file, its builder, and how many actions and evented
// variables Shape expects in it.
struct ScpdCase {
  const char* file;
  std::string (*build)();
  size_t actions;
  size_t evented;
};

// A new action or evented variable needs both its count here and the golden file changed, since
// separate tests check the two.
const ScpdCase kScpds[] = {
    {"AVTransport.xml", avtransport_description, 15, 1},
    {"RenderingControl.xml", rendering_control_description, 6, 1},
    {"ConnectionManager.xml", connection_manager_description, 3, 0},
};

TEST(ServiceDescriptions, MatchGoldenFiles) {
  for (const auto& c : kScpds) {
    const std::string doc = c.build();
    EXPECT_EQ(doc, golden(c.file)) << c.file;
    // A second build must give the same text, which catches state carried over from one call to
    // the next.
    EXPECT_EQ(doc, c.build()) << c.file << " differs between two calls";
  }
}

TEST(ServiceDescriptions, Shape) {
  for (const auto& c : kScpds) {
    const std::string doc = c.build();
    // The declaration without an encoding is 21 characters long, indexes 0 to 20, so its newline
    // sits at index 21. The count of one below then rules out a line break anywhere later.
    EXPECT_EQ(doc.find('\n'), 21u) << c.file;  // only after the XML declaration
    EXPECT_EQ(count(doc, "\n"), 1u) << c.file;
    EXPECT_EQ(count(doc, "<action>"), c.actions) << c.file;
    EXPECT_EQ(count(doc, "sendEvents=\"yes\""), c.evented) << c.file;
    EXPECT_EQ(count(doc, "defaultValue"), 0u) << c.file;
    // A variable without allowed values must leave the list element out, not write it empty.
    EXPECT_EQ(count(doc, "<allowedValueList></allowedValueList>"), 0u) << c.file;
    EXPECT_TRUE(upnptest::xmllint_accepts(doc, c.file)) << c.file;
  }
  const std::string av = avtransport_description();
  // The range closes right after the maximum here, so this variable has no step, while
  // CurrentTrack below must carry a step of 1.
  EXPECT_NE(av.find("<name>NumberOfTracks</name><dataType>ui4</dataType><allowedValueRange>"
                    "<minimum>0</minimum><maximum>65535</maximum></allowedValueRange>"),
            std::string::npos);
  EXPECT_NE(av.find("<name>CurrentTrack</name><dataType>ui4</dataType><allowedValueRange>"
                    "<minimum>0</minimum><maximum>65535</maximum><step>1</step>"),
            std::string::npos);
}

// Empty parts are not treated alike: an action without arguments keeps an empty argument list and
// a service without actions an empty action list, but without variables the state table is left
// out altogether.
TEST(ScpdXml, EmptyTablesAndLists) {
  EXPECT_EQ(scpd_xml({scpd_action("Ping", {})}, {}),
            "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
            "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>"
            "<action><name>Ping</name><argumentList></argumentList></action>"
            "</actionList></scpd>");
  ScpdStateVariable v;
  v.name = "Level";
  v.data_type = "i4";
  // No step is set, so the expected range ends after the maximum; the negative minimum shows that
  // the sign is kept.
  v.has_range = true;
  v.minimum = -5;
  v.maximum = 5;
  v.send_events = true;
  EXPECT_NE(scpd_xml({}, {v}).find("<actionList></actionList><serviceStateTable>"
                                   "<stateVariable sendEvents=\"yes\"><name>Level</name>"
                                   "<dataType>i4</dataType><allowedValueRange><minimum>-5"
                                   "</minimum><maximum>5</maximum></allowedValueRange>"
                                   "</stateVariable></serviceStateTable></scpd>"),
            std::string::npos);
}

// The two ports differ so that a URL built with the wrong one fails. openHome keeps its default,
// which the three-service test relies on being off.
Config description_config() {
  Config c;
  c.friendlyName = "Living Room";
  c.udn = "uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  c.httpPort = 8300;
  c.eventPort = 8301;
  return c;
}

// The shown name is passed apart from the config, so a test can vary it without touching
// friendlyName. The address is fixed, and the expected URLs below repeat it.
std::string describe(const Config& c, const std::string& name) {
  return renderer_description_xml(c, "10.77.0.2", c.udn, name, "MediaRenderer", kModelName,
                                  kModelDescription, renderer_described_services(c.openHome));
}

TEST(DeviceDescription, ThreeServicesWithOpenHomeOff) {
  const Config c = description_config();
  const std::string doc = describe(c, c.friendlyName);
  EXPECT_TRUE(upnptest::xmllint_accepts(doc, "device"));
  // rfind from position 0 can only match at the very start, so this is a prefix check. Unlike the
  // service documents, this declaration names its encoding.
  EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root xmlns=", 0), 0u);
  EXPECT_EQ(count(doc, "\n"), 1u);
  EXPECT_EQ(count(doc, "<service>"), 3u);
  EXPECT_NE(doc.find("<URLBase>http://10.77.0.2:8300/</URLBase>"), std::string::npos);
  // Description and control paths are relative, but the event URL is absolute because eventing
  // listens on another port, 8301 here, than the 8300 of URLBase.
  EXPECT_NE(doc.find("<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1"
                     "</serviceType><serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
                     "<SCPDURL>/renderer/AVTransport.xml</SCPDURL><controlURL>"
                     "/renderer/AVTransport</controlURL><eventSubURL>"
                     "http://10.77.0.2:8301/renderer/AVTransport</eventSubURL></service>"),
            std::string::npos);
  EXPECT_EQ(count(doc, "<eventSubURL>http://10.77.0.2:8301/renderer/"), 3u);
  EXPECT_NE(doc.find("<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"),
            std::string::npos);
  EXPECT_NE(doc.find("<UDN>uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9</UDN>"), std::string::npos);
  EXPECT_NE(doc.find("<modelName>Orvel Dravik Network Renderer</modelName>"), std::string::npos);
  EXPECT_EQ(count(doc, "<icon><mimetype>image/png</mimetype>"), 4u);
  // The closing list tag in the expected text pins the 48-pixel icon as the last of the four.
  EXPECT_NE(doc.find("<icon><mimetype>image/png</mimetype><width>48</width><height>48</height>"
                     "<depth>32</depth><url>/renderer/images/Orvel-icon-48.png</url></icon>"
                     "</iconList>"),
            std::string::npos);
  // The match starts at the port, so the host in front of it is not checked here.
  EXPECT_NE(doc.find(":8300/renderer/setup</presentationURL></device></root>"),
            std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 7), "</root>");
}

TEST(DeviceDescription, EightServicesWithOpenHomeOn) {
  Config c = description_config();
  c.openHome = true;
  const std::string doc = describe(c, c.friendlyName);
  EXPECT_TRUE(upnptest::xmllint_accepts(doc, "device-openhome"));
  EXPECT_EQ(count(doc, "<service>"), 8u);
  // Holds the position of the previous match; each service must be found further on, which fixes
  // the order of the list and not just its contents.
  size_t last = 0;
  for (const char* name : {"AVTransport", "RenderingControl", "ConnectionManager", "Product",
                           "Playlist", "Info", "Time", "Volume"}) {
    const size_t at = doc.find(std::string("<controlURL>/renderer/") + name + "</controlURL>");
    // Has to stop the test: npos is the largest size_t, so a missing service would pass the order
    // check and then make the following ones fail.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name << " out of order";
    last = at;
  }
  EXPECT_NE(doc.find("<serviceType>urn:av-openhome-org:service:Product:1</serviceType>"
                     "<serviceId>urn:av-openhome-org:serviceId:Product</serviceId>"
                     "<SCPDURL>/renderer/Product.xml</SCPDURL>"
                     "<controlURL>/renderer/Product</controlURL>"),
            std::string::npos);
}

TEST(DeviceDescription, SettingsTextIsEscaped) {
  Config c = description_config();
  // Ports other than those of the shared config show that the URLs follow the settings.
  c.httpPort = 9000;
  c.eventPort = 9001;
  // Ampersand and angle brackets become entities and the apostrophe stays. The control character
  // is dropped, since XML 1.0 can't carry it even escaped, and the space before it remains.
  const std::string doc = describe(c, "Tom & Jerry's <Den> \x01");
  EXPECT_TRUE(upnptest::xmllint_accepts(doc, "device-escaped"));
  EXPECT_NE(doc.find("<friendlyName>Tom &amp; Jerry's &lt;Den&gt; </friendlyName>"),
            std::string::npos);
  EXPECT_NE(doc.find("<URLBase>http://10.77.0.2:9000/</URLBase>"), std::string::npos);
  EXPECT_EQ(count(doc, ":9001/renderer/"), 3u);
}

}  // namespace
