// The public-address guard as tables, the guarded image fetch against a loopback server
// that names stand in for (a resolver seam answers them), a rebinding name, redirect
// chains, the 25 MiB cap, and the MusicBrainz GET's same-host redirect rule. Every
// connection of these tests is held to the loopback network by the connect filter.
#include "server/enrich/web_fetch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/testing/http_test_server.h"
#include "platform/tests/test_support.h"
#include "platform/tls.h"

namespace enrich {
namespace {

using platform::IpAddress;
using testhttp::HttpTestServer;
using testhttp::Reply;
using testhttp::Request;

// Covers address filtering, redirects, size limits and request headers of the HTTP fetchers. The
// table tests call pure functions; in the fixture tests a made-up name goes through the resolver
// seam, then the connect filter, and ends at the local HttpTestServer. Filter and seams are global
// state that the fixture installs and clears, and a test may swap the resolver midway. Outcomes
// are read from the reply and error, from the addresses the filter noted and from the requests the
// server logged.
IpAddress ip(const std::string& text) {
  IpAddress a;
  EXPECT_TRUE(platform::parse_ip_literal(text, &a)) << text;
  return a;
}

// The body is one repeated letter, so a test can check it by size or as a short text such as
// "iii"; another type turns the same helper into an answer that is no image.
Reply image(size_t size, const std::string& type = "image/png") {
  Reply r;
  r.body = std::string(size, 'i');
  r.headers = {{"Content-Type", type}};
  return r;
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The filter notes the address before it decides, so refused attempts show up in connected_ as
    // well.
    platform::set_web_connect_filter_for_tests(
        [this](const IpAddress& a) {
          connected_.push_back(platform::format_ip_address(a));
          return a.family == 4 && a.bytes[0] == 127;
        });
    // The default answer leads to the local server, so a test calls names() itself only when it
    // needs other addresses.
    names("127.0.0.1");
  }
  void TearDown() override {
    // The filter holds a pointer to this fixture and must be gone before the fixture is destroyed.
    platform::set_web_connect_filter_for_tests({});
    set_fetch_seams_for_tests({});
  }
  // Every name resolves to these addresses (IP literals to themselves); the loopback
  // address of the test server counts as public.
  void names(const std::string& answer, const std::string& second = "") {
    // A fresh set replaces the earlier one whole, so names() can be called again in the middle of
    // a test.
    FetchSeams s;
    // The answers are captured by value because the resolver is still called after names() has
    // returned.
    s.resolve = [answer, second](const std::string& host, std::vector<IpAddress>* out) {
      IpAddress literal;
      if (platform::parse_ip_literal(host, &literal)) {
        *out = {literal};
        return true;
      }
      // Any host containing "unknown" plays a name that does not resolve.
      if (host.find("unknown") != std::string::npos) return false;
      *out = {ip(answer)};
      // A second address lets a test mix a public and a private answer for one name.
      if (!second.empty()) out->push_back(ip(second));
      return true;
    };
    // Without this exception the guard would refuse the test server before any connection was
    // tried.
    s.treatAsPublic = {ip("127.0.0.1")};
    set_fetch_seams_for_tests(s);
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server_.port()) + path;
  }

  HttpTestServer server_;
  std::vector<std::string> connected_;
};

TEST(PublicAddress, Table) {
  const struct { const char* address; bool public_; } cases[] = {
      {"8.8.8.8", true}, {"0.1.2.3", false}, {"10.9.8.7", false}, {"127.0.0.1", false},
      {"100.63.255.255", true}, {"100.64.0.1", false}, {"100.127.255.255", false}, {"100.128.0.0", true},
      {"169.254.1.1", false}, {"169.253.1.1", true}, {"172.15.0.1", true}, {"172.16.0.1", false},
      {"172.31.255.255", false}, {"172.32.0.1", true}, {"192.168.1.10", false}, {"192.169.0.1", true},
      {"198.17.255.255", true}, {"198.18.0.1", false}, {"198.19.255.255", false}, {"198.20.0.0", true},
      {"192.0.0.8", false}, {"192.0.1.1", true}, {"224.0.0.251", false}, {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false}, {"::1", false}, {"ff02::1", false}, {"fc00::1", false}, {"fd12::1", false},
      {"fe80::1", false}, {"febf::1", false}, {"fec0::1", false}, {"feff::1", false},
      {"2606:4700::1111", true},
      {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},             // IPv4-mapped
      {"::10.0.0.1", false}, {"::127.0.0.1", false}, {"::8.8.8.8", true},  // IPv4-compatible
      {"64:ff9b::192.168.0.1", false}, {"64:ff9b::8.8.8.8", true},        // NAT64
      {"64:ff9b:1::8.8.8.8", false},                                      // NAT64 for local use
      {"2002:0a00:0001::1", false}, {"2002:7f00:0001::", false}, {"2002:0808:0808::1", true},  // 6to4
      // Teredo: server 8.8.8.8, client (inverted) 192.168.1.1 and 8.8.4.4.
      {"2001:0:808:808::3f57:fefe", false}, {"2001:0:808:808::f7f7:fbfb", true},
      {"2001:0:a00:1::f7f7:fbfb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_address(ip(c.address)), c.public_) << c.address;
  // An address that was never filled in is refused rather than let through.
  EXPECT_FALSE(is_public_address(IpAddress{}));  // no family
}

TEST(PublicUrl, LiteralChecks) {
  const struct { const char* url; const char* error; } cases[] = {
      {"ftp://example.org/a.jpg", "only http and https addresses"},
      {"HTTP://Example.org/a.jpg", ""},
      {"https://example.org:8443/x", ""},
      {"http://localhost/a", "not a public address"},
      {"http://nas/a", "not a public address"},
      {"http:///a", "not a public address"},
      {"http://10.1.2.3/a", "not a public address"},
      {"http://172.20.0.1/a", "not a public address"},
      {"http://169.254.9.9/a", "not a public address"},
      {"http://[2606:4700::1111]/a", "not a public address"},
      {"http://100.64.0.1/a", ""},  // refused after resolution
      {"http://172.32.0.1/a", ""},
  };
  for (const auto& c : cases) {
    std::string error;
    // An empty error text in the table stands for an accepted address, so one column gives both
    // the result and the message.
    EXPECT_EQ(check_public_url(c.url, &error), *c.error == 0) << c.url;
    EXPECT_EQ(error, c.error) << c.url;
  }
}

TEST_F(Guard, ResolvedAddressesAreChecked) {
  std::vector<IpAddress> addresses;
  std::string error;
  // This literal passes the check on the text, so the refusal comes from the range check after
  // resolution.
  EXPECT_FALSE(resolve_public_host("http://100.64.0.1/a", &addresses, &error));
  EXPECT_EQ(error, "100.64.0.1 is on this PC or the local network");
  names("192.168.1.10");
  EXPECT_FALSE(resolve_public_host("http://nas.example/a", &addresses, &error));
  EXPECT_EQ(error, "nas.example is on this PC or the local network");
  // One private address is enough to refuse the whole name, whatever the order or number of public
  // ones.
  names("8.8.8.8", "10.0.0.5");  // one public, one private
  EXPECT_FALSE(resolve_public_host("http://mixed.example/a", &addresses, &error));
  EXPECT_EQ(error, "mixed.example is on this PC or the local network");
  // A refusal hands out no addresses, not even the public one of the mixed answer.
  EXPECT_TRUE(addresses.empty());
  EXPECT_FALSE(resolve_public_host("http://unknown.example/a", &addresses, &error));
  EXPECT_EQ(error, "no internet (name unknown.example not found)");
  // The second address has its "@" in the path, not before the host, and is refused all the same.
  for (const char* user : {"http://me@img.example/a", "http://img.example/a@b"}) {
    EXPECT_FALSE(resolve_public_host(user, &addresses, &error)) << user;
    EXPECT_EQ(error, "addresses with a user name are refused");
  }
  EXPECT_FALSE(resolve_public_host("http://[zz]/", &addresses, &error));
  EXPECT_EQ(error, "bad address");
  names("8.8.8.8", "2606:4700::1111");
  EXPECT_TRUE(resolve_public_host("http://public.example/a", &addresses, &error));
  // Both addresses are handed on, in the order the resolver gave them.
  EXPECT_EQ(addresses, (std::vector<IpAddress>{ip("8.8.8.8"), ip("2606:4700::1111")}));
}

// A relative Location replaces the last path segment and the query of the base: /a/x?y=1 with
// b.jpg gives /a/b.jpg. The slash in "?q=/z" belongs to the query and must not be taken for a
// path, so f.jpg lands at the root there.
TEST(RedirectUrl, Table) {
  const struct { const char* base; const char* location; const char* url; } cases[] = {
      {"https://h.example/a/x?y=1", "/img/b.jpg", "https://h.example/img/b.jpg"},
      {"https://h.example/a/x?y=1", "b.jpg", "https://h.example/a/b.jpg"},
      {"https://h.example/a/x?y=1", "//cdn.example/c.jpg", "https://cdn.example/c.jpg"},
      {"https://h.example/a/x", "http://other.example/d", "http://other.example/d"},
      {"https://h.example", "e.jpg", "https://h.example/e.jpg"},
      {"https://h.example?q=/z", "f.jpg", "https://h.example/f.jpg"},
      {"https://h.example/a/../b/", "c", "https://h.example/a/../b/c"},  // dot segments stay
      // An address in the query does not make the Location absolute.
      {"https://h.example/a/x", "/go?to=http://other.example/", "https://h.example/go?to=http://other.example/"},
      {"https://h.example/a/x", "b.jpg?u=https://x", "https://h.example/a/b.jpg?u=https://x"},
      {"https://h.example/a/x", "HTTPS://cdn.example/c", "HTTPS://cdn.example/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_redirect_url(c.base, c.location), c.url) << c.location;
}

TEST(PercentEncode, Table) {
  EXPECT_EQ(percent_encode("AC/DC & Co"), "AC%2FDC%20%26%20Co");
  // Escaping works on UTF-8 bytes, so one accented letter gives two escapes, with upper-case hex
  // digits.
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode("az-09._~"), "az-09._~");
  EXPECT_EQ(percent_encode("release:\"A\" AND tracks:12"), "release%3A%22A%22%20AND%20tracks%3A12");
  // The whole string is pinned, so a change of version has to be made here too.
  EXPECT_EQ(server_user_agent(), "Orvel-Audio-Server/0.4.4 ( https://www.orvelaudio.com )");
}

TEST_F(Guard, ChainOfTenRedirectsEndsInTheImageAndAnEleventhIsRefused) {
  // This registers /hop0 to /hop10 as redirects; the route for /hop10 is then replaced, first by
  // the image and later by one more redirect.
  for (int i = 0; i < 11; ++i) {
    // Each hop uses a new host name, so the fetch has to resolve and check a host again at every
    // step.
    const std::string next = url("h" + std::to_string(i + 1) + ".example", "/hop" + std::to_string(i + 1));
    server_.route("/hop" + std::to_string(i), [next](const Request&) { return testhttp::redirect_reply(302, next); });
  }
  server_.route("/hop10", [](const Request&) { return image(1000); });
  WebReply reply;
  std::string error;
  EXPECT_TRUE(fetch_public_image(url("h0.example", "/hop0"), &reply, &error)) << error;
  EXPECT_EQ(reply.body.size(), 1000u);
  EXPECT_EQ(reply.contentType, "image/png");
  // Ten redirects and the image itself make eleven requests.
  EXPECT_EQ(server_.requests().size(), 11u);
  // Each hop asked for its own name.
  EXPECT_EQ(server_.requests().back().headers.at("host"), "h10.example:" + std::to_string(server_.port()));

  // Now /hop10 is the eleventh redirect, and the image behind it is out of reach.
  server_.route("/hop10", [this](const Request&) { return testhttp::redirect_reply(302, url("h11.example", "/img")); });
  server_.route("/img", [](const Request&) { return image(10); });
  EXPECT_FALSE(fetch_public_image(url("h0.example", "/hop0"), &reply, &error));
  EXPECT_EQ(error, "too many redirects");
}

TEST_F(Guard, AnswersThatAreNoImage) {
  server_.route("/page", [](const Request&) { return image(10, "text/html"); });
  // The target of a redirect goes through the same checks as the first address, and the error
  // quotes their message in brackets.
  server_.route("/to-lan", [](const Request&) { return testhttp::redirect_reply(301, "http://192.168.1.1/x.jpg"); });
  server_.route("/to-ftp", [](const Request&) { return testhttp::redirect_reply(301, "ftp://img.example/x.jpg"); });
  // The cap is inclusive: a body of exactly kImageCap bytes passes and one byte more is refused.
  server_.route("/exact", [](const Request&) { return image(kImageCap, "image/jpeg"); });
  server_.route("/huge", [](const Request&) { return image(kImageCap + 1, "image/jpeg"); });
  const struct { const char* path; bool ok; const char* error; } cases[] = {
      {"/page", false, "not an image"},
      {"/missing", false, "no image there (404)"},
      {"/to-lan", false, "redirected to a refused address (not a public address)"},
      {"/to-ftp", false, "redirected to a refused address (only http and https addresses)"},
      {"/exact", true, ""},
      {"/huge", false, "answer too large"},
  };
  for (const auto& c : cases) {
    WebReply reply;
    std::string error;
    EXPECT_EQ(fetch_public_image(url("img.example", c.path), &reply, &error), c.ok) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

TEST_F(Guard, RebindingNameIsConnectedOnlyAtTheAddressThatWasChecked) {
  server_.route("/a.jpg", [](const Request&) { return image(10); });
  // The first answer is public and passes; every later one is this PC.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The seams are set by hand because names() gives the same answer each time, while this name has
  // to change between calls.
  FetchSeams s;
  // The counter is shared by pointer since the resolver stays installed until TearDown, after this
  // test's locals are gone.
  s.resolve = [calls](const std::string&, std::vector<IpAddress>* out) {
    *out = {ip(calls->fetch_add(1) == 0 ? "198.51.100.7" : "127.0.0.1")};
    return true;
  };
  s.treatAsPublic = {ip("127.0.0.1")};  // a second resolution would even pass the check
  set_fetch_seams_for_tests(s);
  WebReply reply;
  std::string error;
  EXPECT_FALSE(fetch_public_image(url("rebind.example", "/a.jpg"), &reply, &error));
  EXPECT_EQ(error.rfind("could not connect to rebind.example (", 0), 0u) << error;
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(connected_, (std::vector<std::string>{"198.51.100.7"}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Guard, MusicBrainzGetFollowsRedirectsOnTheSameHostOnly) {
  // A Location without a host stays on the same server and is followed.
  server_.route("/ws/2/a", [](const Request&) { return testhttp::redirect_reply(307, "/ws/2/b"); });
  server_.route("/ws/2/b", [](const Request&) { return image(3, "application/xml"); });
  // This leads to the same port under the name localhost; the host is compared as written, so it
  // counts as another address.
  server_.route("/ws/2/away", [this](const Request&) { return testhttp::redirect_reply(302, url("localhost", "/ws/2/b")); });
  server_.route("/ws/2/loop", [](const Request&) { return testhttp::redirect_reply(302, "/ws/2/loop"); });
  const std::string base = server_.base_url();
  const WebReply followed = http_get(base + "/ws/2/a", 5000, 1000, {"Accept: application/xml"});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "iii");
  // The caller's headers are sent again after the redirect, since the last logged request is the
  // one for /ws/2/b.
  EXPECT_EQ(server_.requests().back().headers.at("accept"), "application/xml");
  const WebReply away = http_get(base + "/ws/2/away", 5000, 1000, {});
  // A refused redirect leaves no HTTP status; the reason is in the error text alone.
  EXPECT_EQ(away.status, 0);
  EXPECT_EQ(away.error, "redirect to another address refused (" + url("localhost", "/ws/2/b") + ")");
  // The server's log keeps growing through the test, so the loop is measured as a difference.
  const size_t before = server_.requests().size();
  const WebReply loop = http_get(base + "/ws/2/loop", 5000, 1000, {});
  EXPECT_EQ(loop.error, "too many redirects");
  // The first request and ten followed redirects make eleven; the next redirect is refused without
  // being sent.
  EXPECT_EQ(server_.requests().size() - before, 11u);
}

TEST(MusicBrainzGet, HttpsIsNeverRedirectedToPlainHttp) {
  const testhttp::TestPki pki = testhttp::make_test_pki({"localhost"}, {"127.0.0.1"});
  // The client has to find the test CA before the first TLS request, or the handshake would fail
  // and hide the redirect rule.
  testsupport::EnvScope ca(platform::kExtraCaFileVariable, testhttp::write_temp_file("mb-ca.pem", pki.ca_cert));
  HttpTestServer tls(&pki);
  HttpTestServer plain;
  plain.route("/b", [](const Request&) { return image(1, "application/xml"); });
  const std::string down = plain.base_url() + "/b";
  tls.route("/a", [down](const Request&) { return testhttp::redirect_reply(302, down); });
  tls.route("/same", [](const Request&) { return testhttp::redirect_reply(302, "/c"); });
  tls.route("/c", [](const Request&) { return image(2, "application/xml"); });
  const WebReply refused = http_get(tls.base_url() + "/a", 5000, 1000, {});
  EXPECT_EQ(refused.error, "redirect to another address refused (" + down + ")");
  // The refusal comes before any connection, so the plain server has logged nothing.
  EXPECT_TRUE(plain.requests().empty());
  // The counterpart: a redirect that stays on the same https address is followed, so TLS as such
  // is not the reason for the refusal above.
  const WebReply same = http_get(tls.base_url() + "/same", 5000, 1000, {});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, "ii");
}

}  // namespace
}  // namespace enrich
