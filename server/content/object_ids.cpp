// Object ids and argument numbers.
#include "server/content/object_ids.h"

#include <cstdio>

#include "common/soap_fault.h"
#include "server/library/library.h"

namespace {

// Both number readers below skip these characters at the front only; a blank behind the digits
// makes the text unreadable for them.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const ViewRow* view_row_of(char letter) {
  for (const ViewRow& row : kViewTable) {
    if (row.letter == letter) return &row;
  }
  return nullptr;
}

std::string hex_id(uint64_t id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit backwards, four bits a step, so leading zeros stay: 0x2A gives
  // fourteen zeros and "2a".
  for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<size_t>(i)] = kDigits[id & 0xF];
  return out;
}

std::optional<uint64_t> parse_hex_id(std::string_view part) {
  if (part.size() != 16) return std::nullopt;
  size_t i = 0;
  while (i < part.size() && is_c_space(part[i])) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  // The prefix counts only with a digit behind it; otherwise the "0" is read as a digit and the
  // "x" is then refused.
  if (i + 2 < part.size() && part[i] == '0' && (part[i + 1] == 'x' || part[i + 1] == 'X') &&
      hex_digit(part[i + 2]) >= 0) {
    i += 2;
  }
  if (i == part.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < part.size(); ++i) {
    const int d = hex_digit(part[i]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);  // at most 16 digits: no overflow
  }
  // A minus sign and fifteen digits with the value 1 give 0xFFFFFFFFFFFFFFFF.
  return negative ? 0 - v : v;
}

// The parts point into id, which must outlive them. An empty id gives one empty part, so parts[0]
// exists for every id.
std::vector<std::string_view> object_id_parts(std::string_view id) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t colon = id.find(':', start);
    parts.push_back(id.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

std::string folder_object_id(const library::Index& index, uint64_t id) {
  if (index.rootFolderIds.size() == 1 && index.rootFolderIds[0] == id) return "F";
  return "F" + hex_id(id);
}

std::string soap_text_argument(const SoapArguments& in, const std::string& name) {
  const auto it = in.find(name);
  return it == in.end() ? std::string() : it->second;
}

uint32_t soap_int_argument(const SoapArguments& in, const std::string& name) {
  const std::string text = soap_text_argument(in, name);
  if (text.empty()) return 0;
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t first = i;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Pinning the value to 2^32 keeps the next multiplication within 64 bits, and further digits
    // cannot bring it back into range.
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturates below
  }
  // The first test catches a text of blanks or a sign alone, the second anything left behind the
  // digits.
  if (i == first || i != text.size()) throw SoapFault("invalid " + name, 402);
  // Tested before the sign: "-1" gives 4294967295 by wrapping, and "-4294967296" gives the same by
  // saturating.
  if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  const uint32_t value = static_cast<uint32_t>(v);
  return negative ? 0u - value : value;
}
