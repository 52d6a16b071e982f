// SOAP control: action names, envelopes, faults, bad bodies, the hold and the answer cache.
#include "renderer/upnp/soap.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <stdexcept>

#include "common/net.h"
#include "renderer/playback/player_events.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

using upnptest::TestServer;

// Checks SOAP control at two levels. The first tests call soap_action_of(), build_soap_response()
// and cached_soap_response() directly; the SoapControl tests post to a TestServer, mostly with
// test_dispatch() in place of the AVTransport service, where the action name selects an answer, a
// fault or an exception. request_body() and action_header() make the two halves of a request, and
// fault_body() the exact reply expected for a fault. The pending bits and holds of playerevents
// are shared by the whole process, so tests that compare bits depend on none being left over from
// before.
httplib::Request with_soapaction(const std::string& value) {
  httplib::Request req;
  req.headers.emplace("SOAPAction", value);
  return req;
}

// The action is what follows the last #, with or without quotes around the whole value and with
// blanks allowed after them: a#b#GetPositionInfo gives GetPositionInfo. Anything else gives an
// empty string, be it text after the closing quote, a second quote, no #, nothing after it, or a
// character such as the hyphen in Set-Volume.
TEST(SoapActionOf, Table) {
  const std::string type = "urn:schemas-upnp-org:service:AVTransport:1";
  const struct {
    std::string header;
    std::string action;
  } cases[] = {
      {"\"" + type + "#Play\"", "Play"},
      {type + "#Play", "Play"},
      {"\"" + type + "#Play\"   ", "Play"},
      {"\"" + type + "#Play\" x", ""},
      {"\"" + type + "\"", ""},
      {"\"" + type + "#Set-Volume\"", ""},
      {"\"" + type + "#\"", ""},
      {"#Stop", "Stop"},
      {"a#b#GetPositionInfo", "GetPositionInfo"},
      {"\"" + type + "#Play\"\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(soap_action_of(with_soapaction(c.header)), c.action) << c.header;
  }
  // A request without the header gives the same result as one with an empty value.
  EXPECT_EQ(soap_action_of(httplib::Request()), "");
}

TEST(BuildSoapResponse, EnvelopeBytes) {
  // Compares the whole text, line breaks included, so any change to the envelope shows up here.
  // The two calls also show that the service name decides the namespace: RenderingControl gets the
  // UPnP one, Playlist the OpenHome one.
  EXPECT_EQ(build_soap_response("RenderingControl", "GetVolume", {{"CurrentVolume", "35"}}),
            "<?xml version=\"1.0\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
            "<s:Body>\n"
            "<u:GetVolumeResponse xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
            "<CurrentVolume>35</CurrentVolume></u:GetVolumeResponse>\n"
            "</s:Body>\n"
            "</s:Envelope>\n");
  // An action without results still gets an opening and a closing tag, not a self-closing one.
  EXPECT_NE(build_soap_response("Playlist", "Insert", {}).find(
                "<u:InsertResponse xmlns:u=\"urn:av-openhome-org:service:Playlist:1\">"
                "</u:InsertResponse>"),
            std::string::npos);
}

TEST(BuildSoapResponse, ArgumentsSortedAndEscaped) {
  // The arguments are given out of order on purpose; the reply lists them by name, with
  // TrackMetaData before TrackURI because M sorts before U. Handlers pass raw values, and the
  // escaping happens once, while the reply is built.
  const SoapArguments out = {{"TrackURI", "http://h/a?x=1&y=<2>"}, {"AbsCount", "1"},
                             {"TrackMetaData", "<DIDL-Lite/>"}, {"RelTime", "0:00:01"}};
  const std::string body = build_soap_response("AVTransport", "GetPositionInfo", out);
  EXPECT_NE(body.find("<AbsCount>1</AbsCount><RelTime>0:00:01</RelTime>"
                      "<TrackMetaData>&lt;DIDL-Lite/&gt;</TrackMetaData>"
                      "<TrackURI>http://h/a?x=1&amp;y=&lt;2&gt;</TrackURI>"),
            std::string::npos);
}

TEST(CachedSoapResponse, ReusedWhileArgumentsAreEqual) {
  SoapArguments out = {{"RelTime", "0:00:01"}, {"Track", "1"}};
  // No other test here uses the action name CacheProbe, so the cache cannot hold an entry for it
  // from an earlier test.
  const std::string first = cached_soap_response("AVTransport", "CacheProbe", out);
  EXPECT_EQ(first, build_soap_response("AVTransport", "CacheProbe", out));
  EXPECT_EQ(cached_soap_response("AVTransport", "CacheProbe", out), first);
  // One changed value must be enough to get a new answer; a cache that looked at service and
  // action alone would return the old time.
  out["RelTime"] = "0:00:02";
  const std::string second = cached_soap_response("AVTransport", "CacheProbe", out);
  EXPECT_NE(second, first);
  EXPECT_NE(second.find("0:00:02"), std::string::npos);
  // Another service keeps its own entry.
  EXPECT_NE(cached_soap_response("RenderingControl", "CacheProbe", out).find("RenderingControl"),
            std::string::npos);
}

// args goes in as it stands, without escaping, so that tests can send broken markup and stray
// bytes. InstanceID is part of every body made here, which is why the Echo replies contain it even
// when a test passes no arguments.
std::string request_body(const std::string& action, const std::string& args = "") {
  return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
         "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
         "<u:" + action + " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
         "<InstanceID>0</InstanceID>" + args + "</u:" + action + "></s:Body></s:Envelope>";
}

// The server picks the action from this header and not from the body, so a test can pair it with a
// body that names another action.
httplib::Headers action_header(const std::string& action) {
  return {{"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\""}};
}

// The status line and headers as sent (the client library drops headers without a value).
std::string raw_response_head(int port, const std::string& action, const std::string& body) {
  const Socket s = tcp_connect("127.0.0.1", port, 5000);
  if (s == kInvalidSocket) return "no connection";
  // Connection: close asks the server to end the connection after its reply, which gives the read
  // below a definite end.
  std::string request = "POST /renderer/AVTransport HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Connection: close\r\nContent-Type: text/xml\r\n";
  // An empty action leaves the header out altogether, as the empty Headers do in the request made
  // through the client.
  if (!action.empty()) {
    request += "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\"\r\n";
  }
  // The length is the byte count of the string, so bodies with a NUL or invalid UTF-8 are sent
  // whole.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  send_all(s, request);
  const std::string reply = recv_all(s, 5000);
  close_socket(s);
  // The 2 keeps the line break after the last header, so a search for a header line with its \r\n
  // on both sides also works for the last one.
  return reply.substr(0, reply.find("\r\n\r\n") + 2);
}

// Not derived from std::exception, so a catch for that type lets it pass.
struct NotStd {};

// A service with a handful of test actions.
SoapArguments test_dispatch(const Config&, const std::string& action, const std::string& body) {
  // Returns whatever arguments the parser found, so the reply shows how a damaged body was read.
  if (action == "Echo") return soap_arguments(body);
  if (action == "Refuse") throw SoapFault("Transition not available", 701);
  // The & in the text shows that the message of an exception is escaped before it goes into the
  // fault.
  if (action == "Crash") throw std::out_of_range("index 7 & more");
  if (action == "Weird") throw NotStd{};
  if (action == "Raise") {
    // try_take_bits() gives 0 while a hold exists and leaves the raised bits pending, so that the
    // test can collect them after the answer.
    playerevents::raise(playerevents::kControlChanged);
    // The request's own hold keeps the bits back while the action runs.
    return {{"Held", playerevents::try_take_bits() == 0 ? "1" : "0"}};
  }
  if (action == "GetPositionInfo") return {{"RelTime", "0:00:00"}};
  throw SoapFault("Invalid Action", 401);
}

// Replaces AVTransport alone; the other services remain the real ones.
RendererHandlers soap_handlers() {
  RendererHandlers h = renderer_handlers();
  h.avtransport = test_dispatch;
  return h;
}

// The description is inserted as given, so the caller passes it already escaped, as in "index 7
// &amp; more". The code comes first here, while SoapFault takes the text first.
std::string fault_body(int code, const std::string& description) {
  return "<?xml version=\"1.0\"?>\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
         "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
         "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) + "</errorCode><errorDescription>" + description +
         "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\n";
}

TEST(SoapControl, AnswersAndFaults) {
  TestServer server(Config(), soap_handlers());
  auto client = server.client();
  // The padding alone fills the limit, so the envelope around it takes the body over.
  std::string huge = request_body("Echo", "<Pad>" + std::string(kMaxSoapBodyBytes, 'p') + "</Pad>");
  // The bad bytes are chosen with care: \xE9 opens a three-byte UTF-8 sequence, but the < after it
  // cannot continue one. The NUL case gives its length, 10, since a plain literal would end at the
  // NUL. A body that is merely not XML is no fault of this layer; Echo then has nothing to return.
  const struct {
    const char* name;
    std::string action;
    std::string body;
    int status;
    std::string expected;  // the whole fault body, or a part of a success body
  } cases[] = {
      {"success", "Echo", request_body("Echo", "<Speed>1</Speed>"), 200,
       "<u:EchoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
       "<InstanceID>0</InstanceID><Speed>1</Speed></u:EchoResponse>"},
      {"unknown action", "Frobnicate", request_body("Frobnicate"), 500,
       fault_body(401, "Invalid Action")},
      {"handler fault", "Refuse", request_body("Refuse"), 500,
       fault_body(701, "Transition not available")},
      {"other exception", "Crash", request_body("Crash"), 500,
       fault_body(501, "index 7 &amp; more")},
      {"no action in the header", "", request_body("Echo"), 500,
       fault_body(401, "Invalid Action")},
      // The action itself judges a body without its element: Echo answers what it found.
      {"action element missing", "Echo", request_body("Other"), 200,
       "<u:EchoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
       "<InstanceID>0</InstanceID></u:EchoResponse>"},
      {"not xml", "Echo", "\x01\x02 garbage", 200,
       "<u:EchoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
       "</u:EchoResponse>"},
      {"empty body", "Echo", "", 200,
       "<u:EchoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
       "</u:EchoResponse>"},
      {"invalid utf-8", "Echo", request_body("Echo", "<Title>caf\xE9</Title>"), 500,
       fault_body(402, "Invalid Args")},
      {"NUL byte", "Echo", request_body("Echo", std::string("<T>a\0b</T>", 10)), 500,
       fault_body(402, "Invalid Args")},
      {"huge envelope", "Echo", huge, 500, fault_body(501, "Request body too large")},
  };
  for (const auto& c : cases) {
    const httplib::Headers headers =
        c.action.empty() ? httplib::Headers{} : action_header(c.action);
    auto res = client.Post("/renderer/AVTransport", headers, c.body, "text/xml");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"") << c.name;
    // Sends the same request a second time over a bare socket, because EXT has no value and the
    // client library would hide it. Success must carry the header and a fault must not.
    const std::string head = raw_response_head(server.port(), c.action, c.body);
    if (c.status == 200) {
      EXPECT_NE(head.find("\r\nEXT: \r\n"), std::string::npos) << c.name << "\n" << head;
      EXPECT_NE(res->body.find(c.expected), std::string::npos) << c.name << "\n" << res->body;
    } else {
      EXPECT_EQ(head.find("\r\nEXT:"), std::string::npos) << c.name << "\n" << head;
      EXPECT_EQ(res->body, c.expected) << c.name;
    }
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()))
        << c.name;
  }
}

// Bodies without the action element reach the real services, whose actions name what is
// missing; the refusals of the layer itself still come first.
TEST(SoapControl, TheActionAnswersABodyWithoutItsElement) {
  // Uses the real handlers, and each body either lacks DesiredVolume or is refused earlier. Both
  // refusals have code 402, so the description tells them apart: "Missing DesiredVolume" comes
  // from the action, "Invalid Args" from the check of the bytes before it. The NUL case again
  // states its length: 15 + 1 + 1 + 16 = 33.
  TestServer server(Config(), renderer_handlers());
  auto client = server.client();
  const httplib::Headers set_volume = {
      {"SOAPACTION", "\"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\""}};
  const struct {
    const char* name;
    std::string body;
    int code;
    const char* description;
  } cases[] = {
      {"not xml", "this is not XML at all", 402, "Missing DesiredVolume"},
      {"empty", "", 402, "Missing DesiredVolume"},
      {"another action's element",
       "<s:Envelope><s:Body><u:GetVolume><InstanceID>0</InstanceID></u:GetVolume>"
       "</s:Body></s:Envelope>",
       402, "Missing DesiredVolume"},
      {"not UTF-8", "<DesiredVolume>\xff</DesiredVolume>", 402, "Invalid Args"},
      {"a NUL byte", std::string("<DesiredVolume>1\0</DesiredVolume>", 33), 402, "Invalid Args"},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/renderer/RenderingControl", set_volume, c.body, "text/xml");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 500) << c.name;
    EXPECT_EQ(res->body, fault_body(c.code, c.description)) << c.name;
  }
  // One byte past the limit is the smallest body that must be refused for its size.
  auto huge = client.Post("/renderer/RenderingControl", set_volume,
                          std::string(kMaxSoapBodyBytes + 1, 'x'), "text/xml");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->body, fault_body(501, "Request body too large"));
}

TEST(SoapControl, HostileXmlUnderTheLimitIsAnswered) {
  TestServer server(Config(), soap_handlers());
  auto client = server.client();
  std::string nested;
  // Each 6-byte repeat opens an element that is never closed and starts a character reference that
  // is never finished. The loop stops between 1000 and 995 bytes below the limit, which leaves
  // room for the envelope, so the body reaches the parser and is not refused for its size.
  for (size_t i = 0; nested.size() < kMaxSoapBodyBytes - 1000; ++i) nested += "<a>&#x";
  auto res = client.Post("/renderer/AVTransport", action_header("Echo"),
                         request_body("Echo", nested), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(SoapControl, NonStandardExceptionStillAnswersAndReleasesTheHold) {
  playerevents::try_take_bits();  // bits an earlier test of this process left pending
  TestServer server(Config(), soap_handlers());
  auto client = server.client();
  auto res = client.Post("/renderer/AVTransport", action_header("Weird"),
                         request_body("Weird"), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The hold has to be gone on this path too. If it had stayed, wait_for_bits() would not return
  // and the test would hang here.
  playerevents::raise(0x1);
  EXPECT_EQ(playerevents::wait_for_bits(), 0x1u);  // returns only once no hold is left
}

TEST(SoapControl, EventsOfAnActionFollowItsAnswer) {
  TestServer server(Config(), soap_handlers());
  auto client = server.client();
  // Clears leftovers, so that the bits compared below can come from this action alone.
  playerevents::try_take_bits();
  auto res = client.Post("/renderer/AVTransport", action_header("Raise"),
                         request_body("Raise"), "text/xml");
  ASSERT_TRUE(res);
  // Shows the order: during the action the bits were still held back, and they become available
  // only once the request has released its hold.
  EXPECT_NE(res->body.find("<Held>1</Held>"), std::string::npos);
  EXPECT_EQ(playerevents::wait_for_bits(), playerevents::kControlChanged);
  EXPECT_EQ(playerevents::hold_count(), 0);
}

TEST(SoapControl, RangesPastTheEndAreRefused) {
  TestServer server(Config(), soap_handlers());
  auto client = server.client();
  httplib::Headers headers = action_header("Echo");
  // The Echo answer is a few hundred bytes long, so a range from 100000 lies wholly past its end.
  headers.emplace("Range", "bytes=100000-100010");
  auto res = client.Post("/renderer/AVTransport", headers, request_body("Echo"), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 416);
  EXPECT_TRUE(res->body.empty());
  // A refused range must not leave the request's hold behind either; the wait returns only when it
  // is released.
  playerevents::raise(0x2);
  EXPECT_EQ(playerevents::wait_for_bits(), 0x2u);
}

TEST(SoapControl, PolledActionsAreNotLogged) {
  TestServer server(Config(), soap_handlers());
  auto client = server.client();
  testing::internal::CaptureStderr();
  auto polled = client.Post("/renderer/AVTransport", action_header("GetPositionInfo"),
                            request_body("GetPositionInfo"), "text/xml");
  auto again = client.Post("/renderer/AVTransport", action_header("GetPositionInfo"),
                           request_body("GetPositionInfo"), "text/xml");
  // Refuse is the counterpart: its lines in the log prove that logging works, so the absence of
  // GetPositionInfo means something.
  auto logged = client.Post("/renderer/AVTransport", action_header("Refuse"),
                            request_body("Refuse"), "text/xml");
  // Taken before the ASSERT, so that a failure cannot leave the capture open for a later test.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(polled && again && logged);
  EXPECT_EQ(polled->body, again->body);
  EXPECT_EQ(log.find("GetPositionInfo"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] [http-server] SOAP AVTransport#Refuse from 127.0.0.1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN] [http-server] SOAP fault 701: Transition not available"),
            std::string::npos)
      << log;
}

}  // namespace
