// The plug-in routes on an HTTP server of the media server's kind, with the test plug-in
// program run by the runner behind them: the redirect, the reverse proxy's answers and
// header rules, POST bodies and types, the capped answer, and the plug-in API's guard.
#include "server/plugins/routes.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/http_server.h"
#include "common/testing/raw_http.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "server/plugins/runner.h"
#include "server/plugins/plugins.h"
#include "server/plugins/tests/plugin_fixture.h"

namespace {

using plugintest::PluginTest;
using testsupport::EnvScope;

// A small cap, so the test moves little data.
constexpr size_t kCap = 1 << 20;

// Three plug-ins behind one server: "tool" is really run by the runner, "idle" is never started
// and stays in its starting state, "dead" only claims to run. The listener and the runner both
// block, so each has its own thread, and both must have ended before the plug-in table is reset.
class PluginRoutes : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    test_plugin("a-tool", "tool", "serve");
    plugin_folder("b-idle", "id=idle\nname=Idle <b>\nexe=run\n");
    // This copy is never run, but discovery refuses a folder whose program is missing, and "idle"
    // would then not be in the table.
    platform::copy_file(plugintest::kTestPlugin, dir_.file("Plugins/b-idle/run"));
    plugin_folder("c-dead", "id=dead\nname=Dead\nexe=run\n");
    platform::copy_file(plugintest::kTestPlugin, dir_.file("Plugins/c-dead/run"));
    plugins::discover_plugins(settings(false));
    tool_ = plugins::find_plugin("tool");
    ASSERT_NE(tool_, nullptr);
    // Nobody listens on the dead plug-in's port, though it counts as running.
    plugins::PluginRef dead = plugins::find_plugin("dead");
    dead->port = plugins::free_loopback_port();
    // With this set the proxy tries the connection and answers 502 instead of the 503 page "idle"
    // gets. It is written before the server and runner threads exist, so neither can see it half
    // done.
    dead->running = true;

    httpserver::set_server_limits(server_, 60);
    plugins::register_plugin_routes(
        server_, {[] { return std::vector<std::string>{"D:\\Music", "/srv/a \"b\""}; },
                  [this](const std::vector<std::string>& folders, bool full) {
                    // The server calls this on a thread of its own, while the test thread reads
                    // rescans_.
                    std::lock_guard lock(mutex_);
                    rescans_.push_back(std::to_string(folders.size()) + (full ? " full" : " quick"));
                  },
                  kCap});
    // Port 0 lets the system choose one. The bind happens here and not in the thread because the
    // runner needs the real port to tell the plug-in where the server is.
    port_ = httpserver::bind_http_server(server_, "127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    runner_ = std::thread(plugins::run_plugin, tool_, port_);
    ASSERT_TRUE(wait_until_serving());
  }
  void TearDown() override {
    // The plug-in is given up: it now ends at once, five times.
    dir_.put("Plugins/a-tool/behaviour", "exit 1");
    // The new behaviour has to be written before this. Were the plug-in killed first, it could
    // start with "serve" again and the join below would not return.
    kill_tool();
    runner_.join();
    server_.stop();
    thread_.join();
    PluginTest::TearDown();
  }
  // The plug-in answers through the proxy.
  bool wait_until_serving() {
    // 2000 rounds of 10 ms, so at least 20 s before it gives up. A failed connection and any
    // status but 200 both mean another try.
    for (int i = 0; i < 2000; ++i) {
      auto r = client().Get("/plugins/tool/echo");
      if (r && r->status == 200) return true;
      platform::sleep_ms(10);
    }
    return false;
  }
  // Ends the current run from outside the runner, which takes it for the plug-in ending and starts
  // it again. The starts file gains an entry at each start, so the last "pid=" is the newest run;
  // without one there is nothing to end.
  void kill_tool() {
    const std::string starts = platform::read_file(dir_.file("data/Plugins/tool/starts.txt")).value_or("");
    const size_t at = starts.rfind("pid=");
    if (at == std::string::npos) return;
    const int pid = std::stoi(starts.substr(at + 4));
    platform::Process p{pid, -1, false, -1};
    platform::process_terminate_group(p, 0);
  }
  // Each call gets its own client, so requests share no connection. httplib does not follow
  // redirects by default, which lets the tests look at a 302 itself.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  httpserver::HttpServer server_;
  int port_ = 0;
  std::thread thread_, runner_;
  plugins::PluginRef tool_;
  std::mutex mutex_;
  std::vector<std::string> rescans_;
  // Shortens the runner's waits, so the five failures at tear-down pass quickly. As a member it is
  // set before SetUp starts the runner and lasts until after TearDown.
  EnvScope scale_{"ORVEL_TEST_WAIT_SCALE", "0.01"};
};

TEST_F(PluginRoutes, ProxyAnswers) {
  const struct {
    const char* what;
    std::string path;
    int status;
    std::string body;  // a part of it; "" for an empty body
    // A Location that starts with "/" counts from the plug-in's own root and gets its prefix:
    // /login becomes /plugins/tool/login. One with a scheme and host passes unchanged.
    std::string location;
  } rows[] = {
      {"the id alone is redirected", "/plugins/tool", 302, "", "/plugins/tool/"},
      {"upper case is no plug-in route", "/plugins/TOOL/", 404, "", ""},
      {"an unknown id", "/plugins/zzz/", 404, "No such plugin.", ""},
      {"a plug-in that is starting", "/plugins/idle/x", 503,
       "<!doctype html><meta charset=utf-8><meta http-equiv=refresh content=3><p "
       "style=\"font-family:sans-serif\">Idle &lt;b&gt; is starting&hellip;</p>", ""},
      {"a plug-in that does not answer", "/plugins/dead/x", 502, "Dead did not answer (Connection).", ""},
      {"the path and query as received", "/plugins/tool/echo?x=1&y=%20", 200, "GET /echo?x=1&y=%20\n", ""},
      {"a redirect inside the plug-in", "/plugins/tool/redirect?to=/login", 302, "", "/plugins/tool/login"},
      {"an absolute redirect", "/plugins/tool/redirect?to=http://example.invalid/x", 302, "",
       "http://example.invalid/x"},
      {"the plug-in's root", "/plugins/tool/", 404, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = client().Get(row.path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    // A row with an empty body only asks that the answer is not the proxy's text for an unknown
    // id. So /plugins/TOOL/ matches no plug-in route at all, and the 404 for /plugins/tool/ is the
    // plug-in's own.
    if (row.body.empty()) EXPECT_EQ(r->body.find("No such plugin"), std::string::npos);
    else EXPECT_NE(r->body.find(row.body), std::string::npos) << r->body;
    EXPECT_EQ(r->get_header_value("Location"), row.location);
  }
  auto starting = client().Get("/plugins/idle/");
  EXPECT_EQ(starting->get_header_value("Retry-After"), "3");
  EXPECT_EQ(starting->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(client().Get("/plugins/zzz/")->get_header_value("Content-Type"), "text/plain");
}

TEST_F(PluginRoutes, OnlyTheNamedHeadersPassEitherWay) {
  // The echo lists the headers that reached the plug-in, so comparing its whole body also shows
  // what was dropped: the cookie, the authorization and the two conditional headers. The forged
  // token is replaced by the run's own.
  const httplib::Headers in = {{"Accept", "text/html"}, {"Accept-Language", "de"}, {"X-Setup", "1"},
                               {"Cookie", "s=1"},       {"Authorization", "Basic x"}, {"If-Modified-Since", "x"},
                               {"If-None-Match", "\"e\""}, {"X-Plugin-Token", "forged"}};
  auto r = client().Get("/plugins/tool/echo", in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo\nAccept: text/html\nAccept-Language: de\nX-Plugin-Token: " +
                         plugins::current_plugin_token(*tool_) + "\nX-Setup: 1\ntoken ok: yes\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto redirect = client().Get("/plugins/tool/redirect?to=/x");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(redirect->get_header_value("Content-Disposition"), "attachment; filename=\"a.txt\"");
  EXPECT_FALSE(redirect->has_header("X-Other"));
  EXPECT_FALSE(redirect->has_header("Set-Cookie"));
  EXPECT_EQ(client().Get("/plugins/tool/untyped")->get_header_value("Content-Type"), "application/octet-stream");
}

// A Range header is not passed on, and the plug-in's whole answer comes back, not a slice.
TEST_F(PluginRoutes, RangesAreNeitherPassedOnNorApplied) {
  const auto whole = client().Get("/plugins/tool/echo");
  // Bytes 0-1 would be just "GE". httplib's server cuts answers to a requested range by itself, so
  // holding the header back from the plug-in is not enough.
  const auto ranged = client().Get("/plugins/tool/echo", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(whole && ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_FALSE(ranged->has_header("Content-Range"));
  EXPECT_EQ(ranged->body, whole->body);
  const auto api = client().Get("/pluginapi/folders", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 403);
  EXPECT_FALSE(api->has_header("Content-Range"));
}

// The rescan call ignores its body, so it does not wait for one: a caller announcing a
// large body is answered from the head.
TEST_F(PluginRoutes, TheRescanCallDoesNotReadABody) {
  // A raw connection, because an HTTP client would send the body it announces. This head promises
  // 100 MiB and nothing follows.
  fixtures::RawConnection c(platform::kIpv4Loopback, port_);
  ASSERT_TRUE(c.send("POST /pluginapi/rescan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n"));
  const std::string got = c.read_answer(5000);
  EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
  // On a connection kept open, the unread body would be taken for the next request.
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
}

TEST_F(PluginRoutes, PostBodiesAndTypes) {
  auto form = client().Post("/plugins/tool/echo?a=1", "k=v&w=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->body, "POST /echo?a=1\ntype: application/x-www-form-urlencoded\nbody: k=v&w=x\ntoken ok: yes\n");
  // A POST without a content type (the library's client would add one).
  const HttpReply bare = http_request("127.0.0.1", port_, "POST", "/plugins/tool/echo", {}, "raw", 20000);
  EXPECT_EQ(bare.body, "POST /echo\ntype: application/octet-stream\nbody: raw\ntoken ok: yes\n");
}

TEST_F(PluginRoutes, AnswersAreHeldUpToTheCap) {
  const size_t cap = kCap;
  // The cap is inclusive: 1,048,576 bytes pass, and one more turns the answer into a 502 instead
  // of cutting it short.
  auto whole = client().Get(("/plugins/tool/big?bytes=" + std::to_string(cap)).c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), cap);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/x-test");
  auto over = client().Get(("/plugins/tool/big?bytes=" + std::to_string(cap + 1)).c_str());
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 502);
  EXPECT_EQ(over->body, "Test tool did not answer (its answer is too large).");
  auto too_big = client().Post("/plugins/tool/echo", std::string(cap + 1, 'y'), "text/plain");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  EXPECT_EQ(too_big->body, "The request is too large for Test tool.");
}

TEST_F(PluginRoutes, ThePluginApiThroughThePlugin) {
  // The plug-in calls the server back while the server still waits for the plug-in's answer, so
  // the server must handle two requests at once. The body holds the status and text the plug-in
  // got.
  auto folders = client().Get("/plugins/tool/api/folders");
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->body, "200 {\"folders\":[\"D:\\\\Music\",\"/srv/a \\\"b\\\"\"]}");
  auto rescan = client().Get("/plugins/tool/api/rescan");
  ASSERT_TRUE(rescan);
  EXPECT_EQ(rescan->body, "200 {\"ok\":true}");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(rescans_, std::vector<std::string>{"2 quick"});
  EXPECT_NE(log().find("[INFO] [plugins] a plugin asked for a library rescan\n"), std::string::npos);
}

// A new run gets a new token: the old one is refused from then on.
TEST_F(PluginRoutes, TheGuard) {
  const std::string old_token = plugins::current_plugin_token(*tool_);
  kill_tool();
  // The runner needs a moment to notice the end and start a new run, so this waits up to about 10
  // s for the token to change. Without it the old token could be read again below.
  for (int i = 0; i < 2000 && plugins::current_plugin_token(*tool_) == old_token; ++i) platform::sleep_ms(5);
  ASSERT_TRUE(wait_until_serving());
  const std::string token = plugins::current_plugin_token(*tool_);
  ASSERT_NE(token, old_token);

  const struct {
    const char* what;
    std::string address;
    // A token has 32 digits, so the rows with 31 and 33 catch a comparison that looks only at the
    // shorter length.
    std::string token;
    bool allowed;
  } rows[] = {
      {"current token from 127.0.0.1", "127.0.0.1", token, true},
      {"no token", "127.0.0.1", "", false},
      {"the token of the run before", "127.0.0.1", old_token, false},
      {"a token cut short", "127.0.0.1", token.substr(0, 31), false},
      {"a token with more", "127.0.0.1", token + "0", false},
      {"IPv6 loopback", "::1", token, false},
      {"another computer", "10.77.0.9", token, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    httplib::Request req;
    req.remote_addr = row.address;
    if (!row.token.empty()) req.set_header("X-Plugin-Token", row.token);
    EXPECT_EQ(plugins::plugin_request_allowed(req), row.allowed);
  }
  // The same guard over HTTP, on both API calls: a refusal is a 403 and, for the folder list, has
  // an empty body.
  for (const auto& [token_sent, status] : {std::pair<std::string, int>{token, 200}, {old_token, 403}, {"", 403}}) {
    SCOPED_TRACE(token_sent);
    httplib::Headers h;
    if (!token_sent.empty()) h.emplace("X-Plugin-Token", token_sent);
    auto folders = client().Get("/pluginapi/folders", h);
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->status, status);
    if (status == 403) {
      EXPECT_EQ(folders->body, "");
    }
    auto rescan = client().Post("/pluginapi/rescan", h, "", "text/plain");
    ASSERT_TRUE(rescan);
    EXPECT_EQ(rescan->status, status);
  }
}

}  // namespace
