// The comparison keys of album building, folder tagging and the tag views: lower-cased
// texts (UTF-16 lower-casing, one unit to one unit), their ids, and natural order.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace library {

std::u16string utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::u16string_view text);

// Each UTF-16 unit lower-cased.
std::u16string lower_wide(std::u16string_view text);
// The UTF-8 text lower-cased through its UTF-16 form.
std::string lower_text(std::string_view text);
// Library id of a text that is already lower case: FNV-1a 64 of its UTF-16LE bytes from
// library_id_seed, never 0.
uint64_t text_id(std::string_view lowered);
// Natural order ignoring case: runs of digits compare by value ("Album 2" < "Album 10").
int natural_compare(std::string_view a, std::string_view b);

}  // namespace library
