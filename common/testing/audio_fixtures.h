// Audio fixtures made in code for the tests: WAV, AIFF/AIFC, raw PCM and FLAC (native
// and Ogg, through libFLAC's encoder) with samples that encode their frame index, mutators
// that break them in known ways. The decoder harness is engine/decode/tests/decoder_harness.h;
// the other containers of the media server's library are built in media_fixtures.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>


namespace fixtures {

using Bytes = std::vector<uint8_t>;

// A signed sample of `bits` bits for (frame, channel): a hash of both, so a lost, doubled or
// swapped frame or channel shows, and every bit of the sample is exercised.
int32_t pattern_sample(uint64_t frame, uint32_t channel, uint32_t bits);
// 24-bit stereo samples whose top bytes alternate the DoP markers 0x05 / 0xFA in both
// channels, the DSD bytes below them from pattern_sample.
std::vector<int32_t> dop_samples(uint32_t frames);

// Left-justifies a `bits`-bit sample into the engine's 32-bit sample.
int32_t justify(int32_t sample, uint32_t bits);

struct PcmLayout {
  uint32_t rate = 44100;
  uint32_t bits = 16;       // valid bits (32 for float)
  uint32_t channels = 2;
  uint32_t frames = 1000;
  uint32_t container = 0;   // bytes per sample; 0 = (bits + 7) / 8
  bool is_float = false;    // IEEE float, 4-byte container
  bool extensible = false;  // WAV: WAVE_FORMAT_EXTENSIBLE header
};

// Interleaved samples of the layout at `bits` (for float: the 24-bit values the floats are
// made of, value / 2^23).
std::vector<int32_t> pcm_samples(const PcmLayout& layout);
// The engine frames (left, right; left-justified) a decoder must produce for the layout:
// mono doubled, channels after the first two dropped.
std::vector<int32_t> expected_frames(const PcmLayout& layout);
// Engine frames of interleaved samples at `bits`.
std::vector<int32_t> frames_of(const std::vector<int32_t>& samples, uint32_t channels, uint32_t bits);

// The builders; samples empty = pcm_samples(layout).
Bytes make_wav(const PcmLayout& layout, const std::vector<int32_t>& samples = {});
// compression nullptr: plain AIFF; otherwise an AIFC with this 4-character code
// ("NONE", "twos", "sowt", "fl32", or anything to test refusal).
Bytes make_aiff(const PcmLayout& layout, const char* compression = nullptr,
                const std::vector<int32_t>& samples = {});
// Bare samples, as an "audio/L16" or "audio/L24" stream (big-endian) or little-endian.
Bytes make_raw(const PcmLayout& layout, bool big_endian, const std::vector<int32_t>& samples = {});

// The 80-bit extended-float encoding AIFF uses for its sample rate.
std::array<uint8_t, 10> aiff_rate(double rate);

// --- mutators (return the changed copy) ---
Bytes cut(Bytes bytes, size_t n);  // drops the last n bytes
// Offset of a chunk's header in a RIFF or FORM file (after the 12-byte form header), or
// std::string::npos.
size_t find_chunk(const Bytes& bytes, const char* id);
// Writes a (lying) size into a chunk header; the byte order follows the form type.
Bytes set_chunk_size(Bytes bytes, const char* id, uint32_t size);
// Inserts a chunk before the chunk `before`, with its pad byte when the payload is odd,
// and fixes the form size.
Bytes insert_chunk(Bytes bytes, const char* before, const char* id, const Bytes& payload);
Bytes flip_byte(Bytes bytes, size_t offset, uint8_t mask = 0xFF);
void put_le32(Bytes& bytes, size_t offset, uint32_t v);
void put_be32(Bytes& bytes, size_t offset, uint32_t v);

// --- FLAC ---
struct FlacLayout {
  uint32_t rate = 44100;
  uint32_t bits = 16;
  uint32_t channels = 2;
  uint32_t frames = 10000;
  bool ogg = false;
  uint32_t blocksize = 0;     // 0 = the encoder's default
  uint32_t seek_points = 0;   // evenly spaced seek points, filled in by the encoder
  uint32_t placeholders = 0;  // placeholder seek points added to the table
  uint32_t padding = 0;       // bytes of a PADDING block; 0 = none
  bool comment = false;       // a VORBIS_COMMENT block
  bool picture = false;       // a PICTURE block
};
// Interleaved samples of the layout (pattern_sample).
std::vector<int32_t> flac_samples(const FlacLayout& layout);
// Encodes with libFLAC; samples empty = flac_samples(layout). Empty result when the encoder
// refused.
Bytes make_flac(const FlacLayout& layout, const std::vector<int32_t>& samples = {});
// Native FLAC only: the byte offset of the first audio frame, found by walking the
// metadata block headers, and the MD5 stored in STREAMINFO.
size_t flac_first_frame_offset(const Bytes& flac);
std::array<uint8_t, 16> flac_stored_md5(const Bytes& flac);
// The MD5 FLAC keeps in STREAMINFO, over decoded engine frames: the first `channels`
// (1 or 2) samples of each frame at `bits`, little-endian, interleaved.
std::array<uint8_t, 16> frames_md5(const std::vector<int32_t>& frames, uint32_t channels,
                                   uint32_t bits);

}  // namespace fixtures
