// Where a seek reopens a track: from the facts its decoder learnt when the track was first
// played, the byte range to ask for, the position it lands on, the decoder format to start
// and the file header to put in front of the data. The request handler applies it; an MP4
// track's plan comes from the sample table kept in the MP4 index cache.
#pragma once

#include <cstdint>

#include "engine/controller.h"
#include "engine/decode/decoders.h"

inline constexpr uint32_t kSeekHeaderBytes = 256;

struct SeekPlan {
  uint64_t start = 0;    // first byte to ask for
  uint64_t end = 0;      // last byte (inclusive), 0 = to the end
  uint32_t target = 0;   // ms the reopened stream begins at
  TrackInfo forced;      // the decoder and format of the reopened stream
  uint8_t header[kSeekHeaderBytes] = {};
  uint32_t header_len = 0;
};

// 0 with *plan filled; -1 this track cannot be reopened at a position (logged); -3 the
// target is at or beyond the track's end.
int seek_plan(const TrackSlot& slot, uint32_t target, int verbosity, SeekPlan* plan);

// The 42-byte FLAC header (STREAMINFO only, MD5 unknown) rebuilt from the facts.
uint32_t build_flac_header(const FlacTrackFacts& facts, uint8_t* out);
// A DSF (92 bytes) or DSDIFF (74 + 4 x channels) header for `remaining` bytes of sound
// (DSF: per channel; DSDIFF: all channels).
uint32_t build_dsd_header(const DsdTrackFacts& facts, uint64_t remaining, uint8_t* out);
