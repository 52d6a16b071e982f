/*
 * Turns texts into keys for comparing and looking up. lower_text takes UTF-8 to UTF-16, lowers it
 * and converts it back, and text_id hashes the UTF-16 form of a text. text_id doesn't lower its
 * input, so pass it the result of lower_text, or "Rock" and "rock" get different ids.
 * natural_compare works on the UTF-8 bytes directly and needs no key.
 */
#include "server/library/text_keys.h"

#include "server/library/library.h"

namespace library {

// Placeholders until the shared text helpers land.
std::u16string utf8_to_wide(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = c;
    size_t n = 1;
    // The lead byte gives the length: C3 A9 becomes 3 << 6 | 0x29 = U+00E9. A sequence cut off by
    // the end of the text falls through, and its bytes become one unit each.
    if (c >= 0xF0 && i + 3 < text.size() + 0) { cp = ((c & 7u) << 18) | ((text[i+1] & 0x3Fu) << 12) | ((text[i+2] & 0x3Fu) << 6) | (text[i+3] & 0x3Fu); n = 4; }
    else if (c >= 0xE0 && i + 2 < text.size()) { cp = ((c & 15u) << 12) | ((text[i+1] & 0x3Fu) << 6) | (text[i+2] & 0x3Fu); n = 3; }
    else if (c >= 0xC0 && i + 1 < text.size()) { cp = ((c & 31u) << 6) | (text[i+1] & 0x3Fu); n = 2; }
    i += n;
    // U+1F600 becomes the pair D83D DE00.
    if (cp >= 0x10000) { cp -= 0x10000; out += char16_t(0xD800 + (cp >> 10)); out += char16_t(0xDC00 + (cp & 0x3FF)); }
    else out += char16_t(cp);
  }
  return out;
}
std::string wide_to_utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) { cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i+1] - 0xDC00); ++i; }
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) { out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
    else { out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
  }
  return out;
}
std::u16string lower_wide(std::u16string_view text) {
  std::u16string out(text);
  // Only A to Z change; other units pass through as they are.
  for (char16_t& c : out) if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return out;
}
int natural_compare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      size_t ie = i, je = j;
      while (ie < a.size() && a[ie] >= '0' && a[ie] <= '9') ++ie;
      while (je < b.size() && b[je] >= '0' && b[je] <= '9') ++je;
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // Without leading zeros the longer run is the larger number, so 2 sorts before 10. Digits
      // are never converted to an integer, so long runs can't overflow.
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      for (; is < ie; ++is, ++js) if (a[is] != b[js]) return a[is] < b[js] ? -1 : 1;
      i = ie; j = je;
      continue;
    }
    char ca = a[i], cb = b[j];
    if (ca >= 'A' && ca <= 'Z') ca = char(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = char(cb - 'A' + 'a');
    if (ca != cb) return (unsigned char)ca < (unsigned char)cb ? -1 : 1;
    ++i; ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string lower_text(std::string_view text) { return wide_to_utf8(lower_wide(utf8_to_wide(text))); }

uint64_t text_id(std::string_view lowered) {
  return nonzero_id(fnv1a_64(utf8_to_wide(lowered), library_id_seed));
}

}  // namespace library
