// The server's log level gating of plug-in lines, the date put into them, and clearing.
#include "server/host/server_log.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"

namespace {

// Runs the logging functions against a real file and checks exactly what reaches it. SetUp points
// stderr, where the log is written, at a new file in append mode; take() returns what was written
// since the last clearing and empties the file again. The level and the on/off switch outlive a
// test, so each test sets them itself and TearDown puts level 1 back. Stderr is moved off the file
// before the file is deleted.
class ServerLog : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "server_log_" + std::to_string(platform::system_random_u32()) +
            ".log";
    ASSERT_TRUE(platform::reopen_stream_append(stderr, path_));
  }
  void TearDown() override {
    set_log_level(1, true);
    platform::reopen_stream_append(stderr, "/dev/tty");
    platform::delete_file(path_);
  }
  std::string take() {
    std::string text = platform::read_file(path_).value_or("");
    clear_log_file();
    return text;
  }
  std::string path_;
};

TEST_F(ServerLog, LevelQueries) {
  const struct { int level; bool info, debug; } rows[] = {
      {0, false, false}, {1, true, false}, {2, true, true}};
  for (const auto& row : rows) {
    set_log_level(row.level, true);
    EXPECT_EQ(log_info_on(), row.info) << row.level;
    EXPECT_EQ(log_debug_on(), row.debug) << row.level;
  }
  set_log_level(2, false);
  EXPECT_FALSE(logging_on());
}

TEST_F(ServerLog, PluginLinesByLevelToken) {
  // The level is the text between "] [" and the next "]". DEBUG needs level 2, while WARN and
  // ERROR pass even at 0. A line without one of the known tokens is treated like INFO: hidden at
  // 0, shown from 1 on.
  const struct {
    const char* line;
    bool at0, at1, at2;
  } rows[] = {
      {"[2026-01-02 10:00:00.000] [INFO] [scan] x", false, true, true},
      {"[2026-01-02 10:00:00.000] [DEBUG] [scan] x", false, false, true},
      {"[2026-01-02 10:00:00.000] [WARN] [scan] x", true, true, true},
      {"[2026-01-02 10:00:00.000] [ERROR] [scan] x", true, true, true},
      {"[2026-01-02 10:00:00.000] [debug] [scan] x", false, true, true},  // exact tokens only
      {"plain text from a plug-in", false, true, true},                  // no token
      {"[a] [WARN", false, true, true},  // "] [" without a closing "]": no token
      {"] [", false, true, true},
  };
  for (const auto& row : rows) {
    const bool want[3] = {row.at0, row.at1, row.at2};
    for (int level = 0; level < 3; ++level) {
      set_log_level(level, true);
      log_plugin_line(row.line);
      EXPECT_EQ(take(), want[level] ? std::string(row.line) + "\n" : "")
          << row.line << " at level " << level;
    }
  }
  // The switch wins over the level: with logging off even an ERROR line is dropped.
  set_log_level(2, false);
  log_plugin_line("[x] [ERROR] dropped when logging is off");
  EXPECT_EQ(take(), "");
}

TEST_F(ServerLog, BareTimeGetsTodaysDate) {
  set_log_level(1, true);
  const platform::LocalTime t = platform::local_time_now();
  char date[16];
  std::snprintf(date, sizeof date, "[%04d-%02d-%02d ", t.year, t.month, t.day);
  log_plugin_line("[12:34:56.789] [INFO] [plug] hello");
  const std::string text = take();
  // The date is read again by the writer; a test that straddles midnight may see the next day.
  EXPECT_EQ(text.substr(12), "12:34:56.789] [INFO] [plug] hello\n");
  EXPECT_EQ(text.substr(0, 12), date);

  const char* unchanged[] = {"[1:34:56.789] [INFO] one-digit hour",
                             "[12:34:56,789] [INFO] comma", "12:34:56.789 x"};
  for (const char* line : unchanged) {
    log_plugin_line(line);
    EXPECT_EQ(take(), std::string(line) + "\n");
  }
}

TEST_F(ServerLog, ClearLogFile) {
  set_log_level(1, true);
  log_line(LOG_INFO, "main", "before");
  ASSERT_TRUE(clear_log_file());
  EXPECT_EQ(platform::read_file(path_).value_or("?"), "");
  log_line(LOG_INFO, "main", "after");
  // The bracketed date and time take 25 characters, "[INFO]" and "[main]" 6 each; with a space
  // after each that is 26 + 7 + 7 = 40. The line thus starts at offset 0 of the emptied file.
  EXPECT_EQ(platform::read_file(path_).value_or("").find("after"), 40u);
  // No log file: standard error on the null device.
  ASSERT_TRUE(platform::reopen_stream_append(stderr, "NUL"));
  EXPECT_FALSE(clear_log_file());
}

}  // namespace
