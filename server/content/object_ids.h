// ContentDirectory object ids: "0" the root; "F" the Folders container and "F" + 16 hex
// digits a folder or track; "A" the Albums and "A:" + 16 digits an album; a view letter,
// "L:" + 16 digits a value and "L:v:" + 16 digits an album under it. Written lower case,
// read in either case. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/xml.h"

namespace library {
struct Index;
}

// One container of the Albums row and the tag views.
struct ViewRow {
  char letter;
  const char* title;
  int32_t view;            // -1 the albums, else the tag view index
  const char* gating_tag;  // the optional tag that offers it at the root; null: always
};
inline constexpr ViewRow kViewTable[] = {
    {'A', "Albums", -1, nullptr},     {'R', "Artists", 0, nullptr},
    {'P', "Album Artists", 1, nullptr}, {'G', "Genres", 2, nullptr},
    {'C', "Composers", 3, nullptr},   {'Y', "Years", 4, nullptr},
    {'D', "Conductors", 5, "conductor"}, {'O', "Orchestras", 6, "orchestra"},
    {'S', "Soloists", 7, "soloists"}, {'E', "Ensembles", 8, "ensemble"},
    {'H', "Choirs", 9, "choir"},      {'W', "Works", 10, "work"},
};
// The row of the letter, or null.
const ViewRow* view_row_of(char letter);

// 16 lower-case hexadecimal digits.
std::string hex_id(uint64_t id);
// A 16-character id part as the C library reads hexadecimal: leading white space, a sign
// (minus negates modulo 2^64), a 0x prefix, then digits to the end. None unless the part
// is 16 characters and read whole.
std::optional<uint64_t> parse_hex_id(std::string_view part);

// The id split at every ":", empty parts kept ("R:" is "R" and "").
std::vector<std::string_view> object_id_parts(std::string_view id);

// "F", for the one library folder of a library with exactly one, else "F" + hex_id.
std::string folder_object_id(const library::Index& index, uint64_t id);

// The argument's text; empty when absent.
std::string soap_text_argument(const SoapArguments& in, const std::string& name);
// The argument as an unsigned 32-bit decimal (blanks, a sign, digits to the end; minus
// wraps, too large saturates); 0 when absent or empty; SoapFault 402 "invalid " + name
// when it is not a number.
uint32_t soap_int_argument(const SoapArguments& in, const std::string& name);
