// DSD to PCM: a symmetric 96-tap FIR low-pass over the 1-bit stream, evaluated a byte at
// a time through lookup tables of partial sums, giving one float sample (full scale about
// 1.0) per DSD byte, that is PCM at one eighth of the DSD bit rate. One converter per
// channel; the tables are shared and built once.
#pragma once

#include <cstdint>

struct DsdConverter {
  uint8_t fifo[16];  // the last 16 input bytes; older halves bit-reversed in place
  uint32_t pos = 0;  // where the next byte goes
};

// Builds the shared tables (idempotent; call before the decode thread uses them).
void dsd_conv_tables();
// A converter whose history is DSD silence (0x69 bytes), at position 0.
DsdConverter dsd_conv_new();
// Fills the history with DSD silence and keeps the position.
void dsd_conv_reset(DsdConverter* conv);
// Converts count bytes taken every src_stride bytes (bit-reversed first when lsb_first:
// the first bit in time is the least significant) into floats every dst_stride slots.
void dsd_conv_translate(DsdConverter* conv, uint32_t count, const uint8_t* src, uint32_t src_stride,
                        bool lsb_first, float* dst, uint32_t dst_stride);
// The byte with its bits in reverse order.
uint8_t dsd_bit_reverse(uint8_t byte);
