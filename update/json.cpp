// The update client's JSON reader and string writer (see json.h).
#include "update/json.h"

#include "common/setup_json.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Turns JSON text into a JsonValue tree by recursive descent and looks members up in it.
// json_parse sets a Reader on the caller's bytes; parse_value picks the kind from the first byte,
// calls itself for members and elements, and hands names and strings to parse_string. The steps
// share one cursor, which each successful step leaves just behind what it consumed. A false at any
// depth goes straight up and ends the parse, and the tree may then be half filled.
constexpr int kMaxDepth = 32;

// The bytes from pos up to end are the unread rest. They belong to the caller's text, which need
// not end in a zero byte, so reads are checked against end.
struct Reader {
  const char* pos;
  const char* end;

  void skip_spaces() {
    while (pos < end && (*pos == ' ' || *pos == '\t' || *pos == '\n' || *pos == '\r')) ++pos;
  }
  bool parse_value(JsonValue* out, int depth);
  bool parse_string(std::string* out);
  bool hex4(unsigned* code);
};

// The lead byte holds the top bits and each further byte six more: 0xE9 becomes C3 A9, since 0xE9
// >> 6 is 3 and 0xE9 & 0x3F is 0x29.
void append_utf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Moves pos and sets *code only once all four digits have proved good.
bool Reader::hex4(unsigned* code) {
  if (end - pos < 4) return false;
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = pos[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return false;
  }
  pos += 4;
  *code = v;
  return true;
}

// Must be called with pos on the opening quote. It appends to *out, so callers pass an empty
// string; after a failure *out keeps the part read so far.
bool Reader::parse_string(std::string* out) {
  ++pos;  // the opening quote
  while (pos < end) {
    const char c = *pos++;
    if (c == '"') return true;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (pos >= end) return false;
    const char e = *pos++;
    switch (e) {
      case '"': out->push_back('"'); break;
      case '/': out->push_back('/'); break;
      case '\\': out->push_back('\\'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(&cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF && end - pos >= 6 && pos[0] == '\\' && pos[1] == 'u') {
          pos += 2;
          unsigned low = 0;
          if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Each half of the pair carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return false;  // no closing quote
}

bool Reader::parse_value(JsonValue* out, int depth) {
  // Bounds the stack that nested input can use. The top value has depth 0, so 33 nested empty
  // arrays parse and 34 are refused.
  if (depth > kMaxDepth) return false;
  skip_spaces();
  if (pos >= end) return false;
  const char c = *pos;
  if (c == '{') {
    out->kind = JsonValue::kObject;
    ++pos;
    skip_spaces();
    // The empty object needs its own test because the loop demands a name each time round; for the
    // same reason a comma before "}" is refused.
    if (pos < end && *pos == '}') {
      ++pos;
      return true;
    }
    for (;;) {
      skip_spaces();
      if (pos >= end || *pos != '"') return false;
      std::string name;
      if (!parse_string(&name)) return false;
      skip_spaces();
      if (pos >= end || *pos != ':') return false;
      ++pos;
      JsonValue member;
      if (!parse_value(&member, depth + 1)) return false;
      out->members.push_back({std::move(name), std::move(member)});
      skip_spaces();
      if (pos >= end) return false;
      if (*pos == ',') {
        ++pos;
        continue;
      }
      if (*pos == '}') {
        ++pos;
        return true;
      }
      return false;
    }
  }
  if (c == '[') {
    out->kind = JsonValue::kArray;
    ++pos;
    skip_spaces();
    if (pos < end && *pos == ']') {
      ++pos;
      return true;
    }
    for (;;) {
      JsonValue element;
      if (!parse_value(&element, depth + 1)) return false;
      out->elements.push_back(std::move(element));
      skip_spaces();
      if (pos >= end) return false;
      if (*pos == ',') {
        ++pos;
        continue;
      }
      if (*pos == ']') {
        ++pos;
        return true;
      }
      return false;
    }
  }
  if (c == '"') {
    out->kind = JsonValue::kString;
    return parse_string(&out->text);
  }
  const std::string_view rest(pos, static_cast<size_t>(end - pos));
  // Only the prefix is compared; in "truex" the "x" stays unread and makes the caller fail.
  if (rest.substr(0, 4) == "true") {
    out->kind = JsonValue::kBool;
    out->boolean = true;
    pos += 4;
    return true;
  }
  // boolean keeps its default, false, because callers pass a fresh value; null below relies on
  // kind in the same way.
  if (rest.substr(0, 5) == "false") {
    out->kind = JsonValue::kBool;
    pos += 5;
    return true;
  }
  if (rest.substr(0, 4) == "null") {
    pos += 4;
    return true;
  }
  // A number: the run of bytes a number may be made of, converted by its longest prefix.
  const char* start = pos;
  if (*pos == '-') ++pos;
  while (pos < end && ((*pos >= '0' && *pos <= '9') || *pos == '+' || *pos == '-' || *pos == '.' ||
                       *pos == 'e' || *pos == 'E'))
    ++pos;
  // A byte that starts no value ends up here, such as the "]" after the comma in "[1,]".
  if (pos == start) return false;
  // strtod needs a terminating zero, which the viewed text may lack, hence the copy.
  const std::string run(start, pos);
  out->kind = JsonValue::kNumber;
  out->number = std::strtod(run.c_str(), nullptr);
  return true;
}

}  // namespace

bool json_parse(std::string_view text, JsonValue* out) {
  *out = JsonValue{};
  Reader r{text.data(), text.data() + text.size()};
  if (!r.parse_value(out, 0)) return false;
  r.skip_spaces();
  // Text after the value, as in "{} x", makes the result false although *out is already filled.
  return r.pos == r.end;
}

// With {"a":1,"a":2} the lookup of "a" finds 1. The pointer leads into value and is good only
// while that stays alive and unchanged.
const JsonValue* json_member(const JsonValue& value, std::string_view name) {
  if (value.kind != JsonValue::kObject) return nullptr;
  for (const auto& [n, v] : value.members)
    if (n == name) return &v;
  return nullptr;
}

bool json_bool(const JsonValue& value, std::string_view name, bool fallback) {
  const JsonValue* m = json_member(value, name);
  // && binds tighter than ?:, so both tests guard the read. There is no conversion: the string
  // "true" gives the fallback.
  return m && m->kind == JsonValue::kBool ? m->boolean : fallback;
}

double json_number(const JsonValue& value, std::string_view name, double fallback) {
  const JsonValue* m = json_member(value, name);
  return m && m->kind == JsonValue::kNumber ? m->number : fallback;
}

std::string json_string(const JsonValue& value, std::string_view name) {
  const JsonValue* m = json_member(value, name);
  return m && m->kind == JsonValue::kString ? m->text : std::string();
}

std::string json_string_literal(std::string_view text) { return json_text(text); }
