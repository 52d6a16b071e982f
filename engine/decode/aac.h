// AAC access units decoded through FAAD2 (libfaad), loaded on first use so that the engine
// runs without it and says what to install; the rules of ADTS framing. Output: interleaved
// left-justified int32 stereo frames (mono on both channels, of more channels the first
// two). One thread per decoder.
#pragma once

#include <cstdint>

struct AacDecoder;

// A decoder for this AudioSpecificConfig (rate in Hz; 0 channels = 2), or null with
// *reason set to a static text.
AacDecoder* aac_new(const uint8_t* config, uint64_t len, uint32_t rate, uint32_t channels,
                    const char** reason);
// Decodes one access unit: the frames (valid until the next call) and their count, or -1
// when the decoder failed. A unit the library rejects gives 0 frames.
int64_t aac_decode(AacDecoder* decoder, const uint8_t* unit, uint64_t len, const int32_t** frames);
// What the decoder still holds at the end of the stream.
int64_t aac_drain(AacDecoder* decoder, const int32_t** frames);
// Hz: from the configuration until the first decoded frame reports its own.
uint32_t aac_output_rate(const AacDecoder* decoder);
void aac_free(AacDecoder* decoder);

// Tests only: the library file to load in place of libfaad, before the first aac_new of
// the process or after aac_reset_library_for_tests.
void aac_set_library_for_tests(const char* name);

struct AdtsHeader {
  uint32_t profile;         // object type - 1
  uint32_t freq_index;
  uint32_t channel_config;
  uint32_t frame_length;    // header included
  uint32_t header_length;   // 7, or 9 with a CRC
};
// The sync test on 7 bytes: sync word, layer 0, a frame longer than its header, a
// standard frequency.
bool adts_sync(const uint8_t* h);
AdtsHeader adts_header(const uint8_t* h);
// The 2-byte AudioSpecificConfig a header stands for.
void adts_config(const AdtsHeader& header, uint8_t out[2]);
