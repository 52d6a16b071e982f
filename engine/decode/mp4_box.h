// MP4/M4A index parsers: the box walk, the first audio track of a `moov` (codec set-up,
// time scales, edit and gapless information) and its sample tables, the samples of a
// `moof`, and the AAC AudioSpecificConfig. Pure functions of the bytes they are given;
// boxes are read in place, never copied. Any thread.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr uint32_t kMp4CodecNone = 0, kMp4CodecAac = 1, kMp4CodecAlac = 2;
// Most samples, chunks, time-to-sample entries and fragment samples an index may declare.
inline constexpr uint64_t kMp4MaxEntries = 64ull * 1024 * 1024;

struct Mp4TimeToSample {
  uint32_t count;  // samples
  uint32_t delta;  // media time units per sample
};

struct Mp4Track {
  uint32_t codec = kMp4CodecNone;
  uint8_t config[64] = {};  // AAC: AudioSpecificConfig; ALAC: the 24-byte cookie
  uint64_t config_len = 0;
  uint32_t channels = 0;
  uint32_t entry_rate = 0;  // integer part of the sample entry's rate
  uint32_t media_timescale = 0;
  uint32_t movie_timescale = 0;
  uint64_t media_duration = 0;  // media units; the stts sum when mdhd gives 0
  uint32_t sample_count = 0;
  std::vector<uint32_t> sample_sizes;
  std::vector<uint64_t> sample_offsets;  // absolute file offsets
  uint32_t stts_count = 0;
  std::vector<Mp4TimeToSample> stts;
  bool has_edit = false;
  int64_t edit_media_time = 0;           // media units
  uint64_t edit_segment_duration = 0;    // movie units
  bool has_gapless = false;
  uint32_t encoder_delay = 0;
  uint32_t end_padding = 0;
  uint64_t valid_length = 0;
  bool fragmented = false;  // no samples here; they come in `moof` boxes
  uint32_t track_id = 0;
  uint32_t default_sample_duration = 0;  // from the matching trex
  uint32_t default_sample_size = 0;
};

// Frees the three tables and zeroes the sample and time-to-sample counts.
void free_track_tables(Mp4Track& track);

struct FragmentSample {
  uint64_t offset;    // absolute file offset
  uint32_t size;      // bytes
  uint32_t duration;  // media units
};

struct Mp4Payload {
  const uint8_t* data = nullptr;
  uint64_t len = 0;
};

// One box of a buffer level: its type, payload and the offset of its header in the buffer.
struct Mp4Box {
  uint32_t type;
  Mp4Payload payload;
  uint64_t start;
};

// Walks the boxes of one buffer level; a malformed box (size below its header or past the
// buffer) ends the walk.
class Mp4BoxWalker {
 public:
  Mp4BoxWalker(const uint8_t* data, uint64_t len) : data_(data), len_(len) {}
  bool next(Mp4Box* box);

 private:
  const uint8_t* data_;
  uint64_t len_;
  uint64_t pos_ = 0;
};

constexpr uint32_t mp4_fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// The first box of this type among the boxes of the buffer (one level), or false.
bool find_box(const uint8_t* data, uint64_t len, uint32_t type, Mp4Payload* out);

// Fills the track from a whole `moov` payload. On failure *reason is a static text or null
// (nothing usable) and the track owns no tables.
bool parse_moov(const uint8_t* data, uint64_t len, Mp4Track* track, const char** reason);

// Reads the iTunSMPB gapless text of a `moov` payload into the track, when there is one.
void parse_itunsmpb(const uint8_t* data, uint64_t len, Mp4Track* track);

inline constexpr int kMoofMalformed = -1;
inline constexpr int kMoofTableFull = -2;  // more samples than the table holds
// Stores the samples of the track's fragments of a `moof` payload (its box header starts at
// moof_offset in the file) into table. Returns the number stored, kMoofMalformed, or
// kMoofTableFull when the fragment holds more than capacity samples.
int parse_moof(const uint8_t* data, uint64_t len, uint64_t moof_offset, const Mp4Track& track,
               FragmentSample* table, int capacity);

struct AudioSpecificConfig {
  uint32_t object_type;
  uint32_t frequency;  // Hz
  uint32_t channel_config;
};
bool parse_audio_specific_config(const uint8_t* data, uint64_t len, AudioSpecificConfig* out);
// The standard AAC sampling frequencies by index (0 to 12).
uint32_t aac_frequency(uint32_t index);

// Time to sample: the delta of sample i (the last entry's beyond the table, 0 without one),
// and the sum of the deltas of samples 0 .. i-1.
uint64_t mp4_sample_duration(const Mp4Track& track, uint64_t i);
uint64_t mp4_sample_time(const Mp4Track& track, uint64_t i);
