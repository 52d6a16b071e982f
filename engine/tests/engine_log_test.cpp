// Engine log line formatting and the shared engine helpers.
#include "engine/engine_log.h"

#include <gtest/gtest.h>

#include <cstring>
// GCC 12 warns falsely inside <regex> when built with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"

namespace {

// Checks how the engine builds and writes log lines, and the small helpers for ticks, text search
// and copying. Formatting is tested on a local buffer first; one test then sends messages through
// the real writer by pointing the process's stderr at a temporary file. Two rules run through the
// log tests: a message takes exactly one line, and its text cannot start another.
TEST(EngineLogTest, LongLinesAreCutTo2046AndALineBreak) {
  const struct {
    size_t text_length;
    // Counts the line break but not the terminating null. A text of 2046 still fits whole with its
    // break, 2047 in all; from 2047 on, the text loses its tail so that the break survives.
    size_t want_length;
  } cases[] = {{10, 11}, {2045, 2046}, {2046, 2047}, {2047, 2047}, {3000, 2047}};
  for (const auto& c : cases) {
    char line[kEngineLogLineBytes];
    const std::string text(c.text_length, 'a');
    const size_t n = engine_log_format(line, "%s\n", text.c_str());
    EXPECT_EQ(n, c.want_length) << c.text_length;
    EXPECT_EQ(std::strlen(line), n);
    EXPECT_EQ(line[n - 1], '\n') << c.text_length;
  }
}

// Text from outside, such as an address, could otherwise fake a log entry or send escape sequences
// to a terminal. A tab is kept, a break that ends the line is kept, and none is added where the
// message has none.
TEST(EngineLogTest, ControlCharactersBecomeQuestionMarksButTheLineEndStays) {
  const struct {
    const char* format;
    const char* text;
    const char* want;
  } cases[] = {
      {"open failed: %s\n", "http://h/a\r\n[2026-01-01 00:00:00.000] forged\x1b[2J",
       "open failed: http://h/a??[2026-01-01 00:00:00.000] forged?[2J\n"},
      {"type %s\n", "audio/flac\t\x7f\x01", "type audio/flac\t??\n"},
      {"%s", "no line end\n\n", "no line end?\n"},
      {"%s", "a\nb", "a?b"},
      {"%s\n", "", "\n"},
  };
  for (const auto& c : cases) {
    char line[kEngineLogLineBytes];
    const size_t n = engine_log_format(line, c.format, c.text);
    EXPECT_EQ(std::string(line, n), c.want) << c.want;
  }
  // A line cut at its limit keeps exactly one line break, at its end.
  char line[kEngineLogLineBytes];
  // The cut at 2046 characters falls inside the run of breaks: 2040 letters and six breaks remain,
  // the six become question marks, and the final break follows.
  const std::string text = std::string(2040, 'a') + "\n\n\n\n\n\n\n\n\n\n";
  const size_t n = engine_log_format(line, "%s\n", text.c_str());
  EXPECT_EQ(std::string(line, n), std::string(2040, 'a') + "??????\n");
}

TEST(EngineLogTest, TheWriterPutsOneLinePerMessage) {
  // The random number keeps test runs that share the temporary directory from writing to the same
  // file.
  const std::string path = ::testing::TempDir() + "engine_log_test_" +
                           std::to_string(platform::system_random_u32()) + ".log";
  ASSERT_TRUE(platform::reopen_stream_append(stderr, path));
  engine_log("%s controller: could not open %s\n", "[2026-01-01 00:00:00.000]",
             "http://h/x.flac\n[2026-01-01 00:00:00.000] forged\x1b[0m");
  engine_log_text("open_stream", 7, "content-type \"audio/\r\x1b[31mflac\"");
  // Takes stderr off the file before it is read and deleted.
  platform::reopen_stream_append(stderr, "/dev/tty");
  const std::string text = platform::read_file(path).value_or("");
  platform::delete_file(path);
  const size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.substr(0, first),
            "[2026-01-01 00:00:00.000] controller: could not open "
            "http://h/x.flac?[2026-01-01 00:00:00.000] forged?[0m");
  EXPECT_EQ(text.find('\n', first + 1), text.size() - 1);  // two lines in all
  EXPECT_NE(text.find(" open_stream:7 content-type \"audio/??[31mflac\"\n", first), std::string::npos)
      << text;
}

TEST(EngineLogTest, TimeStampForm) {
  const std::string stamp = log_timestamp();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\])"))) << stamp;
}

TEST(EngineLogTest, VerbosityOfLogLevel) {
  // The result is the level plus one, held between 1 and 4.
  const int cases[][2] = {{-1, 1}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {9, 4}};
  for (const auto& c : cases) EXPECT_EQ(engine_verbosity_of(c[0]), c[1]) << c[0];
}

TEST(EngineLogTest, TickDifferencesAreNeverNegative) {
  EXPECT_EQ(tick_elapsed(1000, 400), 600u);
  // The 32-bit difference wraps to 4294966696, which is -600 when read as signed, and so counts as
  // 0.
  EXPECT_EQ(tick_elapsed(400, 1000), 0u);
  EXPECT_EQ(tick_elapsed(5, 0xFFFFFFF0u), 21u);  // across the wrap of the 32-bit tick
}

TEST(EngineLogTest, FindNocase) {
  const char* text = "Sample Rate: 44100";
  EXPECT_EQ(find_nocase(text, "rate"), text + 7);
  EXPECT_EQ(find_nocase(text, ""), text);
  EXPECT_EQ(find_nocase(text, "bits"), nullptr);
  EXPECT_EQ(find_nocase(nullptr, "x"), nullptr);
  EXPECT_EQ(find_nocase(text, nullptr), nullptr);
  EXPECT_EQ(find_nocase("ab", "abc"), nullptr);
}

TEST(EngineLogTest, StreamCopyCopiesEveryByte) {
  std::vector<unsigned char> src(5000);
  // The pattern repeats after 256 bytes, so a block copied from a slightly wrong place does not
  // compare equal.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 3);
  // The alignment makes each offset below the true distance from a 16-byte boundary. The longest
  // case ends at 5 + 4999 = 5004, which leaves room for the guard byte.
  alignas(16) unsigned char dst[5100];
  const struct {
    size_t offset;  // from a 16-byte boundary
    size_t n;
  } cases[] = {{0, 63}, {0, 64}, {0, 65}, {3, 66}, {3, 67}, {5, 4999}, {15, 128}, {0, 0}};
  for (const auto& c : cases) {
    // Filled anew for each case, so the bytes next to the copied range show any write outside it.
    // With length 0 the first byte itself must stay untouched.
    std::memset(dst, 0xEE, sizeof dst);
    stream_copy(dst + c.offset, src.data(), c.n);
    EXPECT_EQ(std::memcmp(dst + c.offset, src.data(), c.n), 0) << c.offset << "/" << c.n;
    EXPECT_EQ(dst[c.offset + c.n], 0xEE) << "wrote past the end " << c.n;
    if (c.offset) {
      EXPECT_EQ(dst[c.offset - 1], 0xEE) << "wrote before the start";
    }
  }
}

}  // namespace
