// The setup route table: the X-Setup guard and its refusals, the reply headers, the form
// readers and the JSON text helpers.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <vector>

#include "common/testing/raw_http.h"
#include "platform/net.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/setup_routes.h"
#include "renderer/setup/tests/setup_test_support.h"

namespace {

using setuptest::SetupServer;

// Checks the setup routes in two ways. Route tests start a SetupServer of their own and send real
// requests, while the header, form and JSON tests call the helpers directly on hand-built objects,
// with no server. The X-Setup guard and the Host guard answer with the same 403, so the Host tests
// send X-Setup: 1 to leave only the Host to refuse. Refusal bodies are compared whole, so a
// changed word or member name fails here. A client result is asserted before it is read, because a
// failed request leaves nothing to dereference.
constexpr const char* kJsonType = "application/json; charset=utf-8";

TEST(SetupRoutes, GuardedPostsWithoutTheHeaderAreRefusedWithTheirBody) {
  SetupServer server;
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/renderer/api/update/refresh", R"({"ok":false,"message":"forbidden"})"},
      {"/renderer/api/update/install", R"({"ok":false,"message":"forbidden"})"},
      {"/renderer/api/update/later", R"({"ok":false,"message":"forbidden"})"},
      {"/renderer/api/update/mode", R"({"ok":false,"message":"forbidden"})"},
      {"/renderer/api/log/clear", R"({"ok":false,"message":"Refused: not from the setup page"})"},
  };
  httplib::Client client = server.client();
  for (const Case& c : cases) {
    // Each value comes close to the accepted "1" without being it. The empty string stands for
    // sending no header at all, so five routes and five values give 25 refusals.
    for (const char* value : {"", "0", "true", "01", "2"}) {
      httplib::Headers headers;
      if (*value != '\0') headers.emplace("X-Setup", value);
      // The same form body goes to each route, so the 403 also shows that fields such as force=1
      // do not make up for the missing header.
      const auto res = client.Post(c.path, headers, "mode=all&force=1",
                                   "application/x-www-form-urlencoded");
      ASSERT_TRUE(res) << c.path;
      EXPECT_EQ(res->status, 403) << c.path << " X-Setup: " << value;
      EXPECT_EQ(res->body, c.body) << c.path;
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.path;
      EXPECT_EQ(res->get_header_value("Content-Type"), kJsonType) << c.path;
    }
  }
}

TEST(SetupRoutes, TheHeaderIsFoundInAnyLetterCase) {
  SetupServer server;
  httplib::Client client = server.client();
  for (const char* name : {"X-Setup", "x-setup", "X-SETUP"}) {
    const auto res = client.Post("/renderer/api/update/later", {{name, "1"}}, "",
                                 "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << name;
    EXPECT_EQ(res->body, R"({"ok":true,"message":"hidden until the next check"})");
  }
}

TEST(SetupRoutes, OnlyTheFourUpdateWordsAndExactPathsAreRoutes) {
  SetupServer server;
  httplib::Client client = server.client();
  // The valid header is sent along so that a 404 speaks for the path alone and cannot be mixed up
  // with the guard's 403.
  const httplib::Headers setup = {{"X-Setup", "1"}};
  for (const char* path : {"/renderer/api/update/Later", "/renderer/api/update/later/",
                           "/renderer/api/update/", "/renderer/api/update/laterx",
                           "/renderer/api/log/clear/"}) {
    const auto res = client.Post(path, setup, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
  for (const char* path : {"/renderer/api/status/", "/renderer/api/statusx"}) {
    const auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
  // The query is not part of the match.
  const auto status = client.Get("/renderer/api/status?t=12");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Content-Type"), kJsonType);
  EXPECT_EQ(status->get_header_value("Cache-Control"), "no-store");
}

// Builds a request in memory, so the readers can be given headers and fields exactly as written,
// without a client or a parser changing them on the way.
httplib::Request request_with(const httplib::Headers& headers, const httplib::Params& params) {
  httplib::Request r;
  r.headers = headers;
  r.params = params;
  return r;
}

TEST(SetupRoutes, FromSetupPageTakesExactlyTheOneCharacter) {
  struct Case {
    httplib::Headers headers;
    bool admitted;
  };
  // The header name matches in any letter case but must match whole, and the value must be exactly
  // "1". The case "1 " needs a hand-built request, since HTTP parsing drops trailing blanks from a
  // header value.
  const std::vector<Case> cases = {
      {{{"X-Setup", "1"}}, true},  {{{"x-setup", "1"}}, true}, {{}, false},
      {{{"X-Setup", ""}}, false},  {{{"X-Setup", "1 "}}, false}, {{{"X-Setup", "01"}}, false},
      {{{"X-Setup", "true"}}, false}, {{{"X-Setupx", "1"}}, false},
  };
  for (const Case& c : cases) {
    // Each case holds at most one header, so begin() is the header under test. The empty map is
    // handled first because begin() must not be dereferenced there.
    const std::string shown = c.headers.empty() ? "(none)" : c.headers.begin()->first + ": '" +
                                                                 c.headers.begin()->second + "'";
    EXPECT_EQ(from_setup_page(request_with(c.headers, {})), c.admitted) << shown;
  }
}

TEST(SetupRoutes, FormFieldReaders) {
  // Params is a multimap that keeps equal keys in insertion order, so the repeated "name" has a
  // defined first value for field_text to return.
  const httplib::Request r = request_with(
      {}, {{"name", "first"}, {"name", "second"}, {"empty", ""}, {"on", "on"}, {"one", "1"},
           {"true", "true"}, {"TRUE", "TRUE"}, {"On", "On"}, {"yes", "yes"}});
  EXPECT_EQ(field_text(r, "name"), "first");
  // has_field is what tells an empty field from a missing one; field_text gives "" for both.
  EXPECT_TRUE(has_field(r, "empty"));
  EXPECT_EQ(field_text(r, "empty"), "");
  EXPECT_FALSE(has_field(r, "missing"));
  EXPECT_EQ(field_text(r, "missing"), "");
  struct Flag {
    const char* name;
    bool value;
  };
  // A flag is true just for the exact lower-case texts "on", "1" and "true". Other spellings, an
  // empty value and a missing field read as false rather than as an error.
  for (const Flag& f : {Flag{"on", true}, Flag{"one", true}, Flag{"true", true},
                        Flag{"TRUE", false}, Flag{"On", false}, Flag{"yes", false},
                        Flag{"empty", false}, Flag{"missing", false}}) {
    EXPECT_EQ(field_flag(r, f.name), f.value) << f.name;
  }
}

TEST(SetupJson, TextsAreEscapedByTheOneRule) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"tab\tlf\ncr\r", "tab\\tlf\\ncr\\r"},
      {"\"quoted\" back\\slash", "\\\"quoted\\\" back\\\\slash"},
      {std::string("\x01", 1), "\\u0001"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"\x1f\x7f", "\\u001f\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes unchanged
      {"a/b", "a/b"},                  // the slash stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_escaped(c.in), c.out) << c.out;
    EXPECT_EQ(json_text(c.in), "\"" + c.out + "\"");
  }
  // json_bool is compared as C text; EXPECT_EQ against a literal could compare pointers instead of
  // characters.
  EXPECT_STREQ(json_bool(true), "true");
  EXPECT_STREQ(json_bool(false), "false");
}

TEST(SetupJson, RealsWithSixSignificantDigits) {
  struct Case {
    double in;
    const char* out;
  };
  // The expected texts follow the %g style: 0.70710678 is rounded to 0.707107, trailing zeros are
  // dropped so 18.5 stays short, and 1e12 turns to exponent form because it needs more than six
  // digits before the point. Both forms are valid JSON numbers.
  for (const Case& c : {Case{1000, "1000"}, Case{0.7071, "0.7071"}, Case{-3, "-3"},
                        Case{18.5, "18.5"}, Case{0.70710678, "0.707107"}, Case{0, "0"},
                        Case{1e12, "1e+12"}, Case{1.5e-9, "1.5e-09"}}) {
    EXPECT_EQ(json_real(c.in), c.out);
  }
}

TEST(SetupJson, SendJsonSetsStatusHeadersAndType) {
  // A bare Response is enough here. The status 409 differs from the usual 200, which shows that
  // the argument is really used.
  httplib::Response res;
  send_json(res, R"({"ok":true})", 409);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res.get_header_value("Content-Type"), kJsonType);
}

}  // namespace

namespace {

TEST(SetupPage, ServedUnchangedAtItsThreePaths) {
  SetupServer server;
  httplib::Client client = server.client();
  const std::string_view page = setup_page_text();
  // The body comparison below would also hold if both the page and the answer were empty, so the
  // page must first prove to have real content.
  ASSERT_GT(page.size(), 1000u);
  // The 17 characters are the 15 of the doctype plus CR and LF, so a page whose line ends were
  // converted to bare LF fails here.
  EXPECT_EQ(page.substr(0, 17), "<!DOCTYPE html>\r\n");
  EXPECT_EQ(page.find('\n'), page.find("\r\n") + 1);  // CR LF line ends
  EXPECT_EQ(page.find("Windows"), std::string::npos);  // it says what this system does
  // The fourth entry is the third path again with a query, which must not change the match or the
  // page.
  for (const char* path : {"/", "/setup", "/renderer/setup", "/renderer/setup?from=jplay"}) {
    const auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->body, page) << path;
  }
  const auto slash = client.Get("/renderer/setup/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 404);
}

TEST(SetupRoutes, EveryChangingRouteRefusesWithoutTheHeader) {
  SetupServer server;
  httplib::Client client = server.client();
  // The header is left out altogether, so the refusal has to come before the route acts on the
  // form.
  for (const char* path : {"/renderer/api/settings", "/renderer/api/eq-enabled",
                           "/renderer/api/regenerate-udn", "/renderer/api/probe",
                           "/renderer/api/restart"}) {
    const auto res = client.Post(path, "on=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_EQ(res->body, R"({"ok":false,"message":"forbidden"})") << path;
  }
  // The eq/file route reports under "error" where the others use "message", so its refusal needs a
  // text of its own.
  const auto file = client.Post("/renderer/api/eq/file", "path=/tmp&text=x",
                                "application/x-www-form-urlencoded");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 403);
  EXPECT_EQ(file->body, R"({"ok":false,"error":"forbidden"})");
}

// Every setup route, the reading ones too, answers only a Host that names this PC: a page
// served under a rebinding name gets the route's refusal whatever else it sends, and
// before any body.
TEST(SetupRoutes, EveryRouteAnswersOnlyThisPcsNames) {
  SetupServer server;
  const std::string forbidden = R"({"ok":false,"message":"forbidden"})";
  const std::string file_forbidden = R"({"ok":false,"error":"forbidden"})";
  const struct {
    const char* method;
    const char* path;
    std::string refusal;
  } routes[] = {
      {"GET", "/", forbidden},
      {"GET", "/setup", forbidden},
      {"GET", "/renderer/setup", forbidden},
      {"GET", "/renderer/api/status", forbidden},
      {"GET", "/renderer/api/events", forbidden},
      {"GET", "/renderer/api/eq/files?path=/", file_forbidden},
      {"GET", "/renderer/api/eq/file?path=/etc/passwd", file_forbidden},
      {"POST", "/renderer/api/eq/file", file_forbidden},
      {"GET", "/renderer/api/settings", forbidden},
      {"POST", "/renderer/api/settings", forbidden},
      {"POST", "/renderer/api/eq-enabled", forbidden},
      {"POST", "/renderer/api/regenerate-udn", forbidden},
      {"POST", "/renderer/api/probe", forbidden},
      {"POST", "/renderer/api/restart", forbidden},
      {"GET", "/renderer/api/update", forbidden},
      {"POST", "/renderer/api/update/refresh", forbidden},
      {"GET", "/renderer/api/devices", forbidden},
      {"GET", "/renderer/api/log", forbidden},
      {"POST", "/renderer/api/log/clear", R"({"ok":false,"message":"Refused: not from the setup page"})"},
  };
  // The forms cover an unrelated name, a name that merely begins with an address, a name with a
  // port, an empty Host and no Host line at all. The second one would pass a check that compared
  // only the start.
  const char* foreign[] = {"Host: evil.example\r\n", "Host: 10.77.0.2.evil.example\r\n",
                           "Host: rebind.example:8300\r\n", "Host: \r\n", ""};
  for (const auto& route : routes) {
    for (const char* host : foreign) {
      // The request is written out by hand because an HTTP client fills in a Host of its own,
      // which would make the missing and empty cases impossible to send.
      const fixtures::RawAnswer a = fixtures::raw_exchange(
          platform::kIpv4Loopback, server.port(),
          std::string(route.method) + " " + route.path + " HTTP/1.1\r\n" + host +
              "X-Setup: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(a.status, 403) << route.path << " " << host;
      EXPECT_EQ(a.body, route.refusal) << route.path << " " << host;
    }
  }
  // The head decides: the refusal comes while the body is still unsent.
  fixtures::RawConnection c(platform::kIpv4Loopback, server.port());
  // The head promises 104857600 bytes but only the 15 of "path=/tmp&text=" follow. A server that
  // read the body before checking the Host would still be waiting, and no answer would arrive.
  ASSERT_TRUE(c.send("POST /renderer/api/eq/file HTTP/1.1\r\nHost: rebind.example:8300\r\nX-Setup: 1\r\n"
                     "Content-Type: text/plain\r\nContent-Length: 104857600\r\n\r\npath=/tmp&text="));
  const std::string got = c.read_answer(5000);
  // rfind with position 0 can match only at the start, so this tests the status line and not a
  // later occurrence.
  EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + file_forbidden)) << got;
  // This PC's names and addresses pass (the reading routes; the event stream would stay,
  // and the device list asks an engine this test has not).
  const std::string own = platform::host_name();
  // Every request still goes to the IPv4 loopback address; only the Host text varies. It covers a
  // name without a port, upper-case letters, the ".local" form and a bracketed IPv6 address.
  for (const std::string& host : {"127.0.0.1:" + std::to_string(server.port()), std::string("LOCALHOST"), own,
                                 own + ".local", std::string("[::1]:8300")}) {
    for (const auto& route : routes) {
      const std::string path = route.path;
      // POST routes are left out because a request that gets past the guards would go on to carry
      // out its action, such as a restart.
      if (std::string(route.method) != "GET" || path == "/renderer/api/events" || path == "/renderer/api/devices") {
        continue;
      }
      const fixtures::RawAnswer a = fixtures::raw_exchange(
          platform::kIpv4Loopback, server.port(),
          std::string("GET ") + route.path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Setup: 1\r\nConnection: close\r\n\r\n");
      // Only the guard is in question, so a route's own error status is accepted. The check
      // against 0 rules out an exchange that gave no HTTP status.
      EXPECT_NE(a.status, 403) << route.path << " " << host;
      EXPECT_NE(a.status, 0) << route.path << " " << host;
    }
  }
}

// Setup answers are not files served by range: a Range header leaves them whole.
TEST(SetupRoutes, RangesOfSetupAnswersAreIgnored) {
  SetupServer server;
  httplib::Client client = server.client();
  for (const char* path : {"/renderer/setup", "/renderer/api/settings", "/renderer/api/status"}) {
    const auto whole = client.Get(path);
    // If the range were honoured, the answer would be a 206 with a Content-Range header and a body
    // of two bytes.
    const auto ranged = client.Get(path, {{"Range", "bytes=0-1"}});
    ASSERT_TRUE(whole && ranged) << path;
    EXPECT_EQ(ranged->status, 200) << path;
    EXPECT_FALSE(ranged->has_header("Content-Range")) << path;
    EXPECT_EQ(ranged->body.size(), whole->body.size()) << path;
  }
}

}  // namespace
