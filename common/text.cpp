#include "common/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

int format_text(char* buffer, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed < 0 || count == 0) {
    va_end(args);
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
  std::vsnprintf(tmp.data(), tmp.size(), format, args);
  va_end(args);
  std::memcpy(buffer, tmp.data(), count);
  return len == count ? static_cast<int>(count) : -1;
}

static bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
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
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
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
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}
