// Stream properties of track files without decoding: each container reader looks only at
// the header structures it needs, with small positioned reads and bounded chunk or box
// walks (256 chunks, 64 property sub-chunks, 64 top-level MP4 boxes), so damaged files
// cost little. Readers never report errors: false means no usable stream properties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_read.h"
#include "server/library/library.h"

namespace library {

// Opens the file, reads the properties of its container into props, then its tags into
// tags (whatever the properties gave), and closes it. fileSize is the size the folder walk
// recorded and bounds every read. False when the file cannot be opened, the format is not
// 1 to 7 (no tags are read then) or the stream properties could not be read.
bool probe_audio_file(const std::u16string& path, AudioFormat format, uint64_t fileSize,
                      AudioProps& props, Tags& tags);

// Container readers on an open file: true when the properties were read.
bool probe_wav(platform::FileHandle file, uint64_t fileSize, AudioProps& props);
bool probe_flac(platform::FileHandle file, uint64_t fileSize, AudioProps& props);
bool probe_aiff(platform::FileHandle file, uint64_t fileSize, AudioProps& props);
bool probe_dsf(platform::FileHandle file, uint64_t fileSize, AudioProps& props);
bool probe_dff(platform::FileHandle file, uint64_t fileSize, AudioProps& props);
bool probe_mp3(platform::FileHandle file, uint64_t fileSize, AudioProps& props);
bool probe_mp4(platform::FileHandle file, uint64_t fileSize, AudioProps& props);

// Payload start and end (offsets into data) of the first box of `type` among the boxes that
// fill data[0, size), or none.
struct MemoryBox {
  size_t payload = 0;
  size_t end = 0;
};
std::optional<MemoryBox> find_box(const uint8_t* data, size_t size, const char* type);

// A floating value as u32, truncated toward zero; 0 when it is not finite, negative or does
// not fit.
uint32_t checked_u32(double value);
// An integer product as u32; 0 when it does not fit.
uint32_t checked_u32(uint64_t value);

}  // namespace library
