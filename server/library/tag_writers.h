// Tag writers: a TagRecord (the nine editable tags) as an ID3v2.4 tag or a FLAC Vorbis
// comment, and tagged copies of audio files. A plain RIFF file (WAV) gets the ID3 tag in an
// appended "id3 " chunk, a FORM file (AIFF, AIFC) in an "ID3 " chunk, and a FLAC file is
// rewritten with a new VORBIS_COMMENT block and one 8192-byte PADDING block. A writer never
// changes its source: it writes a separate destination file (replaced when it exists), and
// the caller moves that over the source or deletes it. They only add tags: a RIFF/FORM file
// that already holds an ID3 chunk is refused, a FLAC file keeps its old comments.
// Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_read.h"
#include "server/library/library.h"

namespace library {

using ByteString = std::vector<uint8_t>;

// The editable tags: the first nine fields of library::Tags. Empty texts, empty list items
// and zero numbers are not written; numbers are plain decimal without a total.
struct TagRecord {
  std::string title, album, date;
  std::vector<std::string> artists, albumArtists, genres, composers;
  uint32_t track = 0;
  uint32_t disc = 0;
};
TagRecord tag_record_of(const Tags& tags);

// Largest body the formats can carry: an ID3 tag's syncsafe size has 28 bits, a FLAC
// metadata block's length 24 bits, a RIFF/FORM size 32 bits.
inline constexpr uint64_t kId3BodyLimit = (1u << 28) - 1;
inline constexpr uint64_t kFlacBlockLimit = (1u << 24) - 1;
inline constexpr uint64_t kFormSizeLimit = 0xFFFFFFFFu;

// Appends one UTF-8 text frame (encoding 3; the non-empty values joined by one 0x00) when
// at least one value is non-empty.
void id3v2_text_frame(ByteString& body, const char* id, const std::vector<std::string>& values);
// The whole ID3v2.4 tag: header, then TIT2 TALB TPE1 TPE2 TRCK TPOS TDRC TCON TCOM as far
// as they have values; no padding. Empty when the frames pass kId3BodyLimit (a size the
// header cannot hold).
ByteString build_id3v2_tag(const TagRecord& tags);

// Appends "name=value" when the value is non-empty.
void add_vorbis_field(std::vector<std::string>& comments, std::string_view name, std::string_view value);
// The FLAC Vorbis comment body (no framing bit): the old block's vendor and complete
// comments, unchanged and in their order, then the new fields. oldComment is the data of
// the source's VORBIS_COMMENT block, empty when it has none.
ByteString build_vorbis_comment(const TagRecord& tags, const ByteString& oldComment);

ByteString u32_be_bytes(uint32_t value);
ByteString u32_le_bytes(uint32_t value);
// One positioned write of count bytes; true only when all were written.
bool write_at_offset(platform::FileHandle file, uint64_t offset, const uint8_t* data, uint32_t count);

// Writes a copy of source with the tag appended as its last chunk (form false: RIFF with
// "id3 " and little-endian numbers; true: FORM with "ID3 " and big-endian numbers) and the
// form size rewritten. False with *error set; destination may then hold a partial copy.
bool write_riff_id3_copy(const std::string& source, const std::string& destination, bool form,
                         const ByteString& tag, std::string* error);
// Writes source rewritten with the tags: its metadata blocks without PADDING and
// VORBIS_COMMENT, the new comment, the padding, then its audio bytes unchanged.
bool write_flac_tags(const std::string& source, const std::string& destination,
                     const TagRecord& tags, std::string* error);

}  // namespace library
