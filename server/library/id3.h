// ID3 tags: ID3v2.2, 2.3 and 2.4 anywhere in a file (MP3, AIFF, DSF, DSDIFF and WAV chunks,
// in front of FLAC data) and ID3v1 at the end of MP3 files. Frames are read one at a time
// from the file; only a whole-tag-unsynchronised 2.2/2.3 tag is loaded (at most 16 MiB).
// Nothing is reported: a bad header or frame ends the tag or skips the frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_read.h"
#include "server/library/library.h"

namespace library {

// Byte length of the ID3v2 tag whose header starts at offset (footer included), or 0.
uint64_t id3v2_tag_size(platform::FileHandle file, uint64_t offset);
// Reads the ID3v2 tag at tagOffset into tags by the field rules; bounded by the file end.
void read_id3v2_tag(platform::FileHandle file, uint64_t tagOffset, uint64_t fileSize, Tags& tags);
// Reads the 128-byte ID3v1 tag at the end of the file; it only fills empty fields.
void read_id3v1_tag(platform::FileHandle file, uint64_t fileSize, Tags& tags);

// Decodes one text frame body (encoding byte, then the text) and stores its values by the
// frame id (ID3v2.3/2.4 names).
void apply_id3_text_frame(Tags& tags, std::string_view id, std::string_view body);
// UTF-16 units to UTF-8, starting in the given byte order: FEFF is dropped, FFFE is dropped
// and swaps the order; NUL units stay (they separate values); a lone surrogate is U+FFFD.
std::string decode_utf16(std::string_view bytes, bool bigEndian);
// The pieces between NUL bytes, trimmed, empty ones dropped.
std::vector<std::string> split_values(std::string_view text);
// Drops every 0x00 that directly follows 0xFF.
void remove_unsynchronisation(std::string& bytes);

}  // namespace library
