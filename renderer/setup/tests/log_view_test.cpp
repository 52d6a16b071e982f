// Log view: the tail at a line boundary, the no-file text, and clearing the log in use or
// the default log, with and without the setup header.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <string>

#include "common/config/config.h"
#include "common/settings_file.h"
#include "platform/fs.h"
#include "renderer/setup/log_view.h"
#include "renderer/setup/tests/setup_test_support.h"

namespace {

using setuptest::LogToFile;
using setuptest::SetupServer;
using setuptest::temp_path;

// size bytes of numbered lines of length line (LF included); no LF at all when line is 0.
std::string log_text(size_t size, size_t line) {
  std::string out;
  // Runs until there are at least size bytes; the surplus is cut off at the end.
  for (size_t i = 0; out.size() < size; ++i) {
    if (line == 0) {
      out.push_back(static_cast<char>('a' + i % 26));
      continue;
    }
    std::string l = std::to_string(i) + " ";
    l.resize(line - 1, 'x');
    out += l + "\n";
  }
  // May cut the last line short: 300000 bytes in lines of 77 are 3896 whole lines (299992 bytes)
  // and 8 bytes without an LF.
  out.resize(size);
  return out;
}

TEST(LogTail, WholeLinesFromTheLastQuarterMebibyte) {
  struct Case {
    const char* name;
    std::string file;
    size_t limit;
  };
  const Case cases[] = {
      {"short log", log_text(100, 10), kLogTailBytes},
      {"long log", log_text(300000, 77), kLogTailBytes},
      {"exactly the limit", log_text(kLogTailBytes, 77), kLogTailBytes},
      {"long log without any LF", log_text(300000, 0), kLogTailBytes},
      {"empty", "", kLogTailBytes},
      {"small limit", log_text(1000, 10), 25},
  };
  for (const Case& c : cases) {
    const std::string path = temp_path("tail.log");
    ASSERT_TRUE(platform::write_file_replace(path, c.file, platform::ReplaceMode::kReplaceOnly));
    std::string expected = c.file;
    if (c.file.size() > c.limit) {
      expected = c.file.substr(c.file.size() - c.limit);
      const size_t lf = expected.find('\n');
      // Without an LF there is no line boundary to move to, and the full limit of bytes is kept.
      if (lf != std::string::npos) expected.erase(0, lf + 1);
    }
    EXPECT_EQ(read_log_tail(path, c.limit), expected) << c.name;
    platform::delete_file(path);
  }
  // The 300000-byte log: the last 262144 bytes, from just after the first LF in them.
  const std::string big = log_text(300000, 77);
  const std::string tail = big.substr(300000 - kLogTailBytes);
  // No path at all gives an empty tail, as a missing file does.
  EXPECT_EQ(read_log_tail("", 10), "");
  const std::string path = temp_path("big.log");
  ASSERT_TRUE(platform::write_file_replace(path, big, platform::ReplaceMode::kReplaceOnly));
  const std::string got = read_log_tail(path, kLogTailBytes);
  EXPECT_EQ(got, tail.substr(tail.find('\n') + 1));
  // The tail starts at byte 37856, 49 bytes into a line of 77, so 28 bytes go and 262116 are left.
  EXPECT_LT(got.size(), kLogTailBytes);
  platform::delete_file(path);
  EXPECT_EQ(read_log_tail(path, kLogTailBytes), "");  // gone: empty
}

// Covers both places a log can be: the file named by Config::logFile, and the default path used
// when that is empty. The default log is deleted before and after each test, because some tests
// depend on its absence.
class LogView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default log lies in this process's own data folder.
    const std::string data = temp_path("data");
    ASSERT_TRUE(platform::create_folders(data));
    // Has to come before the first default_log_path() call, so that the path deleted here is the
    // one inside the test's folder.
    setenv("ProgramData", data.c_str(), 1);
    platform::delete_file(default_log_path());
  }
  void TearDown() override { platform::delete_file(default_log_path()); }
  // Posts a clear request with or without the header that marks the setup page. The User-Agent is
  // fixed because the log lines are compared with it.
  static httplib::Result clear(SetupServer& server, bool with_header) {
    httplib::Headers headers = {{"User-Agent", "Browser/1.0"}};
    if (with_header) headers.emplace("X-Setup", "1");
    return server.client().Post("/renderer/api/log/clear", headers, "",
                                "application/x-www-form-urlencoded");
  }
};

TEST_F(LogView, ShowsTheTailOfTheLogInUse) {
  LogToFile log;
  Config config;
  // The server must be given the file the log writer really uses; otherwise the view would show
  // another file than the one the request line goes to.
  config.logFile = log.path();
  SetupServer server(config);
  const auto res = server.client().Get("/renderer/api/log", {{"User-Agent", "Browser/1.0"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // The request's own line is in the file before the tail is read.
  EXPECT_NE(res->body.find("[INFO] [setup] Show log request received from 127.0.0.1 "
                           "(User-Agent: Browser/1.0)\n"),
            std::string::npos)
      << res->body;
  // Equal only while the log is shorter than the tail limit and nothing is logged between the
  // answer and this read.
  EXPECT_EQ(res->body, log.text());
}

TEST_F(LogView, WithoutAnyLogFile) {
  SetupServer server;
  const auto got = server.client().Get("/renderer/api/log");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "There is no log file (" + default_log_path() + ").");
  // Sent with the header, so the failure comes from the missing file. It is reported as ok:false
  // with status 200; 403 is kept for requests that do not come from the setup page.
  const auto cleared = clear(server, true);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
  EXPECT_EQ(cleared->body, R"({"ok":false,"message":"Could not clear the log file."})");
  EXPECT_FALSE(platform::path_exists(default_log_path()));  // not made by the attempt
}

TEST_F(LogView, ClearingTheLogInUse) {
  LogToFile log;
  Config config;
  config.logFile = log.path();
  SetupServer server(config);
  // A marker: it must survive the refused clear and be gone after the accepted one.
  log_line(LOG_INFO, "test", "an earlier line");

  // The refused request leaves two lines, the general one for the request and a warning, and the
  // earlier content stays.
  const auto refused = clear(server, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"ok":false,"message":"Refused: not from the setup page"})");
  EXPECT_TRUE(log.contains("an earlier line"));
  EXPECT_TRUE(log.contains(
      "[INFO] [setup] Clear log request received from 127.0.0.1 (User-Agent: Browser/1.0)"));
  EXPECT_TRUE(log.contains(
      "[WARN] [setup] log clear refused (not from the setup page) from 127.0.0.1"));

  const auto done = clear(server, true);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, R"({"ok":true})");
  const std::string after = log.text();
  EXPECT_EQ(after.find("an earlier line"), std::string::npos);
  // The clear is logged after the file is emptied, so its line comes first and even the line for
  // this very request is gone. ends_with leaves whatever stands before the level unchecked.
  const std::string first_line = after.substr(0, after.find('\n'));
  EXPECT_TRUE(first_line.ends_with("[INFO] [setup] log cleared from the setup page by "
                                   "127.0.0.1 (Orvel Dravik Network Renderer 0.6.7)"))
      << after;
}

TEST_F(LogView, ClearingTheLogOnNulFails) {
  LogToFile log;
  // The stream and logFile both name NUL, so the request concerns the log in use and not the
  // default one.
  platform::reopen_stream_append(stderr, "NUL");
  Config config;
  config.logFile = "NUL";
  SetupServer server(config);
  const auto res = clear(server, true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":false,"message":"Could not clear the log file."})");
}

TEST_F(LogView, ClearingTheDefaultLogWhenNoneIsInUse) {
  LogToFile log;  // the writer's own lines go elsewhere
  const std::string path = default_log_path();
  ASSERT_TRUE(platform::write_file_replace(path, "old lines\n", platform::ReplaceMode::kReplaceOnly));
  SetupServer server;  // logFile empty
  const auto res = clear(server, true);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true})");
  // The fallback text tells an emptied file from a deleted one: clearing must leave the file in
  // place with no bytes.
  EXPECT_EQ(platform::read_file(path).value_or("(missing)"), "");
  // The line goes to the writer's log, not into the file just emptied, and names the path because
  // that file is not the log in use.
  EXPECT_TRUE(log.contains("[INFO] [setup] log file " + path +
                           " cleared from the setup page by 127.0.0.1 (Orvel Dravik "
                           "Network Renderer 0.6.7)"));

  // The same request again with the file gone: it must fail and not create the file. Error 2 is
  // the system's "no such file" code.
  platform::delete_file(path);
  const auto missing = clear(server, true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, R"({"ok":false,"message":"Could not clear the log file."})");
  EXPECT_TRUE(log.contains("[WARN] [setup] log clear requested by 127.0.0.1 failed: " + path +
                           " could not be emptied (error 2)"));
}

TEST_F(LogView, ForgedLinesInTheBrowserNameStayOnOneLine) {
  LogToFile log;
  SetupServer server;
  // A header value cannot carry LF on the wire; the control character that can is cleaned.
  const auto res = server.client().Get("/renderer/api/log", {{"User-Agent", "a\x01" "b"}});
  ASSERT_TRUE(res);
  EXPECT_TRUE(log.contains("(User-Agent: a?b)")) << log.text();
}

}  // namespace
