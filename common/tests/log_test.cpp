// The log line format, the raw copy path and truncation, on a real file behind stderr.
#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"

namespace {

// Points stderr at a temp file of its own for each test, so that what the logger really wrote can
// be read back and compared byte by byte. A test writes through log_line or log_raw, then takes
// the whole file with contents() and checks text and offsets. The stream and the logging switch
// outlive a single test, so TearDown turns logging on again and sends stderr to the terminal.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "log_test_" + std::to_string(platform::system_random_u32()) +
            ".log";
    // The stream is opened for appending, so text left under the same name would shift each offset
    // the tests count.
    platform::delete_file(path_);
    ASSERT_TRUE(platform::reopen_stream_append(stderr, path_));
  }
  void TearDown() override {
    set_logging(true);
    platform::reopen_stream_append(stderr, "/dev/tty");
  }
  std::string contents() { return platform::read_file(path_).value_or(""); }
  std::string path_;
};

TEST_F(LogFile, LineFormat) {
  struct Case {
    int level;
    const char* text;
  } cases[] = {{LOG_DEBUG, "DEBUG"}, {LOG_INFO, "INFO"}, {LOG_WARN, "WARN"},
               {LOG_ERROR, "ERROR"}, {7, "ERROR"},       {-1, "ERROR"}};
  // The message holds %s and %d with no arguments behind them: it must come out as it is, never be
  // used as a format. Levels outside the known ones, here 7 and -1, are written as ERROR.
  for (const Case& c : cases) log_line(c.level, "main", "hello 100%s %d");
  const std::string text = contents();
  size_t start = 0;
  for (const Case& c : cases) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string one = text.substr(start, end - start);
    // "[YYYY-MM-DD HH:MM:SS.mmm] " then the level, the category and the message as given.
    ASSERT_GE(one.size(), 26u) << one;
    // The stamp is 26 bytes: bracket 1, date 10, space 1, time with milliseconds 12, bracket 1,
    // space 1.
    const std::string stamp = one.substr(0, 26);
    for (size_t i = 0; i < stamp.size(); ++i) {
      // A '0' in the pattern stands for any digit; other characters must match exactly.
      const char want = "[0000-00-00 00:00:00.000] "[i];
      if (want == '0') {
        EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << one;
      } else {
        EXPECT_EQ(stamp[i], want) << one;
      }
    }
    EXPECT_EQ(one.substr(26), "[" + std::string(c.text) + "] [main] hello 100%s %d");
    start = end + 1;
  }
  // After the last line, start is one past its newline, so equality means nothing follows the six
  // lines.
  EXPECT_EQ(start, text.size());
}

TEST_F(LogFile, RawLinesOnlyWhenLoggingIsOn) {
  EXPECT_TRUE(logging_on());
  log_raw("[2026-01-01 00:00:00.000] engine_main:12 started");
  set_logging(false);
  log_raw("dropped");
  // The switch stops only log_raw; log_line still writes while logging is off.
  log_line(LOG_INFO, "main", "direct");
  const std::string text = contents();
  EXPECT_EQ(text.rfind("[2026-01-01 00:00:00.000] engine_main:12 started\n", 0), 0u);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("[INFO] [main] direct\n"), std::string::npos);
}

TEST_F(LogFile, ControlCharactersNeverForgeALine) {
  log_line(LOG_WARN, "d\nidl", "no metadata for http://h/a.flac\r\n[2026-01-01 00:00:00.000] "
                               "[ERROR] [x] forged\x1b[31m\tend");
  log_raw("[2026-01-01 00:00:00.000] engine:1 text\n[2026-01-01 00:00:00.000] forged\x7f");
  const std::string text = contents();
  const size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.substr(26, first - 26),
            "[WARN] [d?idl] no metadata for http://h/a.flac??[2026-01-01 00:00:00.000] "
            "[ERROR] [x] forged?[31m\tend");
  EXPECT_EQ(text.substr(first + 1),
            "[2026-01-01 00:00:00.000] engine:1 text?[2026-01-01 00:00:00.000] forged?\n");
}

// A message past the cap (a whole request body) is cut at a character boundary, and says
// how much was left out; one at the cap is written whole.
TEST_F(LogFile, OneLineCarriesAtMostTheCap) {
  const std::string whole(kLogLineMaxBytes, 'a');
  // An e with acute accent across the cap: its two bytes go together.
  const std::string across = std::string(kLogLineMaxBytes - 1, 'b') + "\xC3\xA9" + std::string(50 << 20, 'c');
  log_line(LOG_WARN, "http", whole);
  // The two-byte character starts at the last byte under the cap, so it is left out whole. The
  // count is then 52428800 + 2 = 52428802 bytes.
  log_line(LOG_DEBUG, "http", across);
  log_raw(std::string(kLogLineMaxBytes + 10, 'r'));
  const std::string text = contents();
  const size_t first = text.find('\n');
  const size_t second = text.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.substr(first - 6, 7), "aaaaaa\n");
  // The newline's offset is stamp 26 + tag 14 + the cap, which leaves no room for a "more bytes"
  // note.
  EXPECT_EQ(first, 26 + std::string("[WARN] [http] ").size() + kLogLineMaxBytes);
  const std::string cut = text.substr(first + 1, second - first - 1);
  EXPECT_TRUE(cut.ends_with("b [... " + std::to_string((50 << 20) + 2) + " more bytes]")) << cut.substr(cut.size() - 60);
  EXPECT_EQ(text.substr(second + 1), std::string(kLogLineMaxBytes, 'r') + " [... 10 more bytes]\n");
}

TEST_F(LogFile, ClearLogTruncatesAndWritingRestartsAtZero) {
  log_line(LOG_INFO, "main", "first line that will be cleared");
  ASSERT_TRUE(clear_log());
  EXPECT_EQ(contents(), "");
  log_line(LOG_WARN, "config", "after");
  const std::string text = contents();
  // A write at the old offset would leave zero bytes before the bracket.
  EXPECT_EQ(text[0], '[');
  EXPECT_NE(text.find("[WARN] [config] after\n"), std::string::npos);
  EXPECT_EQ(text.find("cleared"), std::string::npos);
}

}  // namespace
