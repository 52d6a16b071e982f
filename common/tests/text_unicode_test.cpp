// UTF-8/UTF-16 conversion with U+FFFD, our lower-case table and natural order.
#include "common/text_unicode.h"

#include <gtest/gtest.h>

namespace {

// One U+FFFD stands for the longest run that could still have begun a valid character. "\xE2\x82"
// is such a run and gives one; in "\xE0\x80\xAF" the 0x80 may not follow 0xE0, so each of the
// three bytes gives its own.
TEST(Utf8ToWide, ReplacesEachMaximalInvalidSubsequence) {
  const struct {
    const char* name;
    std::string in;
    std::u16string out;
  } rows[] = {
      {"ascii", "abc", u"abc"},
      {"two-byte", "caf\xC3\xA9", u"caf\u00E9"},
      {"four-byte becomes a pair", "\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
      {"lone lead byte at the end", "a\xC3", u"a\uFFFD"},
      {"truncated three-byte", "\xE2\x82x", u"\uFFFDx"},
      {"stray continuation", "\x80\x80", u"\uFFFD\uFFFD"},
      {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead byte", "\xFF" "a", u"\uFFFD" "a"},
      {"NUL passes", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& r : rows) EXPECT_EQ(utf8_to_wide(r.in), r.out) << r.name;
}

TEST(WideToUtf8, PairsAndLoneSurrogates) {
  EXPECT_EQ(wide_to_utf8(u"caf\u00E9"), "caf\xC3\xA9");
  EXPECT_EQ(wide_to_utf8(u"\U0001F3B5"), "\xF0\x9F\x8E\xB5");
  EXPECT_EQ(wide_to_utf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(wide_to_utf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(wide_to_utf8(utf8_to_wide("\xE4\xB8\xAD\xE6\x96\x87")), "\xE4\xB8\xAD\xE6\x96\x87");
}

// A name that is not UTF-8 keeps its bytes through UTF-16 and shows U+FFFD as text.
TEST(PathToWide, KeepsEveryByteAndShowsInvalidOnesAsReplacement) {
  const struct {
    std::string bytes, shown;
  } rows[] = {
      {"/m/Caf\xE9.flac", "/m/Caf\xEF\xBF\xBD.flac"},
      {"/m/caf\xC3\xA9.flac", "/m/caf\xC3\xA9.flac"},
      {"\xF0\x9F\x8E\xB5 \xC3", "\xF0\x9F\x8E\xB5 \xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate is three bytes
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // a real U+FFFD stays one
      {"\xC0\xAF\x80\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    // The same wide string is read in two ways: wide_to_path must give back the exact bytes, while
    // wide_to_utf8 must give clean text. So 0xE9 in "Caf\xE9" returns as that byte in a path but
    // shows as U+FFFD.
    EXPECT_EQ(wide_to_path(path_to_wide(r.bytes)), r.bytes);
    EXPECT_EQ(wide_to_utf8(path_to_wide(r.bytes)), r.shown);
  }
  EXPECT_NE(path_to_wide("Caf\xE9"), path_to_wide("Caf\xEF\xBF\xBD"));  // two files, two paths
  // For valid UTF-8 both conversions yield the same units, so such paths can be compared with
  // ordinary wide text.
  EXPECT_EQ(path_to_wide("caf\xC3\xA9"), utf8_to_wide("caf\xC3\xA9"));
  EXPECT_EQ(wide_to_path(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");  // stands for no byte
}

// A cut sequence is mended as one unit: "\xE2\x82" gives a single U+FFFD. A U+FFFD already in the
// text is valid and stays.
TEST(Utf8Repaired, KeepsValidTextAndMendsTheRest) {
  EXPECT_EQ(utf8_repaired("caf\xC3\xA9 \xEF\xBF\xBD"), "caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(utf8_repaired("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_repaired("Beyonc\xE9"), "Beyonc\xEF\xBF\xBD");
  EXPECT_EQ(utf8_repaired("\xE2\x82"), "\xEF\xBF\xBD");
}

// Each byte is taken as the code point of the same number, so 0xE9 becomes C3 A9. The explicit
// lengths, 3 in and 4 out, show that a NUL passes through.
TEST(Latin1ToUtf8, HighBytesBecomeTwoBytes) {
  EXPECT_EQ(latin1_to_utf8("Beyonc\xE9"), "Beyonc\xC3\xA9");
  EXPECT_EQ(latin1_to_utf8(std::string("\xFF\0a", 3)), std::string("\xC3\xBF\0a", 4));
}

TEST(WideDecimal, Digits) {
  EXPECT_EQ(wide_decimal(0), u"0");
  EXPECT_EQ(wide_decimal(42), u"42");
  EXPECT_EQ(wide_decimal(18446744073709551615ull), u"18446744073709551615");
}

// One unit maps to one unit, so lengths never change in these rows. U+0130 becomes a plain 'i',
// and a surrogate, a sign such as U+00D7 or a letter already in lower case comes back as it was.
TEST(LowerUnit, SimpleMappingOfTheBmp) {
  const struct {
    char16_t in, out;
  } rows[] = {
      {u'A', u'a'},       {u'z', u'z'},       {u'0', u'0'},       {0x00C4, 0x00E4},  // Ä
      {0x00DF, 0x00DF},   {0x0178, 0x00FF},   {0x0100, 0x0101},   {0x0101, 0x0101},  // Ÿ, Ā
      {0x0130, u'i'},     {0x03A3, 0x03C3},   {0x0414, 0x0434},   {0x0400, 0x0450},  // İ, Σ, Д, Ѐ
      {0x1E9E, 0x00DF},   {0x2160, 0x2170},   {0xFF21, 0xFF41},   {0x10A0, 0x2D00},  // ẞ, Ⅰ, Ａ
      {0xD801, 0xD801},   {0x212A, u'k'},     {0x00D7, 0x00D7},                      // ×
  };
  for (const auto& r : rows)
    EXPECT_EQ(int(lower_unit(r.in)), int(r.out)) << std::hex << int(r.in);
  EXPECT_EQ(lower_wide(u"\u00C4RZTE Mix"), u"\u00E4rzte mix");
  EXPECT_EQ(lower_text("\xC3\x84RZTE"), "\xC3\xA4rzte");
}

// Digit runs compare by value, so 9 sorts before 10 and "01" equals "1". The last row has 20 and
// 21 digits, more than 64 bits hold, so the comparison cannot go through a uint64_t.
TEST(NaturalCompare, DigitsByValueCaseIgnored) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } rows[] = {
      {"Track 2", "track 10", -1}, {"track 10", "Track 2", 1}, {"Album", "ALBUM", 0},
      {"01", "1", 0},              {"abc", "abd", -1},         {"x", "x1", -1},
      {"x9y", "x10a", -1},         {"\xC3\x84rzte", "\xC3\xA4RZTE", 0},
      {"", "", 0},                 {"a", "", 1},               {"99999999999999999999", "100000000000000000000", -1},
  };
  // Only the sign of the result is promised, so any negative or positive number is accepted.
  const auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  for (const auto& r : rows) EXPECT_EQ(sign(natural_compare(std::string_view(r.a), std::string_view(r.b))), r.sign) << r.a << " / " << r.b;
}

}  // namespace

// Decimal digits of other scripts count, such as U+0663, but other number characters do not:
// superscript U+00B2, the fraction U+00BD and the Roman numeral U+2160 are refused. Surrogates are
// refused too, since a single unit is judged without its partner.
TEST(AlnumUnit, LettersAndDecimalDigitsOnly) {
  for (const char16_t c : {u'a', u'Z', u'0', u'9', u'\u00e9', u'\u00aa', u'\u0416', u'\u05d0', u'\u0663', u'\u4e2d', u'\uff21'})
    EXPECT_TRUE(is_alnum_unit(c)) << static_cast<int>(c);
  for (const char16_t c : {u' ', u'-', u'_', u'/', u'\u00a0', u'\u00b2', u'\u00bd', u'\u2160', u'\u0301', u'\ufffd', char16_t{0xD800}, char16_t{0xDFFF}})
    EXPECT_FALSE(is_alnum_unit(c)) << static_cast<int>(c);
}
