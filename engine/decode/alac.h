// Apple Lossless frame decoder: the magic cookie that configures it, and one MP4 sample
// (one ALAC frame) at a time into interleaved left-justified int32 stereo frames. Exact
// integer arithmetic; keeps no state between frames but its buffers. One thread per decoder.
#pragma once

#include <cstdint>

struct AlacConfig {
  uint32_t frame_length;  // samples per channel in a full frame
  uint8_t compatible_version;
  uint8_t bit_depth;  // 16, 20, 24 or 32
  uint8_t pb;         // Rice history multiplier
  uint8_t mb;         // Rice initial history
  uint8_t kb;         // Rice parameter limit
  uint8_t channels;
  uint16_t max_run;
  uint32_t max_frame_bytes;
  uint32_t sample_rate;  // Hz; 0 = unknown
};

// Reads the 24-byte cookie, bare or behind `frma` and `alac` atom headers. False when it is
// short or outside what the decoder handles.
bool alac_parse_cookie(const uint8_t* data, uint64_t len, AlacConfig* out);

struct AlacDecoder;
// A decoder for this configuration, or null when its buffers cannot be allocated.
AlacDecoder* alac_new(const AlacConfig& config);
// Decodes one frame into out (room for frame_length frames of two int32): the frames
// written, or -1 for a damaged frame. Mono is written to both channels; of more channels
// only the first pair is output.
int64_t alac_decode(AlacDecoder* decoder, const uint8_t* packet, uint64_t len, int32_t* out);
void alac_free(AlacDecoder* decoder);
