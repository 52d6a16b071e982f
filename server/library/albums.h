// Album building: groups the tracks of a new library index into albums (disc folders under
// their album, sibling folders joined, copies labelled), orders them and builds the tag views.
// Runs on the thread that owns the unpublished index; no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/library.h"

namespace library {

// The artist of an album whose tracks name different artists.
inline constexpr std::string_view kVariousArtists = "Various Artists";

// Fills albums, albumOrder and views of the index from its entries. The result depends on
// the entries alone: tracks are visited in path order and every tie is broken by id.
void build_album_index(Index& index);

// The disc number (1..99) that a name such as "CD1", "Disc 2 - Live" or "Album (Disc 2)"
// carries, or 0. *rest (when given) receives the name without its marker, trimmed with
// trim_separators, or the whole name when it has none.
uint32_t disc_number_of_folder(std::string_view name, std::string* rest);

// Sorts entries by path (UTF-16 unit by unit, as u16string::compare), ties by id.
void sort_by_path(std::vector<const Entry*>& entries);

// Short format text of a track: "FLAC 24/96", "WAV 16/44.1", "DSF DSD64", "M4A AAC", "MP3".
std::string format_label(const Entry& track);

// The title, followed by " [label]" when the album is one of several copies.
std::string album_display_title(const Album& album);

// Four leading ASCII digits of a date, else empty.
std::string year_of_date(std::string_view date);

// Removes blanks, tabs and -_,.:;()[]{} from both ends.
std::string trim_separators(std::string_view text);

// Path components at "\" and "/", empty ones dropped: "D:\Music\Album" -> D:, Music, Album.
std::vector<std::string> split_path_components(std::string_view path);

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
