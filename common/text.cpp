/*
 * Formats text into bounded buffers, converts between paths and "file:" addresses, and reads,
 * checks and cleans text byte by byte. The functions share no state and do not depend on the
 * locale for character classes. The number readers build on each other: leading_decimal clamps
 * what read_decimal reads, which leaves the digits to read_digits. UTF-8 validation likewise rests
 * on utf8_sequence_length, whose 0 means that no valid character starts there.
 */
#include "common/text.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

int format_text(char* buffer, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf uses up the list it is given, so measuring works on a copy and args stays fresh for
  // the real formatting.
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed < 0 || count == 0) {
    va_end(args);
    // With a count of 0 nothing is written, and only an empty result counts as fitting.
    return needed < 0 ? -1 : (needed == 0 ? 0 : -1);
  }
  const size_t len = static_cast<size_t>(needed);
  if (len < count) {
    std::vsnprintf(buffer, count, format, args);
    va_end(args);
    return needed;
  }
  // Format in full, then copy the first count characters without a terminator.
  std::vector<char> tmp(len + 1);
  // vsnprintf reserves the last byte for a terminator, so writing straight to the buffer would
  // lose a character: "abcd" with a count of 4 would store only "abc".
  std::vsnprintf(tmp.data(), tmp.size(), format, args);
  va_end(args);
  std::memcpy(buffer, tmp.data(), count);
  return len == count ? static_cast<int>(count) : -1;
}

// Only the text is lowered, so the prefix must be given in lower case.
static bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool is_file_url(std::string_view text) { return starts_with_nocase(text, "file:"); }

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    // The test for 0 also keeps the loop moving, as i would otherwise stand still.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> file_url_to_path(std::string_view url) {
  if (!is_file_url(url)) return std::nullopt;
  std::string_view rest = url.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    if (starts_with_nocase(rest, "localhost/")) {
      rest.remove_prefix(9);  // keep the "/"
    } else if (rest.empty() || rest[0] != '/') {
      return std::nullopt;  // a host name: remote files are not opened by address
    }
  }
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '?' || c == '#') break;
    if (c == '\0') return std::nullopt;  // as "%00": no path holds one
    // Both digits must lie inside the text. In "/a%4" the '%' is at 2 and the size is 4, so it is
    // copied as it stands.
    if (c == '%' && i + 2 < rest.size() &&
        hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      const char b = static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      if (b == '\0') return std::nullopt;
      out.push_back(b);
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string path_to_file_url(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = path.starts_with('/') ? "file://" : "file:///";
  out.reserve(out.size() + path.size());
  for (const char ch : path) {
    // Unsigned, so that the shift gives a valid index: 0xE9 yields 14 and 9, written "%E9".
    const auto c = static_cast<unsigned char>(ch);
    // '%', '?' and '#' must not join this list: file_url_to_path decodes the first and stops at
    // the other two.
    if (is_ascii_alnum(ch) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// ---- ASCII characters, decimal numbers, UTF-8 sequences and log text ----

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool read_digits(std::string_view text, size_t* pos, uint64_t* value) {
  constexpr uint64_t kMax = UINT64_MAX;
  size_t i = *pos;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit 5 gives
    // exactly UINT64_MAX, while 6 lowers the bound by one and saturates. Once there, v stays at
    // the maximum.
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  if (i == *pos) return false;
  *pos = i;
  *value = v;
  return true;
}

bool read_decimal(std::string_view text, size_t* pos, int64_t* value) {
  // Work goes on in a local index, so a failure after blanks or a sign leaves *pos alone.
  size_t i = *pos;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  if (!read_digits(text, &i, &magnitude)) return false;
  constexpr uint64_t kMax = INT64_MAX;
  // The magnitude of INT64_MIN is one above kMax and cannot be negated as int64_t, so it takes the
  // saturating branch, which gives the exact value.
  if (negative) {
    *value = magnitude > kMax ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    *value = static_cast<int64_t>(magnitude > kMax ? kMax : magnitude);
  }
  *pos = i;
  return true;
}

int leading_decimal(std::string_view text) {
  size_t pos = 0;
  int64_t value = 0;
  // The result can be ignored: on failure value keeps its 0.
  read_decimal(text, &pos, &value);
  return static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
}

size_t utf8_sequence_length(std::string_view text, size_t i) {
  // Past the end this gives 0, which is no continuation byte, so cut sequences fail without bounds
  // checks of their own.
  const auto at = [&](size_t k) -> unsigned char {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const auto in = [](unsigned char b, unsigned char low, unsigned char high) {
    return b >= low && b <= high;
  };
  const unsigned char b = at(0);
  // A 0 may be a real NUL or the end of the text; the size tells them apart.
  if (b < 0x80) return i < text.size() ? 1 : 0;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII.
  if (in(b, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b, 0xE0, 0xEF)) {
    // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits in two
    // bytes.
    const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b == 0xED ? 0x9F : 0xBF;  // no surrogates
    return in(at(1), low, high) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b, 0xF0, 0xF4)) {
    const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return in(at(1), low, high) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void replace_control_characters(char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up are kept, so UTF-8 characters survive.
    if ((c < 0x20 && c != '\t') || c == 0x7f) text[i] = '?';
  }
}

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    // As a signed char, a byte such as 0xC3 would be negative and be taken for a control character
    // below.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}
