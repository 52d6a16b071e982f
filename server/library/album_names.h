// The names and keys of album building, which the copy labels, the tag views and folder
// tagging use too: disc markers in folder names, trimmed and split names, years, and the
// keys that group and order them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace library {

// The artist of an album whose tracks name different artists.
inline constexpr std::string_view kVariousArtists = "Various Artists";

// The disc number (1..99) that a name such as "CD1", "Disc 2 - Live" or "Album (Disc 2)"
// carries, or 0. *rest (when given) receives the name without its marker, trimmed with
// trim_separators, or the whole name when it has none.
uint32_t disc_number_of_folder(std::string_view name, std::string* rest);

// Removes blanks, tabs and -_,.:;()[]{} from both ends.
std::string trim_separators(std::string_view text);

// Path components at "\" and "/", empty ones dropped: "D:\Music\Album" -> D:, Music, Album.
std::vector<std::string> split_path_components(std::string_view path);

// Four leading ASCII digits of a date, else empty.
std::string year_of_date(std::string_view date);

// The keys of album building, folder tagging and the tag views: the text as UTF-16,
// lower-cased unit by unit; composite keys join their parts with U+001F.
std::u16string lower_key(std::string_view text);
inline constexpr char16_t kKeySeparator = u'\x1f';
// Library id of a key: FNV-1a 64 of its UTF-16LE bytes from library_id_seed, never 0.
uint64_t key_id(std::u16string_view key);
// Natural order; texts that it finds equal ("Album 01", "album 1") then go by code units,
// so an order never depends on the order in which entries were made or met.
int natural_then_units(std::u16string_view a, std::u16string_view b);

}  // namespace library
