// The outgoing GET against loopback servers: what is sent and read back, redirects handed
// to the caller, the cap, the deadline over a dripping answer, pinned addresses and the
// peer check, no proxy from the environment, and the address parts.
#include "platform/web_get.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/testing/http_test_server.h"
#include "platform/tests/test_support.h"

namespace platform {
namespace {

using testhttp::HttpTestServer;
using testhttp::Reply;
using testhttp::Request;

// Runs web_get against loopback servers and checks both ends of each exchange: the WebGetResult
// the caller gets and the requests the server recorded. A test registers its routes first, then
// calls web_get with just the options it is about. A fetch that fails shows as status 0 with a
// text in error, while a redirect keeps its own status. The connect filter stays set until it is
// replaced, so the test that installs one also removes it. The last tests call the URL and address
// parsers directly and need no server.
IpAddress ip(const std::string& text) {
  IpAddress a;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
  // function that returns one. After a failed parse the caller goes on with whatever is in a.
  EXPECT_TRUE(parse_ip_literal(text, &a)) << text;
  return a;
}

// Leaves the status at Reply's default, which the tests below expect to arrive as 200.
Reply typed(const std::string& body, const std::string& type) {
  Reply r;
  r.body = body;
  r.headers = {{"Content-Type", type}};
  return r;
}

TEST(WebGet, SendsHeadersAndReadsStatusBodyAndType) {
  HttpTestServer server;
  // The route is named without the query, yet it answers /a?q=1%202; the recorded target keeps the
  // query.
  server.route("/a", [](const Request&) { return typed("<x/>", "application/xml; charset=utf-8"); });
  const WebGetResult r = web_get({.url = server.base_url() + "/a?q=1%202",
                                  .headers = {"Accept: application/xml"},
                                  .user_agent = "Agent/1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<x/>");
  EXPECT_EQ(r.content_type, "application/xml; charset=utf-8");
  EXPECT_EQ(r.error, "");
  const std::vector<Request> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // %20 has to arrive as it was given: neither decoded to a blank nor escaped again to %2520.
  EXPECT_EQ(seen[0].target, "/a?q=1%202");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/xml");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Agent/1");
}

TEST(WebGet, RedirectIsHandedBackNotFollowed) {
  HttpTestServer server;
  server.route("/from", [](const Request&) { return testhttp::redirect_reply(302, "/to?x=1"); });
  server.route("/to", [](const Request&) { return typed("no", "text/plain"); });
  const WebGetResult r = web_get({.url = server.base_url() + "/from"});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/to?x=1");
  // A single request shows that /to was not fetched. Its route exists so that a followed redirect
  // would be plain to see, as a second request and the body "no".
  EXPECT_EQ(server.requests().size(), 1u);
  // A Location longer than 4095 bytes counts as absent.
  server.route("/long", [](const Request&) { return testhttp::redirect_reply(301, "/" + std::string(4095, 'a')); });
  // The slash and 4095 letters make 4096 bytes, one over the limit. Only the location is dropped;
  // the status still comes through.
  const WebGetResult long_location = web_get({.url = server.base_url() + "/long"});
  EXPECT_EQ(long_location.status, 301);
  EXPECT_EQ(long_location.location, "");
}

TEST(WebGet, CapRefusesALargerAnswer) {
  HttpTestServer server;
  const std::string body(100000, 'b');
  server.route("/big", [&](const Request&) { return typed(body, "image/png"); });
  Reply unsized = typed(body, "image/png");
  // This head has no Content-Length, so the body ends where the connection closes and the client
  // can learn its size only by counting.
  unsized.raw_head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n";
  server.route("/unsized", [&](const Request&) { return unsized; });
  // The cap is inclusive: 100000 bytes pass a cap of 100000 and fail one of 99999. A refused
  // answer reports status 0 although the server sent 200.
  const struct { const char* path; size_t cap; int status; const char* error; } cases[] = {
      {"/big", 100000, 200, ""},
      {"/big", 99999, 0, "answer too large"},       // declared by Content-Length
      {"/unsized", 100000, 200, ""},
      {"/unsized", 99999, 0, "answer too large"},   // seen while reading
  };
  for (const auto& c : cases) {
    const WebGetResult r = web_get({.url = server.base_url() + c.path, .cap = c.cap});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.cap;
    EXPECT_EQ(r.error, c.error) << c.path << " " << c.cap;
    // No partial body is handed out: after a refusal the size is 0, not the 99999 bytes that would
    // have fitted.
    EXPECT_EQ(r.body.size(), c.status ? body.size() : 0u);
  }
}

TEST(WebGet, DeadlineEndsAnAnswerThatNeverFallsSilent) {
  HttpTestServer server;
  Reply drip = typed(std::string(40, 'd'), "image/jpeg");
  drip.chunk = 1;
  drip.pause_ms = 100;  // never silent for a whole time-out, 4 s in all
  server.route("/drip", [&](const Request&) { return drip; });
  const auto start = std::chrono::steady_clock::now();
  // Each gap of 100 ms is far below the 1000 ms time-out, so only the deadline can end this fetch,
  // after roughly 12 of the 40 bytes.
  const WebGetResult r = web_get({.url = server.base_url() + "/drip", .timeout_ms = 1000, .deadline_ms = 1200});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "timed out");
  // The bound lies below the 4 s a full answer takes, so waiting for the end would fail here, and
  // it leaves 2300 ms over the deadline for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(3500));
}

TEST(WebGet, PinnedHostReachesOnlyTheCheckedAddresses) {
  HttpTestServer server;
  server.route("/p", [](const Request&) { return typed("pinned", "text/plain"); });
  const std::string port = std::to_string(server.port());
  // A name no resolver knows reaches the server through its pinned address.
  const WebGetResult named = web_get({.url = "http://pinned.invalid:" + port + "/p", .pinned = {ip("127.0.0.1")}});
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.body, "pinned");
  // Pinning changes where the connection goes, not what is asked for: the Host header keeps the
  // name and port of the URL.
  EXPECT_EQ(server.requests().back().headers.at("host"), "pinned.invalid:" + port);
  // An address literal that is not among the pinned ones is never connected to.
  const WebGetResult other = web_get({.url = server.base_url() + "/p", .pinned = {ip("127.0.0.2")}});
  EXPECT_EQ(other.status, 0);
  // rfind from position 0 is a prefix test. The error code after the bracket is left open.
  EXPECT_EQ(other.error.rfind("could not connect to 127.0.0.1 (", 0), 0u) << other.error;
  // The one request is from the fetch by name above; the second fetch did not reach the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(WebGet, ConnectFilterSeesEveryConnection) {
  HttpTestServer server;
  server.route("/f", [](const Request&) { return typed("f", "text/plain"); });
  std::vector<std::string> seen;
  // Returning false refuses the address, so the fetch ends before a request is sent.
  set_web_connect_filter_for_tests([&](const IpAddress& a) {
    seen.push_back(format_ip_address(a));
    return false;
  });
  const WebGetResult r = web_get({.url = server.base_url() + "/f"});
  // Removed before the checks, since the filter holds a reference to seen, which is gone when this
  // test ends.
  set_web_connect_filter_for_tests({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_TRUE(server.requests().empty());
}

TEST(WebGet, ProxiesFromTheEnvironmentAreNotUsed) {
  // The proxy is a live server that records what it gets, so a fetch sent through it would leave a
  // trace.
  HttpTestServer server, proxy;
  server.route("/d", [](const Request&) { return typed("direct", "text/plain"); });
  testsupport::EnvScope http_proxy("http_proxy", proxy.base_url());
  testsupport::EnvScope all_proxy("ALL_PROXY", proxy.base_url());
  const WebGetResult r = web_get({.url = server.base_url() + "/d"});
  EXPECT_EQ(r.body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(WebGet, FailureTexts) {
  HttpTestServer server;
  // The port is read while the server runs. Once it has stopped nobody listens there, which gives
  // a refused connection.
  const uint16_t closed_port = server.port();
  server.stop();
  EXPECT_EQ(web_get({.url = "ftp://example.org/"}).error, "bad URL");
  // Well formed apart from its length: 19 characters and 4096 more.
  EXPECT_EQ(web_get({.url = "http://example.org/" + std::string(4096, 'p')}).error, "bad URL");
  const WebGetResult refused = web_get({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  // 10061 is the Winsock number for a refused connection, not Linux's errno value 111.
  EXPECT_EQ(refused.error, "could not connect to 127.0.0.1 (10061)");
}

TEST(WebUrl, Parts) {
  // Rows that must fail give only the URL and false; their other members are zero and are not
  // compared. The first row shows the host put in lower case, port 443 taken from https and the
  // fragment dropped. In the third, a slash is put before a query that directly follows the host.
  const struct { const char* url; bool ok; bool https; const char* host; int port; const char* path; } cases[] = {
      {"https://MusicBrainz.org/ws/2/x?a=1#f", true, true, "musicbrainz.org", 443, "/ws/2/x?a=1"},
      {"http://h.example:8080", true, false, "h.example", 8080, "/"},
      {"HTTP://h.example?q", true, false, "h.example", 80, "/?q"},
      {"http://[2001:db8::1]:81/p", true, false, "2001:db8::1", 81, "/p"},
      {"http://user:pw@h.example/", true, false, "h.example", 80, "/"},
      {"http://[nonsense]/", false},
      {"http://h.example:0/", false},
      {"http://h.example:65536/", false},
      {"http://h.example:8a/", false},
      {"http:///path", false},
      {"file:///etc/passwd", false},
      {"h.example/x", false},
  };
  for (const auto& c : cases) {
    WebUrl u;
    ASSERT_EQ(parse_web_url(c.url, &u), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u.https, c.https) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
  WebUrl u;
  // The longest host accepted has 255 characters.
  EXPECT_FALSE(parse_web_url("http://" + std::string(256, 'h') + "/", &u));
  EXPECT_TRUE(parse_web_url("http://" + std::string(255, 'h') + "/", &u));
}

TEST(IpLiterals, ParseAndFormat) {
  IpAddress a;
  EXPECT_TRUE(parse_ipv4_literal("10.1.2.3", &a));
  EXPECT_EQ(a.family, 4);
  // Short and single-number forms are refused, though 2130706433 is 127 * 16777216 + 1, the same
  // address as 127.0.0.1.
  EXPECT_FALSE(parse_ipv4_literal("127.1", &a));
  EXPECT_FALSE(parse_ipv4_literal("2130706433", &a));
  EXPECT_TRUE(parse_ip_literal("::ffff:10.0.0.1", &a));
  // An IPv4-mapped address stays in family 6 and is not reduced to 10.0.0.1.
  EXPECT_EQ(a.family, 6);
  EXPECT_EQ(format_ip_address(a), "::ffff:10.0.0.1");
  std::vector<IpAddress> resolved;
  EXPECT_EQ(resolve_host_addresses("127.0.0.1", 5000, &resolved), ResolveResult::kOk);
  EXPECT_EQ(resolved, (std::vector<IpAddress>{ip("127.0.0.1")}));
}

}  // namespace
}  // namespace platform
