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

// Fills albums, albumOrder and views of the index from its entries. The result depends on
// the entries alone: tracks are visited in path order and every tie is broken by id.
void build_album_index(Index& index);

// Sorts entries by path (UTF-16 unit by unit, as u16string::compare), ties by id.
void sort_by_path(std::vector<const Entry*>& entries);

// Short format text of a track: "FLAC 24/96", "WAV 16/44.1", "DSF DSD64", "M4A AAC", "MP3".
std::string format_label(const Entry& track);

// The title, followed by " [label]" when the album is one of several copies.
std::string album_display_title(const Album& album);

}  // namespace library
