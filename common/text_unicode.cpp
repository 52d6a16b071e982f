// Unicode text helpers (see text_unicode.h).
#include "common/text_unicode.h"

#include <algorithm>
#include <iterator>

namespace {

// Converts text between UTF-8 and UTF-16, repairs it, lower-cases it and puts names in natural
// order. Bytes enter through decode_utf8 one character at a time and leave through append_utf8,
// with U+FFFD standing in for input that is not valid. lower_unit looks a single unit up in a
// constant sorted table; lower_wide, lower_text and natural_compare are built on it. The functions
// that take UTF-8 for lower-casing or comparing convert to UTF-16 first and then run the wide
// version. Nothing is kept between calls.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at s[i]. Returns the bytes it takes; *cp = the character, or
// U+FFFD for the maximal invalid subsequence starting there (at least one byte).
size_t decode_utf8(std::string_view s, size_t i, char32_t* cp) {
  // The caller guarantees i < s.size(). The cast matters where char is signed: bytes from 0x80 up
  // would be negative and fail the range tests below.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t extra;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could start only overlong forms, and F5 to FF only values above U+10FFFF, so they
  // end in the last branch together with stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    v = c & 0x0F;
    // E0 followed by 80..9F would spell a value below U+0800, which fits in two bytes; narrowing
    // the second byte's range is enough to refuse it, with no check of the finished value.
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *cp = kReplacement;
    return 1;
  }
  for (size_t k = 1; k <= extra; ++k) {
    // The size test comes first, so a sequence cut off by the end of the text is refused without
    // reading past it.
    const bool ok = i + k < s.size() && byte(i + k) >= (k == 1 ? lo : 0x80) &&
                    byte(i + k) <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      *cp = kReplacement;
      // Counts the bytes accepted so far and leaves the offending one for the next call: in E2 82
      // 41 the third byte fails at k = 2, so the pair becomes one U+FFFD and 41 is then read as
      // "A".
      return k;
    }
    v = (v << 6) | (byte(i + k) & 0x3F);
  }
  *cp = v;
  return extra + 1;
}

// Expects a code point up to U+10FFFF that is no surrogate; callers replace lone surrogates
// beforehand. The lead byte takes the top bits and each later byte six more: U+20AC gives E2 82
// AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Runs of the simple lower-case mapping over the BMP: units first..last (every unit, or
// every second one from first) map to unit + delta. Made from the Unicode character
// database; sorted by first.
struct LowerRun {
  char16_t first, last;
  // Needs more than 16 bits: U+A78D moves by -42280 to U+0265.
  int32_t delta;
  // 2 is for blocks where upper and lower case alternate: in 0x0100..0x012E the even units are
  // capitals and the odd ones are already lower case.
  uint8_t stride;
};
// lower_unit searches this by bisection, so a new run must keep the order of first and must not
// overlap its neighbours. No run touches the surrogates, so pairs survive lower-casing.
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 0x005A, 32, 1}, {0x00C0, 0x00D6, 32, 1}, {0x00D8, 0x00DE, 32, 1},
    {0x0100, 0x012E, 1, 2}, {0x0130, 0x0130, -199, 1}, {0x0132, 0x0136, 1, 2},
    {0x0139, 0x0147, 1, 2}, {0x014A, 0x0176, 1, 2}, {0x0178, 0x0178, -121, 1},
    {0x0179, 0x017D, 1, 2}, {0x0181, 0x0181, 210, 1}, {0x0182, 0x0184, 1, 2},
    {0x0186, 0x0186, 206, 1}, {0x0187, 0x0187, 1, 1}, {0x0189, 0x018A, 205, 1},
    {0x018B, 0x018B, 1, 1}, {0x018E, 0x018E, 79, 1}, {0x018F, 0x018F, 202, 1},
    {0x0190, 0x0190, 203, 1}, {0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 205, 1},
    {0x0194, 0x0194, 207, 1}, {0x0196, 0x0196, 211, 1}, {0x0197, 0x0197, 209, 1},
    {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 211, 1}, {0x019D, 0x019D, 213, 1},
    {0x019F, 0x019F, 214, 1}, {0x01A0, 0x01A4, 1, 2}, {0x01A6, 0x01A6, 218, 1},
    {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 218, 1}, {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 218, 1}, {0x01AF, 0x01AF, 1, 1}, {0x01B1, 0x01B2, 217, 1},
    {0x01B3, 0x01B5, 1, 2}, {0x01B7, 0x01B7, 219, 1}, {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1}, {0x01C4, 0x01C4, 2, 1}, {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 2, 1}, {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 2, 1},
    {0x01CB, 0x01DB, 1, 2}, {0x01DE, 0x01EE, 1, 2}, {0x01F1, 0x01F1, 2, 1},
    {0x01F2, 0x01F4, 1, 2}, {0x01F6, 0x01F6, -97, 1}, {0x01F7, 0x01F7, -56, 1},
    {0x01F8, 0x021E, 1, 2}, {0x0220, 0x0220, -130, 1}, {0x0222, 0x0232, 1, 2},
    {0x023A, 0x023A, 10795, 1}, {0x023B, 0x023B, 1, 1}, {0x023D, 0x023D, -163, 1},
    {0x023E, 0x023E, 10792, 1}, {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, -195, 1},
    {0x0244, 0x0244, 69, 1}, {0x0245, 0x0245, 71, 1}, {0x0246, 0x024E, 1, 2},
    {0x0370, 0x0372, 1, 2}, {0x0376, 0x0376, 1, 1}, {0x037F, 0x037F, 116, 1},
    {0x0386, 0x0386, 38, 1}, {0x0388, 0x038A, 37, 1}, {0x038C, 0x038C, 64, 1},
    {0x038E, 0x038F, 63, 1}, {0x0391, 0x03A1, 32, 1}, {0x03A3, 0x03AB, 32, 1},
    {0x03CF, 0x03CF, 8, 1}, {0x03D8, 0x03EE, 1, 2}, {0x03F4, 0x03F4, -60, 1},
    {0x03F7, 0x03F7, 1, 1}, {0x03F9, 0x03F9, -7, 1}, {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, -130, 1}, {0x0400, 0x040F, 80, 1}, {0x0410, 0x042F, 32, 1},
    {0x0460, 0x0480, 1, 2}, {0x048A, 0x04BE, 1, 2}, {0x04C0, 0x04C0, 15, 1},
    {0x04C1, 0x04CD, 1, 2}, {0x04D0, 0x052E, 1, 2}, {0x0531, 0x0556, 48, 1},
    {0x10A0, 0x10C5, 7264, 1}, {0x10C7, 0x10C7, 7264, 1}, {0x10CD, 0x10CD, 7264, 1},
    {0x13A0, 0x13EF, 38864, 1}, {0x13F0, 0x13F5, 8, 1}, {0x1C90, 0x1CBA, -3008, 1},
    {0x1CBD, 0x1CBF, -3008, 1}, {0x1E00, 0x1E94, 1, 2}, {0x1E9E, 0x1E9E, -7615, 1},
    {0x1EA0, 0x1EFE, 1, 2}, {0x1F08, 0x1F0F, -8, 1}, {0x1F18, 0x1F1D, -8, 1},
    {0x1F28, 0x1F2F, -8, 1}, {0x1F38, 0x1F3F, -8, 1}, {0x1F48, 0x1F4D, -8, 1},
    {0x1F59, 0x1F5F, -8, 2}, {0x1F68, 0x1F6F, -8, 1}, {0x1F88, 0x1F8F, -8, 1},
    {0x1F98, 0x1F9F, -8, 1}, {0x1FA8, 0x1FAF, -8, 1}, {0x1FB8, 0x1FB9, -8, 1},
    {0x1FBA, 0x1FBB, -74, 1}, {0x1FBC, 0x1FBC, -9, 1}, {0x1FC8, 0x1FCB, -86, 1},
    {0x1FCC, 0x1FCC, -9, 1}, {0x1FD8, 0x1FD9, -8, 1}, {0x1FDA, 0x1FDB, -100, 1},
    {0x1FE8, 0x1FE9, -8, 1}, {0x1FEA, 0x1FEB, -112, 1}, {0x1FEC, 0x1FEC, -7, 1},
    {0x1FF8, 0x1FF9, -128, 1}, {0x1FFA, 0x1FFB, -126, 1}, {0x1FFC, 0x1FFC, -9, 1},
    {0x2126, 0x2126, -7517, 1}, {0x212A, 0x212A, -8383, 1}, {0x212B, 0x212B, -8262, 1},
    {0x2132, 0x2132, 28, 1}, {0x2160, 0x216F, 16, 1}, {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 26, 1}, {0x2C00, 0x2C2F, 48, 1}, {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, -10743, 1}, {0x2C63, 0x2C63, -3814, 1}, {0x2C64, 0x2C64, -10727, 1},
    {0x2C67, 0x2C6B, 1, 2}, {0x2C6D, 0x2C6D, -10780, 1}, {0x2C6E, 0x2C6E, -10749, 1},
    {0x2C6F, 0x2C6F, -10783, 1}, {0x2C70, 0x2C70, -10782, 1}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1}, {0x2C7E, 0x2C7F, -10815, 1}, {0x2C80, 0x2CE2, 1, 2},
    {0x2CEB, 0x2CED, 1, 2}, {0x2CF2, 0x2CF2, 1, 1}, {0xA640, 0xA66C, 1, 2},
    {0xA680, 0xA69A, 1, 2}, {0xA722, 0xA72E, 1, 2}, {0xA732, 0xA76E, 1, 2},
    {0xA779, 0xA77B, 1, 2}, {0xA77D, 0xA77D, -35332, 1}, {0xA77E, 0xA786, 1, 2},
    {0xA78B, 0xA78B, 1, 1}, {0xA78D, 0xA78D, -42280, 1}, {0xA790, 0xA792, 1, 2},
    {0xA796, 0xA7A8, 1, 2}, {0xA7AA, 0xA7AA, -42308, 1}, {0xA7AB, 0xA7AB, -42319, 1},
    {0xA7AC, 0xA7AC, -42315, 1}, {0xA7AD, 0xA7AD, -42305, 1}, {0xA7AE, 0xA7AE, -42308, 1},
    {0xA7B0, 0xA7B0, -42258, 1}, {0xA7B1, 0xA7B1, -42282, 1}, {0xA7B2, 0xA7B2, -42261, 1},
    {0xA7B3, 0xA7B3, 928, 1}, {0xA7B4, 0xA7C2, 1, 2}, {0xA7C4, 0xA7C4, -48, 1},
    {0xA7C5, 0xA7C5, -42307, 1}, {0xA7C6, 0xA7C6, -35384, 1}, {0xA7C7, 0xA7C9, 1, 2},
    {0xA7D0, 0xA7D0, 1, 1}, {0xA7D6, 0xA7D8, 1, 2}, {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 32, 1},
};

// ASCII digits alone count as numbers in natural_compare; digits of other scripts are compared as
// ordinary units.
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

std::u16string utf8_to_wide(std::string_view s) {
  std::u16string out;
  // Enough for any input: a character takes no more units than it had bytes, and a four-byte one
  // takes two.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += decode_utf8(s, i, &cp);
    if (cp >= 0x10000) {
      // The 20 bits above 0x10000 are split in halves: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string wide_to_utf8(std::u16string_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    char32_t cp = w[i];
    // A high surrogate counts as a pair only with a low one right behind it; the size test keeps a
    // high surrogate at the end from reading past the text.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
        w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      // Skips the low half, which would otherwise be seen again as a lone surrogate.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string utf8_repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = decode_utf8(s, i, &cp);
    // U+FFFD may also be genuine input, so the bytes decide. The length alone would not: a
    // truncated F0 9F 98 takes three bytes as well.
    if (cp == kReplacement && !(n == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0))
      append_utf8(out, kReplacement);
    else
      out.append(s, i, n);
    i += n;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Latin-1 values equal their code points, so no table is needed. The unsigned cast prevents sign
  // extension: E9 must become U+00E9, written as C3 A9.
  for (const char ch : s) append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

std::u16string wide_decimal(uint64_t n) {
  // UINT64_MAX, 18446744073709551615, has exactly 20 digits.
  char16_t digits[20];
  size_t len = 0;
  // Digits come out lowest first and are reversed afterwards. The test at the end of the loop lets
  // 0 produce "0" instead of an empty text.
  do {
    digits[len++] = static_cast<char16_t>(u'0' + n % 10);
    n /= 10;
  } while (n);
  std::reverse(digits, digits + len);
  return std::u16string(digits, len);
}

char16_t lower_unit(char16_t c) {
  // ASCII is settled without the table search, as most names and tags need nothing else.
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  // Finds the first run that starts after c; the one before it is the only run that can contain c.
  const auto* run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                     [](char16_t u, const LowerRun& r) { return u < r.first; });
  if (run == std::begin(kLowerRuns)) return c;
  --run;
  // Units in the gap after a run, and those a stride of 2 steps over, have no mapping here: U+0100
  // becomes U+0101, while U+0101 is at offset 1 and stays.
  if (c > run->last || (c - run->first) % run->stride != 0) return c;
  return static_cast<char16_t>(c + run->delta);
}

std::u16string lower_wide(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = lower_unit(c);
  return out;
}

// The byte length may change although the number of units does not: the Kelvin sign U+212A, three
// bytes, becomes the one-byte "k".
std::string lower_text(std::string_view text) { return wide_to_utf8(lower_wide(utf8_to_wide(text))); }

// Walks both texts with separate positions, since leading zeros can make equal numbers differ in
// length. A result of 0 therefore does not mean identical texts: "a01" and "A1" compare equal.
int natural_compare(std::u16string_view a, std::u16string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      while (i < a.size() && a[i] == u'0') ++i;
      while (j < b.size() && b[j] == u'0') ++j;
      // The zeros are already skipped, so a run of zeros alone is empty here and counts as the
      // smallest number.
      size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      // Without leading zeros the longer number is the larger one: in "track2" and "track10" the
      // lengths are 1 and 2, so "track2" comes first.
      if (ie - i != je - j) return ie - i < je - j ? -1 : 1;
      // With equal lengths the first differing digit decides. No number is ever built, so a digit
      // run of any length cannot overflow.
      for (; i < ie; ++i, ++j)
        if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
      continue;
    }
    const char16_t x = lower_unit(a[i]), y = lower_unit(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  // One text ran out while everything before was equal, so the shorter comes first: "a" before
  // "a1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int natural_compare(std::string_view a, std::string_view b) {
  // The converted strings are temporaries that live until the end of this full expression, so the
  // views stay valid during the call.
  return natural_compare(std::u16string_view(utf8_to_wide(a)), std::u16string_view(utf8_to_wide(b)));
}
