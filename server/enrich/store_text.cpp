// Text helpers of the enrichment store (see store_text.h).
#include "server/enrich/store_text.h"

#include <limits>

#include "common/text_unicode.h"

namespace enrich {

// Turns tag records into tab-separated text and back, and makes the keys and JSON strings the
// enrichment code needs. On the way out a list is joined first and then escaped as one field, so
// that a tab or line break inside a tag cannot end the field or the line. On the way in the caller
// splits the line at tabs, and each field is unescaped before its list is split. Writer and reader
// agree only through the order of the fields, so both must change together.
std::string escape_store_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string unescape_store_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash in last place has nothing after it and is copied as it is, so text[++i] below
    // stays inside the text.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    // The byte after the backslash is consumed here, so a stored pair of backslashes followed by t
    // comes back as one backslash and the letter t, not as a tab.
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::string join_list(const std::vector<std::string>& list, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += separator;
    out += list[i];
  }
  return out;
}

std::vector<std::string_view> split_text(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      // The rest after the last separator is a piece even when empty: "a,b," split at a comma
      // gives "a", "b" and "". The pieces point into the text, which must outlive them.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

namespace {

void add_field(std::string& line, std::string_view value) {
  line += '\t';
  line += escape_store_field(value);
}

// A list field: unescaped, split at 0x1F; an empty field or one empty item is no list.
std::vector<std::string> list_field(std::string_view field) {
  const std::string text = unescape_store_field(field);
  std::vector<std::string> out;
  for (const std::string_view piece : split_text(text, kListSeparator)) out.emplace_back(piece);
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

}  // namespace

void write_tag_record(std::string& line, const TagRecord& r) {
  add_field(line, r.title);
  add_field(line, r.album);
  add_field(line, r.date);
  // The 0 ends the array as a C string, so it converts to a separator of length 1.
  const char separator[] = {kListSeparator, 0};
  for (const auto* list : {&r.artists, &r.albumArtists, &r.genres, &r.composers}) {
    add_field(line, join_list(*list, separator));
  }
  line += '\t';
  line += std::to_string(r.track);
  line += '\t';
  line += std::to_string(r.disc);
}

TagRecord parse_tag_record(const std::vector<std::string_view>& f, size_t n) {
  TagRecord r;
  if (f.size() < n + 9) return r;
  r.title = unescape_store_field(f[n]);
  r.album = unescape_store_field(f[n + 1]);
  r.date = unescape_store_field(f[n + 2]);
  r.artists = list_field(f[n + 3]);
  r.albumArtists = list_field(f[n + 4]);
  r.genres = list_field(f[n + 5]);
  r.composers = list_field(f[n + 6]);
  const auto u32 = [](std::string_view field) {
    const uint64_t v = store_number(field);
    // Clamped before narrowing: 4294967296 gives 4294967295 instead of wrapping round to 0.
    return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
  };
  r.track = u32(f[n + 7]);
  r.disc = u32(f[n + 8]);
  return r;
}

uint64_t store_number(std::string_view field) {
  uint64_t v = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a digit 5 still
    // fits and gives the largest value, while a digit 6 saturates.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

std::u16string& lower_case_wide(std::u16string& text) {
  for (char16_t& c : text) c = lower_unit(c);
  return text;
}

std::u16string store_key_of_path(std::string_view utf8) {
  std::u16string key = path_to_wide(utf8);  // a name that is not UTF-8 keeps its bytes
  return lower_case_wide(key);
}

bool is_placeholder_genre(std::string_view genre) {
  std::u16string kept;
  for (const char16_t c : store_key_of_path(genre)) {
    if (is_alnum_unit(c)) kept += c;
  }
  return kept.empty() || kept == u"unknown" || kept == u"other";
}

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative and pass for a control
    // byte below.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace enrich
