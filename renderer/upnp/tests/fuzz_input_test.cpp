// Hostile input: random and mangled SSDP datagrams, SOAP envelopes and raw HTTP requests
// from a fixed-seed generator. After every batch the servers must still answer a good
// request; anything else (a crash, a hang, a sanitizer report) fails the run.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/net.h"
#include "platform/net.h"
#include "platform/system.h"
#include "common/config/config.h"
#include "renderer/upnp/gena.h"
#include "renderer/upnp/http_server.h"
#include "renderer/upnp/ssdp.h"
#include "renderer/upnp/tests/gena_test_support.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

// Deterministic bytes: the same seed gives the same cases on every machine.
class Garbage {
 public:
  explicit Garbage(uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; the zero case avoids a division by zero, so callers may pass the size of an
  // empty string.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
  // chance(80) is true for the draws 0 to 79 and false for 80 to 99.
  bool chance(uint32_t percent) { return below(100) < percent; }

  std::string bytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(below(256));
    return out;
  }
  // Mostly printable text with line breaks, the odd control byte and high byte.
  std::string texty(size_t n) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 :;/<>&\"'=-_.*#%\r\n";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      // Out of 100 draws, 0 to 2 give a control byte (0 to 31), 3 to 5 a byte from 0x80 to 0xFF,
      // and the other 94 a character of the alphabet. The alphabet's index stops one short of
      // sizeof to leave out the terminating NUL.
      const uint32_t r = below(100);
      if (r < 3) out += static_cast<char>(below(32));
      else if (r < 6) out += static_cast<char>(0x80 + below(128));
      else out += kAlphabet[below(sizeof kAlphabet - 1)];
    }
    return out;
  }
  // One of: cut short, a byte range dropped, bytes flipped, bytes inserted, or doubled.
  std::string mutate(std::string s) {
    // The cases below pick a position inside the string, which an empty one does not have.
    if (s.empty()) return texty(below(64));
    switch (below(6)) {
      // The new length is below the old one, so at least one byte goes and the string may end up
      // empty.
      case 0: s.resize(below(static_cast<uint32_t>(s.size()))); break;
      case 1: {
        const size_t at = below(static_cast<uint32_t>(s.size()));
        // The range may be empty, and erase stops at the end of the string when fewer than the
        // drawn number of bytes remain.
        s.erase(at, below(64));
        break;
      }
      case 2:
        // One to eight writes; two may hit the same position, and a written byte may equal the old
        // one.
        for (uint32_t i = 0, n = 1 + below(8); i < n; ++i) {
          s[below(static_cast<uint32_t>(s.size()))] = static_cast<char>(below(256));
        }
        break;
      case 3: s.insert(below(static_cast<uint32_t>(s.size())), texty(1 + below(40))); break;
      case 4: s.insert(below(static_cast<uint32_t>(s.size())), bytes(1 + below(16))); break;
      // Repeats the tail from a random position: the whole string at position 0, its last byte
      // alone at the highest position.
      default: s += s.substr(below(static_cast<uint32_t>(s.size()))); break;
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

// ---- SSDP ----

SsdpDevice fuzz_device() {
  SsdpDevice d;
  d.udn = "uuid:5e1f7a3b-9c2d-4e6f-8a1b-0c2d3e4f5a6b";
  d.device_type = "urn:schemas-upnp-org:device:MediaRenderer:1";
  d.description_path = "/renderer/description.xml";
  d.server = ssdp_server_token();
  // The parsing test checks answers against the targets derived from this device, so what is set
  // here decides which search targets count as known.
  d.service_types = {"urn:schemas-upnp-org:service:AVTransport:1",
                     "urn:schemas-upnp-org:service:RenderingControl:1",
                     "urn:schemas-upnp-org:service:ConnectionManager:1"};
  return d;
}

const std::string kSearch =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\nST: ssdp:all\r\n\r\n";

// Two of the five shapes start from the valid search, so the parser also sees input that is wrong
// in one place only; the others are noise from the first byte or after the method.
std::string ssdp_case(Garbage& g) {
  switch (g.below(5)) {
    case 0: return g.bytes(g.below(600));
    case 1: return "M-SEARCH " + g.texty(g.below(1200));
    case 2: return g.mutate(kSearch);
    case 3: return kSearch.substr(0, g.below(static_cast<uint32_t>(kSearch.size())));
    default: {
      // Header lines without values, colons alone, endless lines, CR without LF.
      std::string d = "M-SEARCH * HTTP/1.1\r\n";
      // The headers are never closed by a deliberate blank line, and with n = 0 the datagram is
      // the request line alone.
      for (uint32_t i = 0, n = g.below(30); i < n; ++i) {
        const uint32_t k = g.below(5);
        if (k == 0) d += "ST:";
        else if (k == 1) d += ":\r";
        else if (k == 2) d += std::string(g.below(3000), 'S') + ":" + g.texty(5);
        else if (k == 3) d += "st:    \n";
        else d += g.texty(g.below(80)) + "\r\n";
      }
      return d;
    }
  }
}

TEST(FuzzInput, SsdpParsingSurvivesGarbage) {
  // Each test seeds its own generator, so adding cases to one does not shift the cases of another.
  Garbage g(0x5d5d0001);
  const SsdpDevice device = fuzz_device();
  size_t answered = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string d = ssdp_case(g);
    const std::string st = ssdp_header_value(d, "ST");
    // A header value is part of the datagram, so a longer one would mean a read past its end.
    EXPECT_LE(st.size(), d.size());
    const std::vector<std::string> targets = ssdp_match_search(st, device);
    // Whatever the datagram, an answer only ever names a target of the device.
    for (const std::string& t : targets) {
      const std::vector<std::string> known = ssdp_device_search_targets(device);
      EXPECT_NE(std::find(known.begin(), known.end(), t), known.end()) << t;
    }
    answered += targets.empty() ? 0 : 1;
    // Lookups with names no caller would normally use: an empty one, and the datagram's own first
    // byte, which may be a colon, a line break or NUL. The results are dropped; it only matters
    // that the calls return.
    ssdp_header_value(d, "");
    ssdp_header_value(d, std::string(1, d.empty() ? 'x' : d[0]));
  }
  // The search spells the header "ST" and the lookup asks for "st", so this also holds the name
  // match to ignoring case.
  EXPECT_EQ(ssdp_match_search(ssdp_header_value(kSearch, "st"), device).size(), 3u);
  std::printf("ssdp: 20000 datagrams parsed, %zu would be answered\n", answered);
}

TEST(FuzzInput, SsdpResponderSurvivesGarbageOnTheWire) {
  RUN_INSIDE_TEST_LAN();
  uint32_t lan = 0;
  ASSERT_TRUE(platform::parse_ipv4("10.77.0.2", &lan));
  Config config;
  config.httpPort = 8300;
  // std::thread copies the config and the device list, so the responder does not depend on these
  // locals.
  std::thread responder(run_ssdp, config, std::vector<SsdpDevice>{fuzz_device()});

  const platform::Socket s = platform::udp_socket();
  ASSERT_NE(s, platform::kInvalidSocket);
  // Port 0 lets the system pick a free port; the replies come back to it.
  ASSERT_EQ(platform::socket_bind(s, {lan, 0}), 0);
  const platform::Ipv4Endpoint to{lan, kSsdpPort};
  // The responder answers a search with three datagrams; true once one came back.
  const auto answers_search = [&] {
    char buf[4096];
    // Drains late replies to earlier datagrams until 50 ms pass in silence; otherwise one of them
    // could be taken for the answer to the search sent next.
    platform::socket_set_recv_timeout(s, 50);
    while (platform::socket_recv_from(s, buf, sizeof buf, nullptr) > 0) {
    }
    platform::socket_send_to(s, kSearch.data(), kSearch.size(), to);
    platform::socket_set_recv_timeout(s, 5000);
    // Datagrams with another first line are passed over, and the 5 s wait starts anew for each
    // receive. A timeout ends the loop with false.
    for (;;) {
      const long n = platform::socket_recv_from(s, buf, sizeof buf, nullptr);
      if (n <= 0) return false;
      if (std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200 OK", 0) == 0) return true;
    }
  };
  // The responder thread may not have its socket open yet, and a datagram sent before that is
  // lost, so the search is repeated until one is answered.
  for (int i = 0; i < 100 && !answers_search(); ++i) platform::sleep_ms(20);

  Garbage g(0x5d5d0002);
  for (int batch = 0; batch < 5; ++batch) {
    for (int i = 0; i < 300; ++i) {
      std::string d = ssdp_case(g);
      if (i % 50 == 0) d = "M-SEARCH " + std::string(5000 + g.below(20000), 'A');  // too long
      // Hits i = 0, 77, 154 and 231. As i = 0 also matches the oversized case above and clear()
      // comes last, each batch opens with an empty datagram.
      if (i % 77 == 0) d.clear();
      platform::socket_send_to(s, d.data(), d.size(), to);
    }
    EXPECT_TRUE(answers_search()) << "batch " << batch;
  }
  // The order matters: byebye first, then the search that ends the blocked receive, and only then
  // the join, which would otherwise wait for a thread with nothing to read.
  ssdp_byebye();
  platform::socket_send_to(s, kSearch.data(), kSearch.size(), to);  // wakes the thread
  responder.join();
  platform::socket_close(s);
}

// ---- raw TCP ----

// Sends the bytes (optionally trickled), half-closes, and reads whatever comes back.
std::string raw_exchange(int port, const std::string& bytes, int trickle_pieces = 0,
                         bool half_close = true) {
  const Socket s = genatest::connect_from(genatest::kHostA, port);
  // A marker of its own, since an empty reply means something else: the server accepted the
  // connection and closed it without a word.
  if (s == kInvalidSocket) return "no connection";
  if (trickle_pieces <= 1) {
    send_all(s, bytes);
  } else {
    // Rounded up so that the step is never 0, which would keep the loop in place. The 78 bytes of
    // kGoodGet in 8 pieces give 78 / 8 + 1 = 10, so seven pieces of 10 bytes and one of 8.
    const size_t piece = bytes.size() / static_cast<size_t>(trickle_pieces) + 1;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      // The server may refuse and close before the last piece; the loop stops there, and whatever
      // it answered is still read below.
      if (!send_all(s, std::string_view(bytes).substr(at, piece))) break;
      platform::sleep_ms(30);
    }
  }
  // Tells the server that no more bytes will come, so a cut request or a short body ends at once
  // and does not have to wait for a read timeout.
  if (half_close) platform::socket_shutdown(s, platform::kShutdownSend);
  std::string reply = recv_all(s, 8000);
  close_socket(s);
  return reply;
}

// Requests of every malformed shape, built around one good request.
std::string raw_http_case(Garbage& g, const std::string& good) {
  switch (g.below(9)) {
    case 0: return g.bytes(g.below(2000));
    case 1: return good.substr(0, g.below(static_cast<uint32_t>(good.size())));  // cut head
    case 2: return g.mutate(good);
    case 3: {  // absurd headers: very long, very many, no colon, folded
      // Keeps the good request line with its line break and replaces all the headers after it.
      std::string r = good.substr(0, good.find("\r\n") + 2);
      const uint32_t k = g.below(4);
      if (k == 0) r += "X-Long: " + std::string(200000 + g.below(100000), 'x') + "\r\n";
      if (k == 1) {
        for (int i = 0; i < 5000; ++i) r += "X-" + std::to_string(i) + ": y\r\n";
      }
      if (k == 2) r += "NoColonHere\r\n : folded\r\n\tcontinued\r\n";
      // Two lengths that contradict each other: one negative, the other too large for 64 bits.
      if (k == 3) r += "Content-Length: -1\r\nContent-Length: 99999999999999999999\r\n";
      // The blank line closes the head, so the server has to judge these headers and cannot simply
      // wait for more.
      return r + "\r\n";
    }
    case 4: {  // unknown or absurd methods and versions
      static const char* kLines[] = {"BREW / HTTP/1.1", "GET", "GET /", " / HTTP/1.1",
                                     "GET / HTTP/9.9", "GET / FTP/1.0", "\x01\x02 / HTTP/1.1",
                                     "SUBSCRIBE", "NOTIFY * HTTP/1.1", "GET  HTTP/1.1"};
      // The bound must equal the number of entries in kLines.
      return std::string(kLines[g.below(10)]) + "\r\nHOST: 127.0.0.1\r\n\r\n";
    }
    case 5:  // a body shorter than announced
      // At most 4999 bytes follow the promised 100000, so the server sees the end of the stream in
      // the middle of the body.
      return "POST /renderer/RenderingControl HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Content-Length: 100000\r\n\r\n" + g.texty(g.below(5000));
    case 6:  // chunked nonsense
      // Random text stands where the first chunk size belongs, and a later line holds the largest
      // 64-bit size, which overflows if anything is added to it.
      return "POST /renderer/AVTransport HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Transfer-Encoding: chunked\r\n\r\n" + g.texty(20) + "\r\nFFFFFFFFFFFFFFFF\r\n";
    // One to four CRs and then up to 4999 LFs: line ends without any request line.
    case 7: return std::string(g.below(4) + 1, '\r') + std::string(g.below(5000), '\n');
    default: return g.texty(g.below(3000));
  }
}

// "Connection: close" makes the server end the connection after its reply, which is what lets the
// reader finish without waiting for its timeout.
const std::string kGoodGet = "GET /renderer/description.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Connection: close\r\n\r\n";

// ---- SOAP ----

std::string envelope(const std::string& service, const std::string& action,
                     const std::string& args) {
  // The arguments go in unescaped on purpose: the cases below use them to plant raw tags, broken
  // entities and invalid bytes inside an otherwise correct envelope.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + args +
         "</u:" + action + "></s:Body></s:Envelope>";
}

struct SoapCall {
  std::string service, action, args;
};

// Entries are also used by position: kCalls[0] must stay GetVolume for good_soap_answer, and
// kCalls[4] GetTransportInfo for the raw POST. Add new calls at the end.
const std::vector<SoapCall> kCalls = {
    {"RenderingControl", "GetVolume", "<InstanceID>0</InstanceID><Channel>Master</Channel>"},
    {"RenderingControl", "SetVolume",
     "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>30</DesiredVolume>"},
    {"RenderingControl", "SetMute",
     "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredMute>0</DesiredMute>"},
    {"RenderingControl", "GetMute", "<InstanceID>0</InstanceID><Channel>Master</Channel>"},
    {"AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>"},
    {"AVTransport", "GetPositionInfo", "<InstanceID>0</InstanceID>"},
    {"ConnectionManager", "GetProtocolInfo", ""},
    {"ConnectionManager", "GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>"},
};

// A real envelope made worse.
std::string soap_body_case(Garbage& g, const SoapCall& call) {
  const std::string good = envelope(call.service, call.action, call.args);
  switch (g.below(8)) {
    case 0: return good.substr(0, g.below(static_cast<uint32_t>(good.size())));
    case 1: {  // deep nesting inside the action element
      // 1000 to 50999 levels, all properly closed, so the document is well formed and a parser
      // that recurses per level is the thing under strain.
      const size_t depth = 1000 + g.below(50000);
      std::string deep;
      for (size_t i = 0; i < depth; ++i) deep += "<a>";
      for (size_t i = 0; i < depth; ++i) deep += "</a>";
      return envelope(call.service, call.action, deep + call.args);
    }
    case 2: {  // entities: unknown, unterminated, numeric out of range, nested
      // &#55296; is 0xD800, a surrogate, and &#x110000; is one past the last Unicode code point.
      static const char* kEntities[] = {"&bogus;", "&", "&#xFFFFFFFF;", "&#0;", "&amp;amp;",
                                        "&#55296;", "&lt;&lt;&lt;", "&#x110000;", "&;", "&#;"};
      std::string args = call.args;
      // The first '>' ends the first opening tag, so the entity lands in that element's text:
      // "<InstanceID>0" becomes "<InstanceID>&bogus;0". GetProtocolInfo has no arguments, and
      // there the entity is the whole content.
      const size_t at = args.find('>');
      args.insert(at == std::string::npos ? 0 : at + 1, kEntities[g.below(10)]);
      return envelope(call.service, call.action, args);
    }
    case 3: {  // NUL bytes
      std::string s = good;
      // The form with a count and a character is needed: a "\0" literal would count as an empty C
      // string and insert nothing.
      for (int i = 0; i < 4; ++i) s.insert(g.below(static_cast<uint32_t>(s.size())), 1, '\0');
      return s;
    }
    case 4: {  // invalid UTF-8: lone continuation, overlong, surrogate, cut sequence
      // Also here: F4 90 80 80, which would encode a value above U+10FFFF, and FF FE, bytes that
      // UTF-8 never uses.
      static const char* kBad[] = {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                   "\xE2\x82", "\xFF\xFE"};
      std::string args = call.args;
      const size_t at = args.find('>');
      args.insert(at == std::string::npos ? 0 : at + 1, kBad[g.below(6)]);
      return envelope(call.service, call.action, args);
    }
    case 5: {  // a 2 MB body: padding inside the arguments
      return envelope(call.service, call.action,
                      call.args + "<Pad>" + std::string(2 << 20, 'p') + "</Pad>");
    }
    case 6: return g.mutate(good);
    default: return g.texty(g.below(4000));
  }
}

std::string soap_action_header(Garbage& g, const SoapCall& call) {
  const std::string good = "\"urn:schemas-upnp-org:service:" + call.service + ":1#" +
                           call.action + "\"";
  // Four in five headers stay right, so most broken bodies get past the action check and reach the
  // envelope parser.
  if (g.chance(80)) return good;
  return g.mutate(good);
}

bool good_soap_answer(const upnptest::TestServer& server) {
  // A new client per probe, so a connection left in a bad state by an earlier case cannot decide
  // the result.
  auto client = server.client();
  const SoapCall& call = kCalls[0];
  const auto res = client.Post(
      "/renderer/RenderingControl",
      {{"SOAPACTION", "\"urn:schemas-upnp-org:service:RenderingControl:1#GetVolume\""}},
      envelope(call.service, call.action, call.args), "text/xml; charset=\"utf-8\"");
  // Tests that the transport worked before looking at the status. The volume itself is not
  // compared, because SetVolume cases may have changed it.
  return res && res->status == 200 && res->body.find("<CurrentVolume>") != std::string::npos;
}

TEST(FuzzInput, HttpServerSurvivesBadSoapAndRawRequests) {
  upnptest::TestServer server(Config{}, renderer_handlers());
  ASSERT_TRUE(good_soap_answer(server));
  Garbage g(0x5d5d0003);

  for (int batch = 0; batch < 6; ++batch) {
    auto client = server.client();
    for (int i = 0; i < 40; ++i) {
      const SoapCall& call = kCalls[g.below(static_cast<uint32_t>(kCalls.size()))];
      const auto res =
          client.Post("/renderer/" + call.service, {{"SOAPACTION", soap_action_header(g, call)}},
                      soap_body_case(g, call), "text/xml; charset=\"utf-8\"");
      // The server may refuse, but it answers with a status, never a torn connection.
      ASSERT_TRUE(res) << "batch " << batch << " case " << i << ": "
                       << httplib::to_string(res.error());
      // Redirects and other 3xx codes count as failures too.
      EXPECT_TRUE(res->status == 200 || (res->status >= 400 && res->status < 600))
          << res->status;
    }
    ASSERT_TRUE(good_soap_answer(server)) << "after SOAP batch " << batch;
  }

  // The announced length comes from the same envelope call as the body, so the two agree; a change
  // to one call must be made in the other.
  const std::string good_post =
      "POST /renderer/AVTransport HTTP/1.1\r\nHost: 127.0.0.1\r\nSOAPACTION: "
      "\"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"\r\nContent-Type: text/xml"
      "\r\nConnection: close\r\nContent-Length: " +
      std::to_string(envelope("AVTransport", "GetTransportInfo", kCalls[4].args).size()) +
      "\r\n\r\n" + envelope("AVTransport", "GetTransportInfo", kCalls[4].args);
  for (int batch = 0; batch < 4; ++batch) {
    // A few slow clients trickle their requests while the garbage goes in beside them.
    std::vector<std::thread> slow;
    // Sized before the threads start and not resized afterwards: each thread writes its own
    // element, so no lock is needed, and the strings are read only after the joins.
    std::vector<std::string> slow_replies(3);
    for (size_t k = 0; k < slow_replies.size(); ++k) {
      // k is captured by value because the loop changes it while earlier threads still run; the
      // rest is captured by reference and outlives the joins.
      slow.emplace_back([&, k] { slow_replies[k] = raw_exchange(server.port(), kGoodGet, 8); });
    }
    for (int i = 0; i < 60; ++i) {
      const std::string request = raw_http_case(g, g.chance(50) ? kGoodGet : good_post);
      const std::string reply = raw_exchange(server.port(), request);
      EXPECT_NE(reply, "no connection");
      // Closing without an answer is allowed for garbage, but whatever is sent must be an HTTP
      // status line.
      if (!reply.empty()) {
        EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << reply.substr(0, 200);
      }
    }
    for (std::thread& t : slow) t.join();
    for (const std::string& r : slow_replies) {
      EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << "slow client: " << r.substr(0, 200);
    }
    // Keeps the sending side open, as an ordinary client does, so the server must find the end of
    // the request by Content-Length and not by the end of the stream.
    const std::string posted = raw_exchange(server.port(), good_post, 0, false);
    EXPECT_EQ(posted.rfind("HTTP/1.1 200 OK", 0), 0u) << posted.substr(0, 300);
    ASSERT_TRUE(good_soap_answer(server)) << "after raw batch " << batch;
  }
}

class FuzzGena : public genatest::GenaTest {};

TEST_F(FuzzGena, ListenerSurvivesBadRequests) {
  genatest::FakeControlPoint cp;
  genatest::GenaServer gena;
  const std::string good_subscribe = genatest::subscribe_text("RenderingControl", cp.url("/rc"));
  // No subscription has the all-zero SID, so the untouched request is refused with 412 and changes
  // nothing. That makes it a probe that can be repeated after each batch.
  const std::string unsubscribe =
      "UNSUBSCRIBE /renderer/RenderingControl/event HTTP/1.1\r\nHOST: 127.0.0.1\r\n"
      "SID: uuid:00000000-0000-0000-0000-000000000000\r\n\r\n";
  // A subscription's callback may only ever point back at this machine's control point.
  const auto stays_local = [&](const std::string& r) {
    // The search is for lower-case "http", so the "HTTP/1.1" of the request line does not count. A
    // request passes with no URL at all, or with exactly one that starts with the control point's
    // address and port; a changed digit in the port or a second URL fails it.
    const size_t at = r.find("http");
    return at == std::string::npos ||
           (r.find("http://127.0.0.1:" + std::to_string(cp.port()) + "/") == at &&
            r.find("http", at + 1) == std::string::npos);
  };

  Garbage g(0x5d5d0004);
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<std::thread> slow;
    for (int k = 0; k < 3; ++k) {
      // These replies are not checked; the threads only keep connections half finished while the
      // garbage arrives.
      slow.emplace_back([&] { raw_exchange(gena.port(), unsubscribe, 6); });
    }
    for (int i = 0; i < 60; ++i) {
      std::string request = raw_http_case(g, g.chance(50) ? unsubscribe : good_subscribe);
      // A request with a foreign URL is replaced by a mangled UNSUBSCRIBE, which carries no
      // callback. The same check runs again on the replacement, and the case is skipped if that
      // fails too.
      if (!stays_local(request)) request = g.mutate(unsubscribe);
      if (!stays_local(request)) continue;
      const std::string reply = raw_exchange(gena.port(), request);
      if (!reply.empty()) {
        EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply.substr(0, 200);
      }
    }
    for (std::thread& t : slow) t.join();
    EXPECT_EQ(raw_exchange(gena.port(), unsubscribe).rfind("HTTP/1.1 412", 0), 0u)
        << "after batch " << batch;
    // Without this, surviving entries would pile up from batch to batch.
    genatest::clear_subscriptions();  // mutated SUBSCRIBEs that got through
  }
  const std::string reply =
      genatest::exchange(genatest::kHostA, gena.port(), good_subscribe);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
  // "uuid:" has 5 characters and the UUID after it 36, together 41.
  EXPECT_EQ(genatest::sid_of(reply).size(), 41u) << reply;
  // At least one and not exactly one: SUBSCRIBEs accepted during the batches may have sent events
  // here as well.
  EXPECT_GE(cp.wait_for(1).size(), 1u);
  // Gives the senders time to finish while the control point they talk to still exists; it is
  // destroyed when the test returns.
  wait_notify_idle(5000);
}

}  // namespace
