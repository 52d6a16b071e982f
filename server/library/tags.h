// The rules by which every tag reader fills library::Tags: single texts keep the first
// value, lists collect distinct values in the order met, track and disc keep the first
// non-zero number, one embedded picture by a fixed preference; the key table of free-form
// tags (ID3 TXXX, Vorbis comments, MP4 freeform items, RIFF INFO). All text is stored as
// valid UTF-8: an invalid sequence becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_read.h"
#include "server/library/library.h"

namespace library {

// When the field is empty, assigns the value trimmed of blanks, tabs, CRs and LFs.
void set_if_empty(std::string& field, std::string_view value);
// Appends the trimmed value unless it is empty or already in the list (byte for byte).
void add_unique_value(std::vector<std::string>& list, std::string_view value);
// Skips leading spaces, then takes digits while the value is below 100000: "3/12" 3,
// " 07" 7, "A1" 0, "1234567" 123456.
uint32_t parse_leading_number(std::string_view text);
// Copies every field of source into target where target is still empty (text empty, list
// empty, number 0, no picture); lists whole, the three picture fields together.
void fill_missing_tags(Tags& target, const Tags& source);
// Stores a value under a free-form key (compared whole in ASCII upper case); unknown keys
// are ignored. Never splits the value.
void set_tag_by_key(Tags& tags, std::string_view key, std::string_view value);
// Records an embedded picture of `length` bytes at `offset` when it is JPEG or PNG, by the
// preference: the first picture, replaced by a later front cover; nothing replaces a front
// cover. haveFront belongs to the caller's tag structure and starts false.
void record_picture(platform::FileHandle file, Tags& tags, bool& haveFront, bool isFront,
                    uint64_t offset, uint64_t length);

// ID3v1 genre n (0 to 79), or nullptr.
const char* id3v1_genre(uint32_t n);
// ID3 genre references to names: "(17)" and "17" give "Rock", "(4)Disco-Funk" gives the
// refinement, "RX" "Remix", "CR" "Cover"; anything else is returned trimmed.
std::string resolve_id3_genre(std::string_view value);

// Drops trailing NUL bytes from the single texts and the four main lists.
void remove_trailing_nuls(Tags& tags);

}  // namespace library
