// The setup frame shared by both programs: form text parsing (the long forms the pages send
// as text/plain), the field readers over query and body, and the guarded route table.
#include "common/setup_json.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Params is a multimap, so the pairs come out sorted by name, with equal names in the order they
// were added. The expected rows are written in that order.
std::vector<std::pair<std::string, std::string>> pairs(std::string_view text) {
  const httplib::Params params = parse_form_text(text);
  return {params.begin(), params.end()};
}

TEST(SetupForm, UrlEncodedTextIsDecodedInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The rows fix the edge cases: a name without "=" has an empty value, empty parts between "&"
  // vanish, just the first "=" splits, and an escape that is not two hexadecimal digits stays as
  // it was.
  const struct {
    const char* text;
    Pairs expected;
  } rows[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"f=%2Fmnt%2Fa%0A%2Fmnt%2Fb", {{"f", "/mnt/a\n/mnt/b"}}},
      {"n=a+b%20c", {{"n", "a b c"}}},
      {"x&y=", {{"x", ""}, {"y", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"caf%C3%A9=%C3%A9", {{"caf\xC3\xA9", "\xC3\xA9"}}},
      {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
  };
  for (const auto& row : rows) EXPECT_EQ(pairs(row.text), row.expected) << row.text;
  // Repeated names keep their order: the first value is the one read.
  const httplib::Params repeated = parse_form_text("k=1&k=2");
  ASSERT_EQ(repeated.count("k"), 2u);
  EXPECT_EQ(repeated.find("k")->second, "1");
}

// Runs a real server on a loopback port chosen by the system, so the tests need no fixed port to
// be free.
class SetupFormServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The array ends with SetUp while the server goes on answering, so the server must not depend
    // on it afterwards.
    const SetupRoute routes[] = {
        {SetupRoute::kPost, "/echo", nullptr,
         [](const httplib::Request& req, httplib::Response& res) {
           // Strings the four readers together: the text of a, whether b is there, c as a flag,
           // and the number of fields. The body a=1&b&c=on gives "1"truetrue3.
           send_json(res,
                     json_text(field_text(req, "a")) + json_bool(has_field(req, "b")) +
                         json_bool(field_flag(req, "c")) + std::to_string(form_fields(req).size()),
                     200);
         }},
        {SetupRoute::kPost, "/guarded", R"({"ok":false})",
         [](const httplib::Request&, httplib::Response& res) { send_json(res, "{}", 200); }},
    };
    add_setup_routes(server_, routes, from_setup_page, R"({"ok":false,"host":false})");
    // Bound before the thread starts, so port_ is known when the tests connect.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most 2000 times 5 ms, 10 seconds. A stop that came before the server was listening
    // could leave the join waiting.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void TearDown() override {
    // stop() makes the listening call return; the join has to come after it and before the members
    // are destroyed.
    server_.stop();
    thread_.join();
  }
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(SetupFormServer, FieldsComeFromQueryAndBodyOfEitherType) {
  httplib::Client c("127.0.0.1", port_);
  // Longer than the 8192 bytes httplib accepts by default for a url-encoded form, which is why
  // this row is sent as text/plain.
  const std::string big(30000, 'x');
  // With a name in both places the query is read first, yet both are counted, so the fourth row
  // ends in 2.
  const struct {
    std::string path, body, type, expected;
  } rows[] = {
      {"/echo?a=q", "", "text/plain", "\"q\"falsefalse1"},
      {"/echo", "a=1&b&c=on", "application/x-www-form-urlencoded", "\"1\"truetrue3"},
      {"/echo", "a=1&b&c=on", "text/plain; charset=utf-8", "\"1\"truetrue3"},
      {"/echo?a=query", "a=body", "text/plain", "\"query\"falsefalse2"},
      {"/echo", "c=1&a=" + big, "text/plain", "\"" + big + "\"falsetrue2"},
  };
  for (const auto& row : rows) {
    const auto res = c.Post(row.path, row.body, row.type.c_str());
    ASSERT_TRUE(res) << row.path;
    EXPECT_EQ(res->status, 200);
    // Compared as a bool so that a failure prints 80 characters and not the whole long body.
    EXPECT_TRUE(res->body == row.expected) << row.path << " " << row.type << " " << res->body.substr(0, 80);
  }
}

TEST_F(SetupFormServer, TheGuardWrapsOnlyTheRoutesWithARefusal) {
  httplib::Client c("127.0.0.1", port_);
  // Without the x-setup header the guard answers with the refusal text of the route itself. /echo
  // has none, and the other test reaches it without the header.
  auto res = c.Post("/guarded", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, R"({"ok":false})");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  res = c.Post("/guarded", {{"x-setup", "1"}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
