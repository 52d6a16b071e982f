// format_text bounds, the "file:" address rules, and the ASCII, number, UTF-8 and log
// text helpers.
#include "common/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

// The limit is 4 in an 8-byte buffer, so whatever lies past the limit can be inspected. A text of
// exactly 4 characters is returned as 4 but stored without a terminator; one more character gives
// -1, with the first 4 still stored.
TEST(FormatText, BoundsAndReturnValues) {
  struct Case {
    const char* text;
    int expected;
    bool terminated;
  } cases[] = {
      {"abc", 3, true},
      {"abcd", 4, false},
      {"abcde", -1, false},
      {"", 0, true},
  };
  for (const Case& c : cases) {
    char buf[8];
    // The filler makes a missing terminator visible: after "abcd" the byte buf[4] must still be
    // 'X'.
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(format_text(buf, 4, "%s", c.text), c.expected) << c.text;
    // Even the row that returns -1 has its prefix checked: "abcde" stores 4 characters, "abcd".
    const size_t stored = std::min<size_t>(std::strlen(c.text), 4);
    EXPECT_EQ(std::string(buf, stored), std::string(c.text).substr(0, stored));
    EXPECT_EQ(buf[stored] == '\0', c.terminated) << c.text;
  }
}

// Only the format string is interpreted. The text of 5 characters is below the limit of 31, so it
// is terminated and can be compared as a C string.
TEST(FormatText, PercentInArgumentIsLiteral) {
  char buf[32];
  EXPECT_EQ(format_text(buf, sizeof buf - 1, "%s", "100%s"), 5);
  EXPECT_STREQ(buf, "100%s");
}

// An empty optional means the address is refused. Broken escapes are not refused: "%zz" and a "%4"
// cut off by the end stay in the path as written.
TEST(FileUrl, Conversions) {
  using namespace std::string_view_literals;
  struct Case {
    // A string_view with the sv suffix carries the length, so a row can hold a NUL in the middle;
    // a plain literal would end there.
    std::string_view url;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/a%20b.flac", "/home/a b.flac"},
      {"file:///Music/a%20b.flac?x#y", "/Music/a b.flac"},
      {"file://localhost/x", "/x"},
      {"FILE://LOCALHOST/x", "/x"},
      {"file:/x.wav", "/x.wav"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///a%zz", "/a%zz"},
      {"file:///a%4", "/a%4"},
      {"file:///caf%C3%A9.flac", "/caf\xC3\xA9.flac"},
      {"file:///a%00b", std::nullopt},
      {"file:///a\0b.flac"sv, std::nullopt},  // a raw NUL as well
      {"file:///a?\0"sv, "/a"},              // after the path it is not read
      {"file:///Caf%E9.flac", "/Caf\xE9.flac"},  // a Latin-1 name: a path is bytes
      {"file:///a%FFb", "/a\xFF" "b"},
      {"file:///a%C0%AFb", "/a\xC0\xAF" "b"},  // an overlong "/" is two bytes of a name
      {"file:///back%5Cslash.flac", "/back\\slash.flac"},
      {"file://nas/share/x.dsf", std::nullopt},  // remote host
      {"file:x", std::nullopt},
      {"file:", std::nullopt},
      {"http://host/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(file_url_to_path(c.url), c.path) << c.url;
}

// What the media server writes, the renderer reads back byte for byte, whatever the name holds.
TEST(FileUrl, PathToFileUrlRoundTrips) {
  EXPECT_EQ(path_to_file_url("/home/a/My Album/01 Song.flac"), "file:///home/a/My%20Album/01%20Song.flac");
  EXPECT_EQ(path_to_file_url("/m/back\\slash.flac"), "file:///m/back%5Cslash.flac");
  EXPECT_EQ(path_to_file_url("/m/Caf\xE9.flac"), "file:///m/Caf%E9.flac");
  EXPECT_EQ(path_to_file_url("/m/caf\xC3\xA9 #1?.flac"), "file:///m/caf%C3%A9%20%231%3F.flac");
  // A path without a leading slash gets one, so "x" would come back as "/x". The round trip holds
  // for absolute paths.
  EXPECT_EQ(path_to_file_url("x"), "file:///x");
  // The name holds each byte from 1 to 255, among them '%', '?' and '#', which the reader would
  // otherwise take as syntax. Zero is left out because the reader refuses "%00".
  std::string every = "/";
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  EXPECT_EQ(file_url_to_path(path_to_file_url(every)), every);
}

TEST(FileUrl, IsFileUrl) {
  // Only the scheme is looked at, in either case. "File:abc" passes here although file_url_to_path
  // gives no path for it, since no slash follows.
  EXPECT_TRUE(is_file_url("File:abc"));
  EXPECT_FALSE(is_file_url("fil"));
  EXPECT_FALSE(is_file_url("http://x"));
}

TEST(AsciiText, LowerAndWordCharacters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: Audio/FLAC"), "content-type: audio/flac");
  EXPECT_EQ(ascii_lower("\xC3\x89t\xC3\xA9 [Z]@`"), "\xC3\x89t\xC3\xA9 [z]@`");  // bytes >= 0x80 stay
  // All 256 byte values are tried, because where char is signed the upper half is negative and a
  // careless range test or table lookup would go wrong. The expected class is worked out from the
  // int, not the char.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    EXPECT_EQ(is_ascii_alnum(ch), letter || digit) << c;
    EXPECT_EQ(is_word_char(ch), letter || digit || c == '_') << c;
  }
}

// On failure neither output may change: for "  " the position stays 0 although blanks were skipped
// on the way. Numbers too large for int64_t count as success and stick at the nearest limit, with
// all their digits consumed.
TEST(Decimal, ReadDecimalAsStrtoll) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
    size_t end;  // where reading stopped
  } cases[] = {
      {"42", true, 42, 2},
      {" \t\n\v\f\r-17:", true, -17, 9},
      {"+7x", true, 7, 2},
      {"9223372036854775807", true, INT64_MAX, 19},
      {"9223372036854775808", true, INT64_MAX, 19},       // saturates
      {"-9223372036854775808", true, INT64_MIN, 20},
      {"-99999999999999999999999", true, INT64_MIN, 24},
      {"", false, 0, 0},
      {"  ", false, 0, 0},
      {"-", false, 0, 0},
      {"+-1", false, 0, 0},
      {"x1", false, 0, 0},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    int64_t value = 0;
    EXPECT_EQ(read_decimal(c.text, &pos, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(pos, c.end) << c.text;
  }
}

// Unlike read_decimal, this takes no blanks and no sign, so " 5" and "+5" fail at once. A start at
// the end of the text also fails and leaves the position where it was.
TEST(Decimal, ReadDigitsTakesDigitsAlone) {
  struct Case {
    std::string_view text;
    size_t start;
    bool ok;
    uint64_t value;
    size_t end;
  } cases[] = {
      {"12:34", 3, true, 34, 5},
      {"0007", 0, true, 7, 4},
      {"18446744073709551615", 0, true, UINT64_MAX, 20},
      {"99999999999999999999999", 0, true, UINT64_MAX, 23},  // saturates
      {" 5", 0, false, 0, 0},
      {"+5", 0, false, 0, 0},
      {"5", 1, false, 0, 1},  // at the end
  };
  for (const Case& c : cases) {
    size_t pos = c.start;
    uint64_t value = 0;
    EXPECT_EQ(read_digits(c.text, &pos, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(pos, c.end) << c.text;
  }
}

// There is no success flag, so "abc" and "" give 0 just as a real zero would. "-99999999999" fits
// int64_t but not int, and is clamped to INT_MIN.
TEST(Decimal, LeadingDecimalAsAtoi) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"200 OK", 200}, {"  42", 42},  {"-5x", -5},        {"+7", 7},
               {"", 0},         {"abc", 0},    {"-99999999999", INT_MIN},
               {"2147483647", INT_MAX}, {"2147483648", INT_MAX}};
  for (const Case& c : cases) EXPECT_EQ(leading_decimal(c.text), c.value) << c.text;
}

TEST(Utf8, SequenceLengthsAndValidation) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    size_t length;  // of the sequence at 0
  } cases[] = {
      {"a", 1},
      {"\0"sv, 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x8E\xB5", 4},
      {"\xF4\x8F\xBF\xBF", 4},   // U+10FFFF
      {"\xC0\xAF", 0},             // overlong "/"
      {"\xE0\x9F\xBF", 0},         // overlong
      {"\xF0\x8F\xBF\xBF", 0},     // overlong
      {"\xED\xA0\x80", 0},         // surrogate
      {"\xF4\x90\x80\x80", 0},     // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\x80", 0},                 // a lone continuation byte
      {"\xC3", 0},                 // cut short
      {"\xE2\x82", 0},
      {"\xE2\x82(", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length) << testing::PrintToString(c.text);
    // The neighbours test that a cut sequence does not swallow what follows: after "\xC3" comes
    // 'y', which is no continuation byte, so the whole text is invalid. Building from the
    // string_view keeps the NUL row intact.
    EXPECT_EQ(is_valid_utf8(std::string("x") + std::string(c.text) + "y"), c.length != 0)
        << testing::PrintToString(c.text);
  }
  EXPECT_TRUE(is_valid_utf8(""));
}

// The two helpers differ on TAB: has_control_character reports it, replace_control_characters
// keeps it. A true answer therefore does not mean that cleaning will change the text, as the first
// row shows.
TEST(LogText, ControlCharactersButTabBecomeQuestionMarks) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text, cleaned;
    bool has_control;  // TAB counts
  } cases[] = {
      {"a\tb", "a\tb", true},
      {"uri\r\n[2026-01-01 00:00:00.000] [INFO] forged", "uri??[2026-01-01 00:00:00.000] [INFO] forged",
       true},
      {"\x1b[31mred\x1b[0m", "?[31mred?[0m", true},
      {"\x01\x1f\x7f\0 ~"sv, "???? ~", true},
      {"caf\xC3\xA9 \x80\xFF", "caf\xC3\xA9 \x80\xFF", false},  // bytes >= 0x80 stay
      {"", "", false},
  };
  for (const Case& c : cases) {
    std::string text(c.text);
    EXPECT_EQ(has_control_character(text), c.has_control) << testing::PrintToString(c.text);
    // The size is passed because the text may hold a NUL, which must become '?' like the other
    // control characters instead of ending the work.
    replace_control_characters(text.data(), text.size());
    EXPECT_EQ(text, c.cleaned);
  }
}
