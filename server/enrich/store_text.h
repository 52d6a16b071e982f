// The small text helpers of the enrichment store and its file: field escapes, lists joined
// with 0x1F, tag records as nine fields, lower-cased wide keys and the genre placeholder
// test. No state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/tag_writers.h"

namespace enrich {

using library::TagRecord;

inline constexpr char kListSeparator = '\x1f';

// Backslash, tab, LF and CR become \\, \t, \n and \r; every other byte stays.
std::string escape_store_field(std::string_view text);
// The reverse: \t \n \r give tab, LF, CR; a backslash before any other byte gives that
// byte; a backslash at the very end stays.
std::string unescape_store_field(std::string_view text);

// The items with the separator between them; no item gives "".
std::string join_list(const std::vector<std::string>& list, std::string_view separator);
// The pieces between separators, empty ones kept; an empty text gives no piece.
std::vector<std::string_view> split_text(std::string_view text, char separator);

// Appends, each after a tab: escaped title, album, date, the four lists joined with 0x1F
// and escaped, track and disc in decimal.
void write_tag_record(std::string& line, const TagRecord& record);
// The record of fields n .. n+8 of a split line; an empty record when the line is shorter.
TagRecord parse_tag_record(const std::vector<std::string_view>& fields, size_t n);

// Leading decimal digits as a number (saturated); anything else gives 0.
uint64_t store_number(std::string_view field);

// The text lower-cased in place with the server's fixed case map, and returned.
std::u16string& lower_case_wide(std::u16string& text);
// UTF-8 path to its store key: its UTF-16 form lower-cased.
std::u16string store_key_of_path(std::string_view utf8);

// The text as a JSON string: a backslash before " and \, bytes 0x00..0x1F as \u00xx
// (lower-case digits), every other byte (UTF-8 included) unchanged.
std::string json_quote(std::string_view text);

// True when the genre, lower-cased with its letters and digits kept, is empty, "unknown"
// or "other".
bool is_placeholder_genre(std::string_view genre);

}  // namespace enrich
