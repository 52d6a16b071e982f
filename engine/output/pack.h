// Conversion of output-ring frames into the device's sample container (2, 3 or 4 bytes
// per sample, little-endian, left then right): gains with TPDF dither to the device's
// valid bits below unity, polarity, DoP markers, and silence valid for the format.
// Runs inside sink_fill with the output ring's lock held; bit-perfect at unity gain.
#pragma once

#include <cstdint>

// What the packing reads of the sink (a snapshot taken under the lock).
struct PackControls {
  int32_t dop = 0;               // cur_dop: frames are DoP when 1
  int32_t gain_left = 65536;     // 65536 = unity, 0 = muted
  int32_t gain_right = 65536;
  bool invert = false;
  uint32_t valid_bits = 0;       // dither target (dev_valid_bits)
};

// frames frames from src (a run that does not wrap) into out; returns the end written.
uint8_t* pack_samples(uint8_t* out, const uint8_t* src, uint32_t frames,
                      uint32_t container_bytes, const PackControls& c);
// count 32-bit samples (even) in the container; returns the end written.
uint8_t* pack_container(uint8_t* out, const int32_t* samples, uint32_t count,
                        uint32_t container_bytes);
// frames frames of silence for the format (zero, or DoP idle with running markers).
uint8_t* fill_silence(uint8_t* out, uint32_t frames, uint32_t container_bytes,
                      const PackControls& c);

// Engine start (and tests): DoP marker 0x05, dither state 0x9E3779B9.
void pack_reset_state();
