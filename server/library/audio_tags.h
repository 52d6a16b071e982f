// Tags by container: finds the ID3 tags inside WAV, AIFF, DSF and DSDIFF files and in front
// of FLAC and MP3 data, and reads RIFF INFO lists, FLAC Vorbis comments and pictures and MP4
// item lists itself. Where a file has two sources, the second only fills the gaps of the
// first. Walks are bounded (1024 chunks or blocks, 4096 boxes or items); only tag bodies
// are loaded (INFO lists and Vorbis comments up to 4 MiB, MP4 values up to 64 KiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/file_read.h"
#include "server/library/library.h"

namespace library {

// Reads the tags of an open track file of the given format (1 to 7) into tags.
void read_audio_tags(platform::FileHandle file, AudioFormat format, uint64_t fileSize, Tags& tags);

void read_wav_tags(platform::FileHandle file, uint64_t fileSize, Tags& tags);
void read_flac_tags(platform::FileHandle file, uint64_t fileSize, Tags& tags);
void read_mp4_tags(platform::FileHandle file, uint64_t fileSize, Tags& tags);

// A "LIST" chunk body (beginning with "INFO") loaded in memory.
void read_riff_info(const uint8_t* body, size_t length, Tags& tags);
// A VORBIS_COMMENT block body (vendor, count, comments) loaded in memory.
void read_vorbis_comments(const uint8_t* body, size_t length, Tags& tags);

// Payload start and end of one MP4 box.
struct BoxRange {
  uint64_t payload = 0;
  uint64_t end = 0;
};
// The first box of `type` among the boxes that fill [begin, end) of the file (at most 4096
// looked at), or none.
std::optional<BoxRange> find_box_in_file(platform::FileHandle file, uint64_t begin, uint64_t end,
                                         const char* type);

}  // namespace library
