// The media server's SOAP layer: action names, the argument reader, the envelopes byte for
// byte, and one POST from request to answer or fault.
#include "server/content/soap.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <stdexcept>

#include "common/log.h"
#include "server/content/tests/content_test_support.h"
#include "server/host/server_log.h"

namespace {

using contenttest::MediaTestServer;
using contenttest::post_action;

// The action is what follows the first '#', after the quotes and blanks around the header are
// stripped: a second '#' stays in the name, as in Browse#x, and a header without '#' gives an
// empty name.
TEST(ServerSoapActionName, Table) {
  const std::string cd = "urn:schemas-upnp-org:service:ContentDirectory:1";
  const struct {
    std::string header;
    std::string action;
  } cases[] = {
      {"\"" + cd + "#Browse\"", "Browse"},
      {cd + "#Search", "Search"},
      {"\"" + cd + "#Search\" ", "Search"},
      {"\"" + cd + "#Search\" \"\" ", "Search"},
      {cd + "#Browse#x", "Browse#x"},
      {"\"" + cd + "\"", ""},
      {"", ""},
      {"#", ""},
      {cd + "#Get Info\t", "Get Info\t"},  // only quotes and blanks are taken off
  };
  for (const auto& c : cases) EXPECT_EQ(server_soap_action_name(c.header), c.action) << c.header;
}

// Puts the text between prefixed wrapper elements as it is, without escaping, so a case can pass
// broken markup. The wrappers must never turn up as arguments themselves, which is why the
// expected maps hold the inner elements alone.
std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" +
         inner + "</u:Browse></s:Body></s:Envelope>";
}

// The reader scans for unprefixed start tags and does not parse XML. In the row of the start tag
// that runs to the next >, the tag of X swallows "<Z" and has no end tag, so the scan goes on at
// "3</Z>" and finds nothing. An element read whole is skipped with its content, so the unprefixed
// Envelope keeps its inner markup as its value.
TEST(ServerSoapArguments, EdgeTable) {
  const struct {
    const char* name;
    std::string body;
    // Compared as a whole, so an argument too many fails a case just as a missing one does.
    SoapArguments expected;
  } cases[] = {
      {"plain elements inside prefixed ones",
       envelope("<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"),
       {{"BrowseFlag", "BrowseMetadata"}, {"ObjectID", "0"}}},
      {"attributes are ignored", envelope("<ObjectID a=\"1\">64</ObjectID>"), {{"ObjectID", "64"}}},
      {"tab, CR and LF also end the name",
       envelope("<A\tx=\"1\">a</A><B\rx=\"1\">b</B><C\nx=\"1\">c</C>"),
       {{"A", "a"}, {"B", "b"}, {"C", "c"}}},
      {"empty element with a blank", envelope("<Filter />"), {{"Filter", ""}}},
      {"empty element with attributes", envelope("<Filter a=\"1\"/>"), {{"Filter", ""}}},
      {"empty element without a blank is not read", envelope("<Filter/>"), {}},
      {"prefixed argument is not read", envelope("<u:ObjectID>5</u:ObjectID>"), {}},
      {"unprefixed envelope is one argument",
       "<Envelope><Body><Browse><ObjectID>0</ObjectID></Browse></Body></Envelope>",
       {{"Envelope", "<Body><Browse><ObjectID>0</ObjectID></Browse></Body>"}}},
      {"references", envelope("<Filter>a&amp;b &#x41;&#66; &#;&zz;</Filter>"),
       {{"Filter", "a&b AB &#;&zz;"}}},
      {"replacement not decoded again", envelope("<Filter>&amp;lt;</Filter>"), {{"Filter", "&lt;"}}},
      {"later value wins", envelope("<X>1</X><X a=\"b\">2</X>"), {{"X", "2"}}},
      {"unclosed element: its content is scanned", envelope("<X a=\"1\"><Y>2</Y>"), {{"Y", "2"}}},
      {"a start tag runs to the next >", "<X a=\"1\" <Z>3</Z>", {}},
      {"no > after the name ends the scan", "<Y>1</Y><X a <Z", {{"Y", "1"}}},
      {"name at the end of the body", "<X", {}},
      {"not XML", "hello <> < x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(server_soap_arguments(c.body), c.expected) << c.name;
}

// No time is asserted, so a scan that grows with the square of the body would show as a test that
// hardly ends. Both bodies hold 200,000 start tags and not one end tag.
TEST(ServerSoapArguments, HostileBodiesFinish) {
  std::string open_tags;
  // There is no '>' in this body at all, so the scan can stop at the first name.
  for (int i = 0; i < 200000; ++i) open_tags += "<a b";
  EXPECT_TRUE(server_soap_arguments(open_tags).empty());
  std::string many;
  // Here each start tag is complete but "</a>" never comes. Searching the rest of the 1,000,000
  // bytes again for each tag would cost about 200,000 times 500,000 steps, so a failed search for
  // an end tag must not be repeated for every element.
  for (int i = 0; i < 200000; ++i) many += "<a x>";
  EXPECT_TRUE(server_soap_arguments(many).empty());
}

// Control points may be picky about the envelope, so the whole text is compared, down to attribute
// order and the final newline. The short service name is expanded to its URN and "Response" is
// added to the action name.
TEST(ServerSoapEnvelope, GoldenBytes) {
  EXPECT_EQ(server_soap_envelope("ConnectionManager", "GetCurrentConnectionIDs",
                                 {{"ConnectionIDs", "0"}}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:GetCurrentConnectionIDsResponse xmlns:u=\"urn:schemas-upnp-org:service:"
            "ConnectionManager:1\"><ConnectionIDs>0</ConnectionIDs>"
            "</u:GetCurrentConnectionIDsResponse></s:Body></s:Envelope>\n");
  // Pairs in the order given, values escaped, the apostrophe kept.
  EXPECT_NE(server_soap_envelope("ContentDirectory", "X", {{"Z", "<a & 'b'>"}, {"A", ""}})
                .find("<Z>&lt;a &amp; 'b'&gt;</Z><A></A>"),
            std::string::npos);
}

// The HTTP status is 500 whatever the UPnP error code is; the code travels in the body alone. The
// description is escaped on the way out, so callers pass it as plain text.
TEST(ServerSoapFault, GoldenBytesAndStatus) {
  httplib::Response res;
  server_send_soap_fault(res, 701, "no such object: <x>");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_FALSE(res.has_header("EXT"));
  EXPECT_EQ(res.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>701</errorCode>"
            "<errorDescription>no such object: &lt;x&gt;</errorDescription></UPnPError></detail>"
            "</s:Fault></s:Body></s:Envelope>\n");
}

// An action function that answers by name: the context back, a fault, a library error.
SoapAnswer test_action(const std::string& action, const SoapArguments& in,
                       const SoapRequestContext& context) {
  // Both values come from the context that the server fills in for the request, so the test can
  // check them from the client's side.
  if (action == "Context") return {{"Base", context.baseUrl}, {"Client", context.client}};
  // The word "absent" tells a missing argument from one that was sent empty.
  if (action == "Echo") return {{"Value", in.count("Value") ? in.at("Value") : "absent"}};
  // SoapFault takes the text first and the code second, the reverse of server_send_soap_fault.
  if (action == "Fault") throw SoapFault("bad <thing>", 701);
  // An exception that is not a SoapFault must still become a proper fault: the table below expects
  // code 501 with the text of what().
  if (action == "Throw") throw std::length_error("too long");
  // Reached by every name not handled above, the empty one included.
  throw SoapFault("Invalid Action", 401);
}

// The same function fills both slots, so a POST to either service gets the same answers.
MediaServerActions test_actions() { return {test_action, test_action}; }

TEST(HandleSoap, AnswersFaultsAndContext) {
  set_log_level(1, true);
  MediaTestServer server(contenttest::test_server_config(), test_actions());
  auto client = server.client();
  const struct {
    const char* action;
    std::string arguments;
    int status;
    // A fragment looked for inside the body; the envelope around it is covered by the golden
    // tests. In the first Echo row the value arrives as "x &amp; y", reaches the action as "x & y"
    // and is escaped again, so the same text comes back.
    std::string expected;
  } cases[] = {
      {"Context", "", 200,
       "<Base>http://127.0.0.1:" + std::to_string(server.port()) + "</Base><Client>127.0.0.1</Client>"},
      {"Echo", "<Value a=\"1\">x &amp; y</Value>", 200, "<Value>x &amp; y</Value>"},
      {"Echo", "", 200, "<Value>absent</Value>"},
      {"Fault", "", 500, "<errorCode>701</errorCode><errorDescription>bad &lt;thing&gt;</errorDescription>"},
      {"Throw", "", 500, "<errorCode>501</errorCode><errorDescription>too long</errorDescription>"},
      {"Nothing", "", 500, "<errorCode>401</errorCode><errorDescription>Invalid Action</errorDescription>"},
  };
  for (const auto& c : cases) {
    auto res = post_action(client, "ContentDirectory", c.action, c.arguments);
    // Must be an ASSERT: without a response the lines below would dereference an empty result.
    ASSERT_TRUE(res) << c.action;
    EXPECT_EQ(res->status, c.status) << c.action;
    EXPECT_NE(res->body.find(c.expected), std::string::npos) << c.action << "\n" << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"");
  }
  // An answer carries the empty EXT header, a fault none (read raw: the client library
  // drops empty header values).
  for (const auto& [action, ext] : {std::pair{"Echo", true}, std::pair{"Fault", false}}) {
    // The pattern includes the blank that follows the colon even though the value is empty.
    const std::string raw = contenttest::raw_post(server.port(), "ContentDirectory", action);
    EXPECT_EQ(raw.find("\r\nEXT: \r\n") != std::string::npos, ext) << raw;
  }
  // Without a SOAPACTION header the action name is empty: unknown to every service.
  auto bare = client.Post("/ctl/ConnectionManager", "<x/>", "text/xml");
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->body.find("<errorCode>401</errorCode>"), std::string::npos);
}

// Runs the same three requests at both log levels, so each expectation inside the loop has to hold
// at level 1 and at level 2, except the last, which depends on the level.
TEST(HandleSoap, LogLines) {
  MediaTestServer server(contenttest::test_server_config(), test_actions());
  auto client = server.client();
  for (const int level : {1, 2}) {
    set_log_level(level, true);
    // Each capture has to be ended by GetCapturedStderr before the next one starts, so both calls
    // sit inside the loop and every pass sees only its own lines.
    testing::internal::CaptureStderr();
    post_action(client, "ContentDirectory", "Browse", "<ObjectID>0</ObjectID>");
    post_action(client, "ContentDirectory", "Context", "");
    post_action(client, "ConnectionManager", "Fault", "<X>1</X>");
    const std::string log = testing::internal::GetCapturedStderr();
    // Browse gets no SOAP line of its own at either level, although test_action does not know it
    // and answers with fault 401.
    EXPECT_EQ(log.find("SOAP ContentDirectory#Browse"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] [http] SOAP ContentDirectory#Context from 127.0.0.1\n"),
              std::string::npos) << log;
    // The log shows the fault text as thrown, while the answer to the client carries it escaped.
    EXPECT_NE(log.find("[WARN] [http] SOAP fault 701: bad <thing>\n"), std::string::npos) << log;
    // The DEBUG line that names the request comes at level 2 only.
    EXPECT_EQ(log.find("[DEBUG] [http] request was: <?xml") != std::string::npos, level == 2) << log;
  }
  // The loop ends at level 2, and the level outlives the test, so it is put back for the tests
  // that run later in this process.
  set_log_level(1, true);
}

}  // namespace
