// The stereo extensible PCM format the engine hands an audio client, for the audio tests.
#pragma once

#include <cstring>

#include "platform/audio_devices.h"

inline platform::WaveFormat make_format(uint32_t rate, uint16_t valid, uint16_t container) {
  platform::WaveFormat f;
  f.format_tag = platform::kWaveFormatExtensible;
  f.channels = 2;
  f.samples_per_sec = rate;
  f.block_align = uint16_t(2 * container / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  f.bits_per_sample = container;
  f.cb_size = 22;
  f.valid_bits_per_sample = valid;
  f.channel_mask = 3;
  std::memcpy(f.sub_format, platform::kSubFormatPcm, 16);
  return f;
}
