// XML text helpers. Every scan is linear in the input, so a hostile body cannot make a
// worker spin: reference ends and closing tags are found once and reused.
#include "common/xml.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/text.h"

// Writes escaped XML and reads XML in three ways: plain searches for one attribute or element, a
// flat scan of a SOAP body into named arguments, and a small tolerant tree reader. Writing goes
// through append_xml_escaped. The searches return raw text, soap_arguments passes its values
// through xml_unescape, and the tree reader uses decode_xml_entities, which has different rules
// for bad references. In the tree reader one XmlCursor is handed down the recursive calls, and
// each call leaves it where the next should go on. Apart from constant tables nothing is shared
// between calls.
static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);  // markup being escaped grows by about that
  append_xml_escaped(out, text);
  return out;
}

namespace {

// Bytes that stand for themselves: printable ASCII other than the four escaped ones.
struct PlainBytes {
  // Indexed by the unsigned byte value. Bytes from 0x80 up stay false, so they take the slow path
  // where their UTF-8 form is checked.
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '&' && b != '<' && b != '>' && b != '"';
  }
};
constexpr PlainBytes kPlain;

}  // namespace

// Appends without clearing out. An apostrophe passes unescaped, so an attribute value built with
// this must stand in double quotes.
void append_xml_escaped(std::string& out, std::string_view text) {
  const auto plain = [](char c) { return kPlain.plain[static_cast<unsigned char>(c)]; };
  const char* const data = text.data();
  size_t i = 0;
  while (i < text.size()) {
    if (plain(data[i])) {  // copied as one run
      size_t end = i + 1;
      while (end < text.size() && plain(data[end])) ++end;
      out.append(data + i, end - i);
      i = end;
      continue;
    }
    const unsigned char b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      switch (b) {
        case '&': out.append("&amp;", 5); break;
        case '<': out.append("&lt;", 4); break;
        case '>': out.append("&gt;", 4); break;
        case '"': out.append("&quot;", 6); break;
        // The three control characters XML allows pass; the others are dropped, since XML 1.0
        // cannot hold them even as references.
        case '\t': case '\n': case '\r': out += static_cast<char>(b); break;
        default: break;
      }
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_length(text, i);
    // One bad byte is replaced at a time and the scan resumes at the next, so a broken sequence
    // can yield several U+FFFD.
    if (n == 0) {
      out.append(kReplacement, 3);
      ++i;
      continue;
    }
    const std::string_view seq = text.substr(i, n);
    // U+FFFE and U+FFFF are valid UTF-8 but not XML characters, so they are left out.
    if (seq != "\xEF\xBF\xBE" && seq != "\xEF\xBF\xBF") out.append(seq);
    i += n;
  }
}

// Only the value is escaped. The name and the attributes are written as given, and attributes must
// bring its own leading blank because none is added after the name.
void append_xml_element(std::string& out, std::string_view name, std::string_view value,
                        std::string_view attributes) {
  out += '<';
  out += name;
  out += attributes;
  out += '>';
  append_xml_escaped(out, value);
  out += "</";
  out += name;
  out += '>';
}

static bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The final test also refuses letters in base 10: "a" yields 10, which is not below the base, so
// the result is -1.
static int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// The reference digits read the way the C library's text-to-unsigned conversion reads them
// (blanks, a sign, a 0x prefix in base 16; a negative number wraps) as a 32-bit value.
// False unless every byte of digits is consumed.
static bool parse_reference_number(std::string_view digits, int base, uint32_t* value) {
  size_t i = 0;
  while (i < digits.size() && is_c_space(digits[i])) ++i;
  bool negative = false;
  if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) {
    negative = digits[i] == '-';
    ++i;
  }
  // The prefix is skipped only with a hex digit behind it. Otherwise the "0" is read as the number
  // and the "x" stops the loop, which makes the whole reference invalid.
  if (base == 16 && i + 2 < digits.size() && digits[i] == '0' &&
      (digits[i + 1] == 'x' || digits[i + 1] == 'X') && digit_value(digits[i + 2], 16) >= 0) {
    i += 2;
  }
  const size_t first_digit = i;
  uint64_t v = 0;
  bool overflow = false;
  for (; i < digits.size(); ++i) {
    const int d = digit_value(digits[i], base);
    if (d < 0) break;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Clamping at each step keeps v small enough that the next multiplication fits in 64 bits,
    // however many digits follow; the flag remembers that the value is no longer exact.
    if (v > 0xFFFFFFFFu) {
      overflow = true;
      v = 0xFFFFFFFFu;
    }
  }
  // Refuses a text without digits as well as one with anything left behind them.
  if (i == first_digit || i != digits.size()) return false;
  uint32_t result = static_cast<uint32_t>(v);
  // Overflow wins over the sign. Otherwise "-1" wraps to 0xFFFFFFFF, which append_utf8 then turns
  // into U+FFFD.
  if (overflow) result = 0xFFFFFFFFu;
  else if (negative) result = static_cast<uint32_t>(0u - result);
  *value = result;
  return true;
}

// The character range of XML 1.0: no control characters but TAB, LF and CR, no surrogates, no
// U+FFFE or U+FFFF.
static bool xml_allows(uint32_t v) {
  return v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
         (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}

// The code point (at most U+10FFFF) as UTF-8.
static void append_code_point(std::string& out, uint32_t v) {
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | (v >> 6));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (v >> 12));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (v >> 18));
    out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

// A well-formed reference to a forbidden character still yields something visible: "&#0;" becomes
// U+FFFD.
static void append_utf8(std::string& out, uint32_t v) {
  if (xml_allows(v)) {
    append_code_point(out, v);
  } else {
    out += kReplacement;
  }
}

// Decodes in a single pass and does not look at its output again, so "&amp;lt;" becomes "&lt;" and
// not "<". Anything that is no reference is copied as it stands.
std::string xml_unescape(std::string_view text) {
  static constexpr struct {
    std::string_view entity;
    char value;
  } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  // The next ";" found so far; reused while it lies ahead, so "&#&#&#..." stays linear.
  size_t semicolon = 0;
  bool semicolon_known = false;
  size_t p = 0;
  while (p < text.size()) {
    if (text[p] != '&') {
      out += text[p++];
      continue;
    }
    const std::string_view rest = text.substr(p);
    bool matched = false;
    for (const auto& e : kEntities) {
      if (rest.substr(0, e.entity.size()) == e.entity) {
        out += e.value;
        p += e.entity.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (rest.size() >= 2 && rest[1] == '#') {
      // A failed search stores npos, the largest size_t, so it is not repeated for later
      // references either.
      if (!semicolon_known || semicolon < p + 2) {
        semicolon = p + 2 < text.size() ? text.find(';', p + 2) : std::string_view::npos;
        semicolon_known = true;
      }
      const bool hex = p + 2 < text.size() && (text[p + 2] == 'x' || text[p + 2] == 'X');
      const size_t digits = p + (hex ? 3 : 2);
      uint32_t value = 0;
      // At least one byte must lie before the ";". For "&#x41;" at 0, digits is 3 and the
      // semicolon is at 5, so "41" is read in base 16 and gives "A".
      if (semicolon != std::string_view::npos && semicolon > digits &&
          parse_reference_number(text.substr(digits, semicolon - digits), hex ? 16 : 10,
                                 &value)) {
        append_utf8(out, value);
        p = semicolon + 1;
        continue;
      }
    }
    // Just the "&" is copied; the bytes after it are then scanned as ordinary text, so a real
    // reference among them is still found.
    out += '&';
    ++p;
  }
  return out;
}

// A plain text search for the first name="; blanks around the equals sign or single quotes do not
// match. The value comes back with its references undecoded, and a missing attribute looks like an
// empty one.
std::string xml_attribute(std::string_view xml, std::string_view name) {
  std::string needle(name);
  needle += "=\"";
  const size_t at = xml.find(needle);
  if (at == std::string_view::npos) return {};
  const size_t start = at + needle.size();
  const size_t end = xml.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(xml.substr(start, end - start));
}

// Returns the raw text between the first matching start tag and the first closing tag after it,
// inner markup included. Empty means missing, unclosed, self-closing or really empty.
std::string xml_element_text(std::string_view xml, std::string_view name,
                             std::string* attributes) {
  std::string needle = "<";
  needle += name;
  size_t from = 0;
  size_t at = std::string_view::npos;
  for (;;) {
    const size_t found = xml.find(needle, from);
    if (found == std::string_view::npos) return {};
    const size_t after = found + needle.size();
    if (after < xml.size()) {
      const char c = xml[after];
      // The name must end here, otherwise a search for "item" would stop at an element called
      // "items".
      if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/') {
        at = found;
        break;
      }
    }
    from = after;
  }
  const size_t gt = xml.find('>', at);
  if (gt == std::string_view::npos) return {};
  const size_t name_end = at + needle.size();
  // Set as soon as the start tag is complete, even if the element then proves empty or unclosed;
  // untouched when no such tag is found. The text keeps its leading blank and the "/" of a
  // self-closing tag.
  if (attributes) *attributes = std::string(xml.substr(name_end, gt - name_end));
  if (xml[gt - 1] == '/') return {};
  const std::string closing = "</" + std::string(name) + ">";
  const size_t close = xml.find(closing, gt + 1);
  if (close == std::string_view::npos) return {};
  return std::string(xml.substr(gt + 1, close - gt - 1));
}

// Stops at a colon, so a prefixed name is cut short and the caller sees ":" where it expects the
// end of the tag.
static size_t name_length_at(std::string_view text, size_t i) {
  size_t n = 0;
  while (i + n < text.size() && is_word_char(text[i + n])) ++n;
  return n;
}

static bool is_tag_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Collects elements into name and value pairs. A prefixed tag such as s:Body is stepped over and
// the scan goes on inside it, which is how the arguments within are reached. A name that occurs
// again replaces the earlier value.
SoapArguments soap_arguments(std::string_view body, SoapTags tags) {
  // Every "</name>" by name, found in one pass; a start tag then looks its closing tag up
  // instead of searching the rest of the body again.
  std::unordered_map<std::string_view, std::vector<size_t>> closings;
  for (size_t p = body.find("</"); p != std::string_view::npos; p = body.find("</", p + 2)) {
    const size_t n = name_length_at(body, p + 2);
    if (n > 0 && p + 2 + n < body.size() && body[p + 2 + n] == '>') {
      // The keys are views into body, which outlives the map. Positions are added from left to
      // right, so each list is sorted, as the binary search below needs.
      closings[body.substr(p + 2, n)].push_back(p);
    }
  }
  SoapArguments args;
  size_t pos = 0;
  // The next ">" found so far; reused while it lies ahead, so "<a <a <a ..." stays linear.
  size_t next_gt = 0;
  bool next_gt_known = false;
  while (pos < body.size()) {
    const size_t lt = body.find('<', pos);
    if (lt == std::string_view::npos) break;
    const size_t n = name_length_at(body, lt + 1);
    const size_t after = lt + 1 + n;
    const bool plain = after < body.size() && body[after] == '>';
    const bool with_attributes = tags == SoapTags::kWithAttributes && after < body.size() &&
                                 is_tag_blank(body[after]);
    if (n == 0 || (!plain && !with_attributes)) {
      pos = lt + 1;
      continue;
    }
    const std::string_view name = body.substr(lt + 1, n);
    size_t gt = after;
    if (!plain) {
      if (!next_gt_known || next_gt < after) {
        next_gt = body.find('>', after);
        next_gt_known = true;
      }
      // Without another ">" no later start tag can be complete either, so the scan is over.
      if (next_gt == std::string_view::npos) break;
      gt = next_gt;
      // A self-closing tag with attributes or a blank still counts as an argument, with an empty
      // value.
      if (body[gt - 1] == '/') {
        args[std::string(name)].clear();
        pos = gt + 1;
        continue;
      }
    }
    const auto it = closings.find(name);
    if (it != closings.end()) {
      // The first closing tag of this name at or after the content; earlier ones belong to
      // elements already passed.
      const auto close = std::lower_bound(it->second.begin(), it->second.end(), gt + 1);
      if (close != it->second.end()) {
        args[std::string(name)] = xml_unescape(body.substr(gt + 1, *close - gt - 1));
        // Goes on behind the closing tag, n + 3 bytes for "</", the name and ">". Elements inside
        // the value are therefore not collected separately but remain part of its text.
        pos = *close + n + 3;
        continue;
      }
    }
    // A start tag without a closing one is ignored, but what follows it is still scanned.
    pos = gt + 1;
  }
  return args;
}

// ---- The tree reader ----

namespace {

struct XmlCursor {
  std::string_view text;
  // Must not exceed text.size(): substr in at() accepts a position equal to the size but throws
  // beyond it.
  size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  bool at(std::string_view s) const { return text.substr(pos, s.size()) == s; }
  void skip_space() {
    while (pos < text.size() && is_c_space(text[pos])) ++pos;
  }
  // Moves past the next `end` searched from the cursor, or to the end of the text.
  void move_past(std::string_view end) {
    // An unterminated comment or tag consumes the rest, so the callers' loops still come to an
    // end.
    const size_t at = text.find(end, pos);
    pos = at == std::string_view::npos ? text.size() : at + end.size();
  }
};

// Bounds the recursion of parse_xml_element, and with it that of descendants, so deeply nested
// input cannot exhaust the stack.
constexpr int kMaxXmlDepth = 200;  // the root is depth 0

// Loops because comments, processing instructions and a DOCTYPE may follow one another. White
// space between and after them is consumed too, also when this is called inside an element.
void skip_xml_misc(XmlCursor& c) {
  for (;;) {
    c.skip_space();
    if (c.at("<!--")) {
      c.move_past("-->");
    } else if (c.at("<?")) {
      c.move_past("?>");
    } else if (c.at("<!DOCTYPE")) {
      c.move_past(">");
    } else {
      return;
    }
  }
}

// The bytes up to (not including) the first of stops, or to the end of the text.
std::string_view take_until(XmlCursor& c, std::string_view stops) {
  const size_t start = c.pos;
  while (c.pos < c.text.size() && stops.find(c.text[c.pos]) == std::string_view::npos) ++c.pos;
  return c.text.substr(start, c.pos - start);
}

constexpr std::string_view kNameStops = " \t\n\v\f\r>/";
constexpr std::string_view kAttributeNameStops = " \t\n\v\f\r>=";

// Reads one element from its "<". Null means that no node could be made: too deep, no tag here, or
// a start tag cut off. Once the start tag is complete, a node is returned even if the text ends
// early, with whatever was read by then.
std::unique_ptr<XmlNode> parse_xml_element(XmlCursor& c, int depth) {
  if (depth > kMaxXmlDepth || c.at_end() || c.text[c.pos] != '<') return nullptr;
  ++c.pos;
  auto node = std::make_unique<XmlNode>();
  node->name = strip_xml_prefix(take_until(c, kNameStops));
  for (;;) {
    c.skip_space();
    if (c.at_end()) return nullptr;
    const char ch = c.text[c.pos];
    if (ch == '/') {
      // Steps over "/>". The limit keeps the cursor within the text when "/" is its last byte.
      c.pos = std::min(c.pos + 2, c.text.size());
      return node;
    }
    if (ch == '>') {
      ++c.pos;
      break;
    }
    const std::string_view name = take_until(c, kAttributeNameStops);
    c.skip_space();
    // An attribute without a value is dropped and the loop resumes at the current character.
    if (c.at_end() || c.text[c.pos] != '=') continue;
    ++c.pos;
    c.skip_space();
    if (c.pos + 1 >= c.text.size()) return nullptr;
    const char quote = c.text[c.pos];
    // An unquoted value is not stored; the next round reads it as if it were an attribute name.
    if (quote != '"' && quote != '\'') continue;
    const size_t close = c.text.find(quote, c.pos + 1);
    if (close == std::string_view::npos) return nullptr;
    // The key has no prefix, so "a:id" and "id" share one entry and the later one wins.
    node->attributes[strip_xml_prefix(name)] =
        decode_xml_entities(c.text.substr(c.pos + 1, close - c.pos - 1));
    c.pos = close + 1;
  }
  while (!c.at_end()) {
    // Any closing tag ends the current element; its name is not compared.
    if (c.at("</")) {
      c.move_past(">");
      return node;
    }
    if (c.at("<![CDATA[")) {
      // 9 is the length of the opening marker. The content is taken literally, so an "&amp;" in it
      // stays five characters.
      const size_t start = c.pos + 9;
      const size_t end = c.text.find("]]>", start);
      if (end == std::string_view::npos) {
        node->text += c.text.substr(start);
        c.pos = c.text.size();
      } else {
        node->text += c.text.substr(start, end - start);
        c.pos = end + 3;
      }
    } else if (c.at("<!--") || c.at("<?")) {
      skip_xml_misc(c);
    } else if (c.text[c.pos] == '<') {
      auto child = parse_xml_element(c, depth + 1);
      // A child that cannot be read ends this element too, keeping the text and children found so
      // far.
      if (!child) return node;
      node->childNodes.push_back(std::move(child));
    } else {
      // The current byte is not "<", so at least one is consumed and the loop advances. Pieces
      // around children are joined: "a", a child, "c" gives the text "ac", without the child's own
      // text.
      node->text += decode_xml_entities(take_until(c, "<"));
    }
  }
  return node;
}

}  // namespace

// Cuts at the first colon: "dc:title" becomes "title". Elements with the same local name but
// different prefixes can no longer be told apart.
std::string strip_xml_prefix(std::string_view name) {
  const size_t colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// The tree reader's decoder, with a limited look-ahead. Unlike xml_unescape it leaves a reference
// it cannot decode as written: "&#0;" stays four characters.
std::string decode_xml_entities(std::string_view text) {
  static constexpr struct {
    std::string_view name;
    char value;
  } kNames[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  constexpr size_t kMaxName = 9;
  std::string out;
  out.reserve(text.size());
  size_t p = 0;
  while (p < text.size()) {
    const char ch = text[p];
    if (ch != '&') {
      out += ch;
      ++p;
      continue;
    }
    // Looks at ten bytes at most, a name of up to nine and its ";", so a lone "&" costs little.
    // Since p is inside the text, p + 1 is at most its size and substr does not throw.
    const size_t semicolon = text.substr(p + 1, kMaxName + 1).find(';');
    if (semicolon != std::string_view::npos) {
      const std::string_view name = text.substr(p + 1, semicolon);
      bool known = false;
      for (const auto& n : kNames) {
        if (name == n.name) {
          out += n.value;
          known = true;
          break;
        }
      }
      if (!known && !name.empty() && name[0] == '#') {
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        const int base = hex ? 16 : 10;
        uint32_t v = 0;
        for (size_t i = hex ? 2 : 1; i < name.size(); ++i) {
          const int d = digit_value(name[i], base);
          // Digits before the first bad character still count, so "&#65z;" gives "A".
          if (d < 0) break;
          v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);  // at most 8 digits
        }
        // Only a character is decoded: NUL, surrogates and values past U+10FFFF stay text.
        if (v != 0 && (v < 0xD800 || v > 0xDFFF) && v <= 0x10FFFF) {
          append_code_point(out, v);
          known = true;
        }
      }
      if (known) {
        // Skips "&", the name and ";": for "&amp;" the semicolon is at 3 in the window and p moves
        // by 5.
        p += semicolon + 2;
        continue;
      }
    }
    out += '&';
    ++p;
  }
  return out;
}

// Null when there is no root or its start tag is incomplete. Whatever follows the root element is
// ignored, and a returned tree may be partial.
std::unique_ptr<XmlNode> parse_xml(std::string_view document) {
  XmlCursor cursor{document, 0};
  skip_xml_misc(cursor);
  return parse_xml_element(cursor, 0);
}

// Looks at direct children and returns the first match. The tree keeps ownership, so the pointer
// is good only as long as this node lives.
const XmlNode* XmlNode::child(std::string_view childName) const {
  for (const auto& c : childNodes) {
    if (c->name == childName) return c.get();
  }
  return nullptr;
}

// A missing child and one without text both give an empty string; use child() to tell them apart.
std::string XmlNode::child_text(std::string_view childName) const {
  const XmlNode* c = child(childName);
  return c ? c->text : std::string();
}

// Keeps document order; empty when nothing matches. The pointers stay owned by this node.
std::vector<const XmlNode*> XmlNode::children(std::string_view childName) const {
  std::vector<const XmlNode*> out;
  for (const auto& c : childNodes) {
    if (c->name == childName) out.push_back(c.get());
  }
  return out;
}

// Appends to list without clearing it. A match comes before the matches inside it, so the order is
// that of the start tags; the node itself is not tested.
void XmlNode::descendants(std::string_view childName, std::vector<const XmlNode*>& list) const {
  for (const auto& c : childNodes) {
    if (c->name == childName) list.push_back(c.get());
    c->descendants(childName, list);
  }
}

// Ask by the name without its prefix, as the parser stored it. A missing attribute and an empty
// one give the same result.
std::string XmlNode::attribute(std::string_view attributeName) const {
  const auto it = attributes.find(std::string(attributeName));
  return it == attributes.end() ? std::string() : it->second;
}
