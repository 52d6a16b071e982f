// The media server's setup frame: the guard over every changing route (X-Setup and the
// Host header), the reply conventions, the static files, the status, the log view and
// reset, rescans, the new identity, the restart and the plug-in list.
#include "server/setup/setup_routes.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/host_guard.h"
#include "common/testing/raw_http.h"
#include "common/net.h"

#include "platform/net.h"
#include "server/content/browse_stats.h"
#include "server/library/readers.h"
#include "server/setup/setup_actions.h"
#include "server/setup/setup_assets.h"
#include "server/setup/tests/setup_test_support.h"

namespace {

using setuptest::kSetup;
using setuptest::SetupApi;

// Drives the setup routes over loopback HTTP and compares status, headers and bodies with exact
// expected values. A test on the SetupApi fixture calls start() first, then sends requests through
// client() or as hand-written bytes to server_->port(), and reads the effects back through
// restarts(), log_text(), library_status() or the ini file. Whatever the server must find at its
// start, such as an ini path or a replaced clock, is prepared before start(). A restart is counted
// only after its reply has gone out, so tests poll for it or wait a moment before they rule it
// out. The SetupJson and SetupHost tests need no server and call the escaping and host name
// functions directly.
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kForm = "application/x-www-form-urlencoded";

// One request that must be refused, with the exact body its 403 has to carry. The refusal stands
// in each row because the log reset words its own differently from the other routes.
struct GuardedRoute {
  const char* method;
  const char* path;
  const char* refusal;
};
// The rescan must stay first: the guard test reuses kGuarded[0] as the request that gets accepted,
// and expects a plain {"ok":true} from it without any parameters.
const GuardedRoute kGuarded[] = {
    {"POST", "/api/rescan", R"({"ok":false,"error":"forbidden"})"},
    {"GET", "/api/folders?path=/", R"({"ok":false,"error":"forbidden"})"},
    {"POST", "/api/settings", R"({"ok":false,"error":"forbidden"})"},
    {"POST", "/api/new-identity", R"({"ok":false,"error":"forbidden"})"},
    {"POST", "/api/restart", R"({"ok":false,"error":"forbidden"})"},
    {"POST", "/api/log/clear", R"({"ok":false,"error":"Refused: not from the setup page."})"},
};

// The status and body of one request written by hand (the client library sends a Host of
// its own), over a connection of its own.
std::pair<int, std::string> raw_request(int port, const GuardedRoute& route,
                                        const std::string& headers) {
  // The socket is opened for this one request and closed on the path that got a connection. Status
  // 0 stands for no usable answer, which no expected status in these tests equals, so a failed
  // connection shows up as a failed comparison.
  const Socket s = tcp_connect("127.0.0.1", port, 5000);
  if (s == kInvalidSocket) return {0, ""};
  // The caller's header lines go in as they are, each with its own CRLF, so a request can lack a
  // Host altogether. "Connection: close" makes the server end the connection, which lets the
  // reading below finish, and the zero length tells it that no body follows a POST.
  send_all(s, std::string(route.method) + " " + route.path + " HTTP/1.1\r\n" + headers +
                  "Connection: close\r\nContent-Length: 0\r\n\r\n");
  const std::string answer = recv_all(s, 5000);
  close_socket(s);
  const size_t body = answer.find("\r\n\r\n");
  // The length check comes first because substr(9, 3) throws when the answer has fewer than 9
  // characters. In "HTTP/1.1 403 Forbidden" the version and its space take positions 0 to 8, so
  // positions 9 to 11 give 403. The body starts 4 bytes after the start of the blank line's CRLF
  // pair.
  if (answer.size() < 12 || body == std::string::npos) return {0, answer};
  return {std::atoi(answer.substr(9, 3).c_str()), answer.substr(body + 4)};
}

TEST_F(SetupApi, EveryGuardedRouteRefusesWithoutTheHeaderOrWithAForeignHost) {
  start();
  httplib::Client c = client();
  // The first four rows have a good Host and a missing or wrong X-Setup, where only the exact
  // value 1 counts, so neither "true" nor "01" will do. The other four have the right X-Setup and
  // a foreign or missing Host. Either fault alone must be enough for a refusal.
  const char* refused[] = {
      "Host: 127.0.0.1\r\n",
      "Host: 127.0.0.1\r\nX-Setup: 0\r\n",
      "Host: 127.0.0.1\r\nX-Setup: true\r\n",
      "Host: 127.0.0.1\r\nX-Setup: 01\r\n",
      "Host: attacker.example:9400\r\nX-Setup: 1\r\n",
      "Host: attacker.example\r\nX-Setup: 1\r\n",
      "Host: 127.0.0.1.attacker.example\r\nX-Setup: 1\r\n",
      "X-Setup: 1\r\n",  // no Host at all
  };
  for (const GuardedRoute& route : kGuarded) {
    for (const char* headers : refused) {
      const auto [status, body] = raw_request(server_->port(), route, headers);
      EXPECT_EQ(status, 403) << route.path << " " << headers;
      EXPECT_EQ(body, route.refusal) << route.path << " " << headers;
    }
    // The same refusal through the client library, with no X-Setup added, because raw_request
    // gives back only status and body and the reply headers need checking too.
    const auto res = std::string(route.method) == "GET" ? c.Get(route.path) : c.Post(route.path, "", kForm);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->get_header_value("Content-Type"), kJsonType);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  }
  // After all these refusals nothing may have happened: a route that acted first and answered 403
  // afterwards would leave a restart or a waiting rescan behind.
  EXPECT_EQ(restarts(), 0);
  EXPECT_FALSE(library::library_status().scanning);
  // The header name in any letter case, and every name of this PC, are accepted.
  for (const char* host : {"localhost", "LocalHost:9400", "127.0.0.2:80", "[::1]:9400"}) {
    // The ports 9400 and 80 in these hosts are not the one the server listens on, so the guard
    // must judge the name and leave the port aside. X-Setup also comes before Host here, so the
    // order of the headers must not matter.
    const auto [status, body] = raw_request(server_->port(), kGuarded[0],
                                            "x-setup: 1\r\nHost: " + std::string(host) + "\r\n");
    EXPECT_EQ(status, 200) << host;
    EXPECT_EQ(body, R"({"ok":true})");
  }
}

// Every setup route, the reading ones too, answers only a Host that names this PC: a page
// of a rebinding name gets the route's refusal, whatever it sends, before any body.
TEST_F(SetupApi, EverySetupRouteAnswersOnlyThisPcsNames) {
  start();
  const std::string forbidden = R"({"ok":false,"error":"forbidden"})";
  // A row with nullptr expects the common "forbidden" body; the log reset is the one that brings
  // its own.
  const struct {
    const char* method;
    const char* path;
    const char* refusal;  // nullptr: the table's
  } routes[] = {
      {"GET", "/api/albumreport", nullptr},   {"GET", "/api/update", nullptr},
      {"GET", "/api/update-wait", nullptr},   {"POST", "/api/update/refresh", nullptr},
      {"GET", "/untagged", nullptr},          {"GET", "/api/untagged", nullptr},
      {"GET", "/api/untagged/image?album=a&src=/etc/passwd", nullptr},
      {"POST", "/api/untagged/lookup", nullptr}, {"GET", "/api/plugins", nullptr},
      {"GET", "/", nullptr},                  {"GET", "/setup", nullptr},
      {"GET", "/api/settings", nullptr},      {"GET", "/api/status", nullptr},
      {"GET", "/api/folders?path=/", nullptr}, {"POST", "/api/settings", nullptr},
      {"POST", "/api/rescan", nullptr},       {"POST", "/api/new-identity", nullptr},
      {"POST", "/api/restart", nullptr},      {"GET", "/api/log", nullptr},
      {"POST", "/api/log/clear", R"({"ok":false,"error":"Refused: not from the setup page."})"},
  };
  // Two foreign names, one of them starting with an address of the test LAN, then one with a port,
  // an empty Host and no Host line at all. Each is sent with a correct X-Setup, so the Host alone
  // must cause the refusal.
  const char* foreign[] = {"Host: evil.example\r\n", "Host: 10.77.0.2.evil.example\r\n",
                           "Host: evil.example:" "9400\r\n", "Host: \r\n", ""};
  for (const auto& route : routes) {
    const std::string refusal = route.refusal ? route.refusal : forbidden;
    for (const char* host : foreign) {
      const fixtures::RawAnswer a = fixtures::raw_exchange(
          platform::kIpv4Loopback, server_->port(),
          std::string(route.method) + " " + route.path + " HTTP/1.1\r\n" + host +
              "X-Setup: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(a.status, 403) << route.path << " " << host;
      EXPECT_EQ(a.body, refusal) << route.path << " " << host;
    }
  }
  // A refusal does not wait for the body, nor does a body too large for any page.
  for (const auto& [host, status, body] :
       {std::tuple{"evil.example", 403, forbidden},
        std::tuple{"127.0.0.1", 413, std::string(R"({"ok":false,"error":"the request is too large"})")}}) {
    // A connection that can read an answer while its request is still unfinished. The header
    // announces 104857600 bytes (100 MiB) but only the 8 bytes "folders=" follow, so a server that
    // waited for the whole body would not answer in time.
    fixtures::RawConnection c(platform::kIpv4Loopback, server_->port());
    ASSERT_TRUE(c.send("POST /api/settings HTTP/1.1\r\nHost: " + std::string(host) +
                       "\r\nX-Setup: 1\r\nContent-Type: text/plain\r\nContent-Length: 104857600\r\n\r\nfolders="));
    const std::string got = c.read_answer(5000);
    // rfind with position 0 looks at the start of the text only, so this is a test for a prefix.
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(status), 0), 0u) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + body)) << got;
    // The announced body was never read to its end, so the connection cannot carry another request
    // and the answer has to say that it closes.
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  }
  EXPECT_EQ(restarts(), 0);
  // This PC's names and addresses pass (the reading routes here; the changing ones above).
  const std::string own = platform::host_name();
  // Loopback by address and by name, the system's host name alone, the same with ".local" and a
  // port, and IPv6 loopback in brackets without a port.
  for (const std::string& host : {std::string("127.0.0.1:") + std::to_string(server_->port()), std::string("localhost"),
                                 own, own + ".local:9400", std::string("[::1]")}) {
    for (const auto& route : routes) {
      // With an accepted Host and X-Setup a POST would really rescan, restart or change settings
      // here, so only reading routes are asked, and the waiting one is left out.
      if (std::string(route.method) != "GET" || std::string(route.path) == "/api/update-wait") continue;
      const fixtures::RawAnswer a = fixtures::raw_exchange(
          platform::kIpv4Loopback, server_->port(),
          std::string("GET ") + route.path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Setup: 1\r\nConnection: close\r\n\r\n");
      // Only a refusal and a missing answer are ruled out. Some of these routes may have reasons
      // of their own for a status other than 200, and that is not what is tested here.
      EXPECT_NE(a.status, 403) << route.path << " " << host;
      EXPECT_NE(a.status, 0) << route.path << " " << host;
    }
  }
}

// Answers that are not files served by range come whole: the library does not slice them.
TEST_F(SetupApi, RangesOfSetupAnswersAreIgnored) {
  start();
  httplib::Client c = client();
  for (const char* path : {"/api/status", "/api/settings", "/", "/api/untagged", "/images/Orvel-icon-48.png"}) {
    const auto whole = c.Get(path);
    // "bytes=0-1" asks for the first two bytes. A server may ignore a Range and answer 200 with
    // everything, so a body longer than 2 bytes and no Content-Range show that nothing was cut.
    const auto ranged = c.Get(path, {{"Range", "bytes=0-1"}});
    ASSERT_TRUE(whole && ranged) << path;
    EXPECT_EQ(ranged->status, 200) << path;
    EXPECT_FALSE(ranged->has_header("Content-Range")) << path;
    EXPECT_GT(ranged->body.size(), 2u) << path;
    // The status holds running values such as scan times, so two answers need not be equal byte
    // for byte; for it the length check above has to do.
    if (std::string(path) != "/api/status") {
      EXPECT_EQ(ranged->body, whole->body) << path;
    }
  }
}

TEST_F(SetupApi, ARefusedLogResetIsLoggedWithThePeerAndItsAgent) {
  start();
  httplib::Client c = client();
  // The User-Agent is set by hand because the log line must repeat it in brackets after the peer's
  // address.
  const auto res = c.Post("/api/log/clear", {{"User-Agent", "probe/1.0"}}, "", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_NE(log_text().find("[WARN] [setup] clear log refused: not from the setup page (no X-Setup "
                            "header) - 127.0.0.1 (probe/1.0)\n"),
            std::string::npos)
      << log_text();
}

TEST_F(SetupApi, StatusHasEveryMemberInOrderAndShowsAFullRescanAtOnce) {
  start();
  httplib::Client c = client();
  auto res = c.Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("Content-Type"), kJsonType);
  const std::string keys[] = {"instance", "scanning", "full", "scanSec", "lastScanFull",
                              "filesSeen", "tracks", "folders", "albums", "artists", "tagged",
                              "embeddedArt", "lastScanRead", "fromCache", "lastScan",
                              "lastScanSec", "updateId", "subscribers", "problems", "tagResults"};
  // Each key is searched from where the one before it was found, so a member out of order fails
  // just like a missing one. The quote and colon around the key keep "lastScan" from matching
  // "lastScanSec" or "lastScanFull".
  size_t at = 0;
  for (const std::string& key : keys) {
    const size_t found = res->body.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << res->body;
    at = found;
  }
  EXPECT_NE(res->body.find(R"("scanning":false,"full":false,"scanSec":0.000000,)"), std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find("{\"instance\":\"" + setup_instance_id() + "\","), std::string::npos);
  // The instance id starts with the process id and a dash. The restart test relies on this form to
  // tell the new process from the old one and to learn its id.
  EXPECT_EQ(setup_instance_id().rfind(std::to_string(platform::current_process_id()) + "-", 0), 0u);

  // ?full=true is an ordinary rescan; ?full=1 a full one, seen before the scanner runs.
  ASSERT_TRUE(c.Post("/api/rescan?full=true", kSetup, "", kForm));
  res = c.Get("/api/status");
  EXPECT_NE(res->body.find(R"("scanning":true,"full":false,)"), std::string::npos) << res->body;
  ASSERT_TRUE(c.Post("/api/rescan?full=1", kSetup, "", kForm));
  res = c.Get("/api/status");
  EXPECT_NE(res->body.find(R"("scanning":true,"full":true,)"), std::string::npos) << res->body;
  EXPECT_NE(log_text().find("[INFO] [setup] full rescan requested from 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(log_text().find("[INFO] [setup] rescan requested from 127.0.0.1\n"), std::string::npos);
}

// A form longer than the HTTP library takes url-encoded (8 KiB) gets through as text.
TEST_F(SetupApi, LongFormsGetThroughAsText) {
  start();
  httplib::Client c = client();
  // 20000 bytes of padding put the form well above 8 KiB (8192 bytes), while full=1 stands before
  // it and still has to be understood.
  const std::string padding = "&pad=" + std::string(20000, 'x');
  // Setup routes read their bodies themselves: an url-encoded form is not held to the
  // library's 8 KiB either, and one past what a page sends is refused with a JSON reason.
  for (const char* type : {kForm, "text/plain; charset=utf-8"}) {
    auto res = c.Post("/api/rescan", kSetup, "full=1" + padding, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << type;
    EXPECT_TRUE(library::library_status().full);
    // "full=1&pad=" is 11 bytes, so with kSetupBodyMax more the body is 11 bytes over the limit
    // and must be refused in either content type.
    const std::string huge = "full=1&pad=" + std::string(kSetupBodyMax, 'x');
    res = c.Post("/api/rescan", kSetup, huge, type);
    ASSERT_TRUE(res) << type;
    EXPECT_EQ(res->status, 413) << type;
    EXPECT_EQ(res->body, R"({"ok":false,"error":"the request is too large"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(SetupApi, TheLogViewShowsTheTailFromAWholeLine) {
  start();
  httplib::Client c = client();
  // Lines of 100 bytes, 3000 of them: 300000 bytes.
  std::string big;
  for (int i = 0; i < 3000; ++i) {
    // The number is padded with dots to 99 characters and the LF makes 100, so every line has the
    // same length whatever its number.
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(99, '.');
    big += line + "\n";
  }
  struct Case {
    std::string text;
    std::string expected;
  };
  // What the route should keep: the last kLogTailLimit bytes, less everything up to and including
  // the first LF, as the cut may fall inside a line. The 300000 bytes must exceed the limit, or
  // the subtraction would wrap around. The 1000 byte case lies below it and must come back with
  // its first line intact.
  const std::string cut = big.substr(big.size() - kLogTailLimit);
  const Case cases[] = {
      {big, cut.substr(cut.find('\n') + 1)},
      {big.substr(0, 1000), big.substr(0, 1000)},
      // The cut view's only LF is its last byte.
      {std::string(300000, 'a') + "\n", ""},
      {"", ""},
  };
  for (const Case& row : cases) {
    ASSERT_TRUE(platform::write_file_replace(log_, row.text, platform::ReplaceMode::kReplaceOnly));
    const auto res = c.Get("/api/log");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    // The size is compared first and the text only through EXPECT_TRUE, so a failure reports two
    // numbers and does not print whole logs.
    EXPECT_EQ(res->body.size(), row.expected.size());
    EXPECT_TRUE(res->body == row.expected);
  }
  // A missing file reads as empty text at this level, while the route below tells the user that
  // there is no log file. An existing but empty log gives an empty body, as the last case above
  // expects.
  EXPECT_EQ(read_log_tail(folder_ + "/none.log", kLogTailLimit), "");
  platform::delete_file(log_);
  const auto res = c.Get("/api/log");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "There is no log file (" + log_ + ").");
}

// A client quiet for 30 s has its Browse summary written before the log is read.
TEST_F(SetupApi, TheLogViewWritesTheSummariesOfQuietClientsFirst) {
  // A clock the test moves by hand. The steady time decides how long a client has been quiet; the
  // wall time stands still, which is why the expected summary begins and ends at 14:02:11.
  struct Clock : StatsClock {
    uint64_t steady_ns() override { return ns; }
    platform::LocalTime wall() override { return {2026, 12, 27, 14, 2, 11, 0}; }
    uint64_t ns = 1'000'000'000'000u;
  } clock;
  set_stats_clock(&clock);
  start();
  count_client_request("10.0.0.9", kBrowseRequest);
  count_client_request("10.0.0.9", kSearchRequest);
  // Moves the clock on by 30 s times the platform's test wait scale, so the quiet period passes
  // without any real waiting.
  clock.ns += static_cast<uint64_t>(30'000'000'000 * platform::test_wait_scale());
  httplib::Client c = client();
  const auto res = c.Get("/api/log");
  // The clock is a local variable, so it must be taken out before the test can end. It has to
  // happen ahead of ASSERT_TRUE, which returns at once on failure and would leave a pointer to a
  // dead object behind.
  set_stats_clock(nullptr);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("[INFO] [cds] browsing from 10.0.0.9: 2 requests (1 Browse, 1 Search) "
                           "14:02:11 - 14:02:11\n"),
            std::string::npos)
      << res->body;
}

TEST_F(SetupApi, ClearingTheLogEmptiesItAndWritesWhoDidIt) {
  start();
  httplib::Client c = client();
  // A line that must be gone afterwards. The reset's own entry has to be written after the
  // emptying, or it would vanish as well.
  log_line(LOG_INFO, "test", "an old line");
  const auto res = c.Post("/api/log/clear", {{"X-Setup", "1"}, {"User-Agent", "page"}}, "", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true})");
  const std::string text = log_text();
  EXPECT_EQ(text.find("an old line"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] [setup] Orvel Dravik Media Server 0.4.4 - log cleared from the setup "
                      "page by 127.0.0.1 (page)\n"),
            std::string::npos)
      << text;
}

TEST_F(SetupApi, ANewIdentityIsWrittenAndTheServerRestarts) {
  // The ini is written before the start so that the stored udn can be compared with a known one,
  // and so that the unchanged friendlyName shows that the other settings survive the rewrite.
  ServerConfig config = contenttest::test_server_config();
  config.configPath = folder_ + "/Biblorn.ini";
  ASSERT_TRUE(write_server_ini(config, config.configPath));
  start(config);
  httplib::Client c = client();
  const auto res = c.Post("/api/new-identity", kSetup, "", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ServerConfig stored;
  ASSERT_TRUE(read_server_ini(stored, config.configPath));
  EXPECT_NE(stored.udn, config.udn);
  EXPECT_EQ(stored.udn.rfind("uuid:", 0), 0u);
  EXPECT_EQ(stored.friendlyName, config.friendlyName);
  EXPECT_EQ(res->body, "{\"ok\":true,\"udn\":\"" + stored.udn + "\",\"restartUrl\":\"http://127.0.0.1:" +
                           std::to_string(server_->port()) + "/setup\"}");
  // The reply comes before the restart, so this waits for it, at most 200 times 10 ms or 2 s. The
  // check that follows wants exactly one restart.
  for (int i = 0; i < 200 && restarts() == 0; ++i) platform::sleep_ms(10);
  EXPECT_EQ(restarts(), 1);
  EXPECT_NE(log_text().find("[INFO] [setup] new device identity " + stored.udn + " (was " +
                            config.udn + "), requested from 127.0.0.1\n"),
            std::string::npos);
}

TEST_F(SetupApi, AnIniThatCannotBeWrittenKeepsTheIdentityAndRestartsNothing) {
  ServerConfig config = contenttest::test_server_config();
  // The folder does not exist, so the ini cannot be written there and the route has to answer 500
  // with the path.
  config.configPath = folder_ + "/no-such-folder/Biblorn.ini";
  start(config);
  httplib::Client c = client();
  const auto res = c.Post("/api/new-identity", kSetup, "", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"ok\":false,\"error\":\"could not write " + config.configPath + "\"}");
  // A restart would follow the reply with a delay, so a check made at once could miss it.
  platform::sleep_ms(50);
  EXPECT_EQ(restarts(), 0);
}

TEST_F(SetupApi, RestartAnswersTheSetupAddressFirst) {
  start();
  httplib::Client c = client();
  const auto res = c.Post("/api/restart", kSetup, "", kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The address carries the port the server really listens on, so the page knows where to look
  // once the restart is over.
  EXPECT_EQ(res->body, "{\"ok\":true,\"restartUrl\":\"http://127.0.0.1:" +
                           std::to_string(server_->port()) + "/setup\"}");
  for (int i = 0; i < 200 && restarts() == 0; ++i) platform::sleep_ms(10);
  EXPECT_EQ(restarts(), 1);
}

// The plug-in host's list (its own tests fill it); none installed here.
TEST_F(SetupApi, NoPluginsGiveAnEmptyList) {
  start();
  httplib::Client c = client();
  const auto res = c.Get("/api/plugins");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), kJsonType);
  EXPECT_EQ(res->body, R"({"plugins":[]})");
}

TEST_F(SetupApi, PageLogoAndIconsAreServedWhole) {
  start();
  httplib::Client c = client();
  const auto root = c.Get("/");
  const auto setup = c.Get("/setup");
  ASSERT_TRUE(root && setup);
  EXPECT_EQ(root->status, 200);
  // Both addresses must give the same page, and it must equal the built-in one to the byte, so
  // nothing is filled in on the way out.
  EXPECT_EQ(root->body, setup->body);
  EXPECT_EQ(root->body, server_setup_page());
  for (const char* card : {">Library<", ">Music folders<", ">Folder tagging<", ">Server<", ">Playback<",
                           ">Tags sent to control points<", ">Plugins<", ">Updates<", ">Advanced<",
                           "<dialog id=\"picker\">", "id=\"overlay\"",
                           "Changes take effect after saving."}) {
    EXPECT_NE(root->body.find(card), std::string::npos) << card;
  }
  // Texts from the server reach the page only through textContent and values.
  EXPECT_EQ(root->body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(root->body.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(root->body.find("Windows"), std::string::npos);  // it says what this system does
  EXPECT_EQ(root->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");

  const auto logo = c.Get("/images/LogoOrvel.jpg");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->get_header_value("Content-Type"), "image/jpeg");
  // The page is sent with no-store, but the logo carries no Cache-Control at all.
  EXPECT_FALSE(logo->has_header("Cache-Control"));
  // The JPEG's frame header gives 335 x 335.
  const std::string& jpeg = logo->body;
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // FF C0 marks a baseline JPEG frame header. After the marker come two length bytes and one byte
  // of precision, so the height is at offset 5 and the width at offset 7, both with the high byte
  // first. 335 is stored as 01 4F, that is 256 + 79.
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  auto be16 = [&](size_t at) {
    // The casts matter where char is signed: a byte from 0x80 up would turn negative and spoil the
    // combined value.
    return (static_cast<unsigned char>(jpeg[at]) << 8) | static_cast<unsigned char>(jpeg[at + 1]);
  };
  EXPECT_EQ(be16(sof + 5), 335);
  EXPECT_EQ(be16(sof + 7), 335);

  for (const ServerIcon& icon : server_icon_table()) {
    const auto res = c.Get(icon.path);
    ASSERT_TRUE(res) << icon.path;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    const std::string& png = res->body;
    // A PNG starts with 8 signature bytes and a 25 byte IHDR chunk, 33 together, so this check
    // covers every offset read below. The chunk's length and type fill bytes 8 to 15, which puts
    // the width at 16 and the height at 20.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](size_t at) {
      uint32_t v = 0;
      // Takes in four bytes, highest first: 00 00 00 30 gives 48.
      for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
      return v;
    };
    EXPECT_EQ(be32(16), static_cast<uint32_t>(icon.side)) << icon.path;
    EXPECT_EQ(be32(20), static_cast<uint32_t>(icon.side)) << icon.path;
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // RGBA
  }
}

// Whole-path matching: no prefix of a route answers, and nothing is added as a catch-all.
TEST_F(SetupApi, OnlyWholePathsAreRoutes) {
  start();
  httplib::Client c = client();
  // A trailing slash, an extra letter, an icon size that is not served and an unknown name must
  // each give 404.
  for (const char* path : {"/setup/", "/api/statusx", "/api/log/", "/images/Orvel-icon-64.png",
                           "/api/unknown"}) {
    const auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
  // The query is no part of the path that is matched, so a page may add one to a known route.
  const auto res = c.Get("/api/status?t=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(SetupJson, QuotingAndArrays) {
  EXPECT_EQ(quoted_json("\"\\\t\r\n\x01\xC3\xA9\x7F/"), "\"\\\"\\\\\\t\\r\\n\\u0001\xC3\xA9\x7F/\"");
  EXPECT_EQ(server_json_escape("a\x1f"), "a\\u001f");
  EXPECT_EQ(json_string_array({}), "[]");
  EXPECT_EQ(json_string_array({"a", "b"}), "[\"a\",\"b\"]");
}

TEST(SetupHost, OwnNamesOnly) {
  using httpserver::is_own_host;
  const struct {
    const char* host;
    bool own;
  } rows[] = {
      {"localhost", true},       {"LOCALHOST:9400", true},  {"127.0.0.1:9400", true},
      {"127.1.2.3", true},       {"[::1]:9400", true},      {"[::1]", true},
      {"", false},               {":9400", false},          {"example.com", false},
      {"localhost.example", false}, {"[fe80::1]:9400", false}, {"128.0.0.1", false},
      {"[::1", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_own_host(row.host), row.own) << row.host;
  // The name is asked from the system at run time, so the test holds on any machine. The last
  // check shows that the whole name must match, not just its beginning.
  const std::string own = platform::host_name();
  EXPECT_TRUE(is_own_host(own));
  EXPECT_TRUE(is_own_host(own + ".local:9400"));
  EXPECT_FALSE(is_own_host(own + ".attacker.example"));
}

}  // namespace
