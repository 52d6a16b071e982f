// Seek reopen planning: byte ranges, landing positions and the lead-in the decoder drops
// to land on the target, from saved FLAC, PCM, DSD facts and from length and duration, MP4
// from its kept sample table; the layouts of the DSD headers.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "engine/decode/mp4_index.h"
#include "engine/seek.h"

namespace {

// Checks how seek_plan turns a track's saved facts and a target in milliseconds into a byte range
// and a forced decoder choice. Helpers build the slots; tables then compare the result code and,
// where it is 0, the range and landing position. In these cases -1 marks a track that cannot be
// reopened at a position and -3 a target at the end. An end of 0 leaves the range open, any other
// is the last byte included. The MP4 test also depends on the index cache, which it fills first.
TrackSlot flac_slot(uint64_t total_samples, uint64_t metadata, uint64_t length,
                    std::vector<FlacSeekPoint> points) {
  TrackSlot s;
  s.present = true;
  s.decoderLetter = 'f';
  s.flacFactsSaved = true;
  s.flacFacts.seen = 1;
  s.flacFacts.rate = 44100;
  s.flacFacts.channels = 2;
  s.flacFacts.bits = 16;
  s.flacFacts.total_samples = total_samples;
  s.flacFacts.metadata_bytes = metadata;
  s.flacFacts.point_count = static_cast<uint32_t>(points.size());
  for (size_t i = 0; i < points.size(); ++i) s.flacFacts.points[i] = points[i];
  s.totalLength = length;
  return s;
}

// Sizes are given per channel, at 2822400 / 8 = 352800 bytes per second. DSF keeps 4096-byte
// blocks per channel and pads the last one, so 1764000 bytes become 431 blocks, or 1765376 bytes,
// for each channel in data_size. DSDIFF has no blocks, and its channel_bytes counts all channels
// together.
TrackSlot dsd_slot(bool dsdiff, uint32_t channels, uint64_t per_channel) {
  TrackSlot s;
  s.present = true;
  s.decoderLetter = 'd';
  s.dsdFactsSaved = true;
  DsdTrackFacts& f = s.dsdFacts;
  f.seen = 1;
  f.dsdiff = dsdiff;
  f.dsd_rate = 2822400;
  f.channels = channels;
  f.block_size = dsdiff ? 0 : 4096;
  f.data_offset = dsdiff ? 100 : 92;
  f.channel_bytes = dsdiff ? per_channel * channels : per_channel;
  f.data_size = dsdiff ? per_channel * channels : (per_channel + 4095) / 4096 * 4096 * channels;
  f.lsb_first = !dsdiff;
  return s;
}

TEST(SeekPlan, RangesAndPositionsByFormat) {
  // Pairs of sample number and byte offset, 10 s apart at 44100 Hz. The offsets count from the end
  // of the metadata, so the plan must add its size: a target of 25 s uses the point at 20 s and
  // starts at 8000 + 2000000.
  const std::vector<FlacSeekPoint> every10s = {{0, 0}, {441000, 1000000}, {882000, 2000000},
                                               {1323000, 3000000}};
  TrackSlot pcm;
  pcm.present = true;
  pcm.decoderLetter = 'p';
  pcm.pcmFactsSaved = true;
  // Sixty seconds at four bytes per frame. A target is rounded down to a whole frame: 1 ms is 44.1
  // frames, so the read starts at frame 44, and the landing position 44 * 1000 / 44100 rounds down
  // to 0 ms.
  pcm.pcmFacts = {.seen = 1, .data_offset = 44, .data_size = 44100 * 4 * 60, .rate = 44100,
                  .bytes_per_sample = 2, .channels = 2, .big_endian = 0};
  TrackSlot pcm_unknown_size = pcm;
  pcm_unknown_size.pcmFacts.data_size = 0;
  TrackSlot pcm_bad = pcm;
  pcm_bad.pcmFacts.bytes_per_sample = 5;
  TrackSlot mp3;
  mp3.present = true;
  mp3.decoderLetter = 'm';
  // With only length and duration known, the start is a proportion: 4000000 * 50000 / 200000 =
  // 1000000.
  mp3.totalLength = 4000000;
  mp3.durationHint = 200000;
  TrackSlot mp3_no_length = mp3;
  mp3_no_length.totalLength = 0;
  TrackSlot vorbis;
  vorbis.present = true;
  vorbis.decoderLetter = 'o';
  TrackSlot ogg_flac = flac_slot(1764000, 8000, 0, every10s);
  ogg_flac.flacFacts.ogg = 1;
  TrackSlot flac_no_facts;
  flac_no_facts.present = true;
  flac_no_facts.decoderLetter = 'f';

  struct Case {
    const char* name;
    TrackSlot slot;
    uint32_t target;
    int result;
    uint64_t start, end;
    uint32_t landed;
    char letter;
    uint64_t land_at = 0;  // FLAC: the target sample; DSD: the bytes per channel before it
  };
  // The 60 s FLAC without points aims for 28 s, so 6000000 * 28 / 60 = 2800000 bytes after the
  // metadata. In the second DSF case 1161 ms is byte 409600 per channel, the start of block 100;
  // 16 bytes earlier lies in block 99, so the read starts at 405504 per channel and a full 4096
  // bytes are dropped.
  const Case cases[] = {
      // A FLAC reopen starts at a frame before the target (the seek point before it, when
      // that is at most 12 s back) and the decoder drops up to the target sample.
      {"FLAC between the points at 20 s and 30 s: from the one at 20 s", flac_slot(1764000, 8000, 0, every10s),
       25000, 0, 8000 + 2000000, 0, 25000, 'f', 1102500},
      {"FLAC past the last point", flac_slot(1764000, 8000, 5008000, every10s), 35000, 0, 8000 + 3000000, 0,
       35000, 'f', 1543500},
      {"FLAC past the last point, length unknown", flac_slot(1764000, 8000, 0, every10s), 35000, 0,
       8000 + 3000000, 0, 35000, 'f', 1543500},
      {"FLAC without points, length known, near the start", flac_slot(441000, 42, 1000042, {}), 5000, 0, 42, 0,
       5000, 'f', 220500},
      {"FLAC without points, far into a known length: interpolated 2 s early",
       flac_slot(44100 * 60, 42, 42 + 6000000, {}), 30000, 0, 42 + 2800000, 0, 30000, 'f', 1323000},
      {"FLAC without points, length unknown", flac_slot(441000, 42, 0, {}), 5000, -1, 0, 0, 0, 0},
      {"FLAC at its end", flac_slot(441000, 42, 0, every10s), 10000, -3, 0, 0, 0, 0},
      {"FLAC without facts", flac_no_facts, 1000, -1, 0, 0, 0, 0},
      {"Ogg FLAC", ogg_flac, 1000, -1, 0, 0, 0, 0},
      {"PCM", pcm, 1500, 0, 44 + 66150 * 4, 44 + 44100 * 4 * 60 - 1, 1500, 'p'},
      {"PCM, a position between frames lands on the frame before", pcm, 1, 0, 44 + 44 * 4,
       44 + 44100 * 4 * 60 - 1, 0, 'p'},
      {"PCM of unknown size", pcm_unknown_size, 1000, 0, 44 + 44100 * 4, 0, 1000, 'p'},
      {"PCM at its end", pcm, 60000, -3, 0, 0, 0, 0},
      {"PCM of 5-byte samples", pcm_bad, 1000, -1, 0, 0, 0, 0},
      // DSD from a whole block (DSDIFF: 4 bytes) at least 16 bytes before the target, the
      // converter's history; the decoder drops the lead-in.
      {"DSF from a whole block", dsd_slot(false, 2, 352800 * 5), 1000, 0, 92 + 704512,
       92 + (352800 * 5 + 4095) / 4096 * 4096 * 2 - 1, 1000, 'd', 352800 - 352256},
      {"DSF whose target opens a block: from the block before", dsd_slot(false, 2, 352800 * 5), 1161, 0,
       92 + 405504 * 2, 92 + (352800 * 5 + 4095) / 4096 * 4096 * 2 - 1, 1161, 'd', 4096},
      {"DSDIFF 16 bytes early", dsd_slot(true, 2, 352800 * 5), 1001, 0, 100 + 353136 * 2,
       100 + 352800 * 5 * 2 - 1, 1001, 'd', 16},
      {"DSF at its end", dsd_slot(false, 2, 352800 * 5), 5000, -3, 0, 0, 0, 0},
      {"MP3 by length and duration", mp3, 50000, 0, 1000000, 0, 50000, 'm'},
      {"MP3 at its end", mp3, 200000, -3, 0, 0, 0, 0},
      {"MP3 of unknown length", mp3_no_length, 50000, -1, 0, 0, 0, 0},
      {"Ogg Vorbis", vorbis, 1000, -1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeekPlan plan;
    ASSERT_EQ(seek_plan(c.slot, c.target, 0, &plan), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(plan.start, c.start);
    EXPECT_EQ(plan.end, c.end);
    EXPECT_EQ(plan.target, c.landed);
    EXPECT_EQ(plan.forced.letter, c.letter);
    if (c.letter == 'f' || c.letter == 'd') {
      EXPECT_EQ(plan.forced.format.land, 1);
      EXPECT_EQ(plan.forced.format.land_at, c.land_at);
    }
  }
}

TEST(SeekPlan, PcmReopenCarriesTheFormat) {
  TrackSlot s;
  s.present = true;
  s.decoderLetter = 'p';
  s.pcmFactsSaved = true;
  s.pcmFacts = {.seen = 1, .data_offset = 54, .data_size = 0, .rate = 96000, .bytes_per_sample = 3,
                .channels = 2, .big_endian = 1};
  SeekPlan plan;
  ASSERT_EQ(seek_plan(s, 500, 0, &plan), 0);
  // The range begins inside the sample data and no header is put before it, so rate, sample width,
  // channels and byte order must travel in the plan.
  EXPECT_EQ(plan.header_len, 0u);
  EXPECT_EQ(plan.forced.format.rate, 96000);
  EXPECT_EQ(plan.forced.format.bytes_per_sample, 3);
  EXPECT_EQ(plan.forced.format.channels, 2);
  EXPECT_EQ(plan.forced.format.big_endian, 1);
}

TEST(SeekPlan, DsdHeaderLayouts) {
  uint8_t h[kSeekHeaderBytes];
  const TrackSlot dsf = dsd_slot(false, 2, 1000000);
  ASSERT_EQ(build_dsd_header(dsf.dsdFacts, 500000, h), 92u);
  EXPECT_EQ(std::memcmp(h, "DSD ", 4), 0);
  EXPECT_EQ(std::memcmp(h + 28, "fmt ", 4), 0);
  EXPECT_EQ(std::memcmp(h + 80, "data", 4), 0);
  // The size passed in counts bytes of one channel, while the header stores one-bit samples:
  // 500000 * 8 = 4000000.
  uint64_t samples = 0;
  std::memcpy(&samples, h + 64, 8);
  EXPECT_EQ(samples, 500000u * 8);
  EXPECT_EQ(h[60], 1);  // LSB first
  const TrackSlot dff = dsd_slot(true, 3, 1000000);
  // The channel list takes four bytes per channel, so three channels give 74 + 12 = 86 and two
  // give 82. Stereo uses the names SLFT and SRGT, three channels the numbered ones.
  ASSERT_EQ(build_dsd_header(dff.dsdFacts, 600000, h), 74u + 12);
  EXPECT_EQ(std::memcmp(h, "FRM8", 4), 0);
  EXPECT_EQ(std::memcmp(h + 62, "C001C002C003DSD ", 16), 0);
  const TrackSlot dff2 = dsd_slot(true, 2, 1000000);
  ASSERT_EQ(build_dsd_header(dff2.dsdFacts, 600000, h), 82u);
  EXPECT_EQ(std::memcmp(h + 62, "SLFTSRGTDSD ", 12), 0);
}

}  // namespace

// An MP4 track reopens at the byte of the sample holding the target, from the sample table
// its first play left in the index cache; AAC one packet early for its pre-roll.
TEST(SeekPlan, Mp4ReopensAtTheKeptSampleTable) {
  // The cache outlives a single test, so it is emptied here and again at the end to keep tables
  // from leaking between tests.
  mp4_index_clear();
  const auto kept = [](uint32_t codec, uint64_t mdat_end) {
    Mp4Track t;
    t.codec = codec;
    t.media_timescale = 44100;
    t.sample_count = 100;  // 4096 frames each
    for (uint32_t i = 0; i < 100; ++i) {
      t.sample_sizes.push_back(3000);
      t.sample_offsets.push_back(1000 + uint64_t{i} * 3000);
    }
    t.stts_count = 1;
    t.stts = {{100, 4096}};
    const int32_t id = mp4_index_put(&t, mdat_end);
    // The entry belongs to the shared cache, so it is looked up and changed while the cache's lock
    // is held.
    std::unique_lock lock(mp4_index_lock());
    mp4_index_find(id)->output_rate = 44100;
    return id;
  };
  const auto slot = [](int32_t id) {
    TrackSlot s;
    s.present = true;
    s.decoderLetter = 'a';
    s.mp4FactsSaved = true;
    // The duration is cut to whole milliseconds, 409600 * 1000 / 44100 = 9287; the case at the end
    // asks for this same value and gets -3.
    s.mp4Facts = {.valid = 1, .index_id = id, .duration_ms = 100 * 4096 * 1000 / 44100, .codec = "ALAC",
                  .rate = 44100, .bits = 16};
    return s;
  };
  const int32_t alac = kept(kMp4CodecAlac, 1000 + 100 * 3000);
  const int32_t aac = kept(kMp4CodecAac, 0);
  TrackSlot gone = slot(alac);
  gone.mp4Facts.index_id = 999;
  TrackSlot no_facts = slot(alac);
  no_facts.mp4FactsSaved = false;  // an ADTS stream: by length and duration, here unknown
  struct Case {
    const char* name;
    TrackSlot slot;
    uint32_t target;
    int result;
    uint64_t start, end;
    uint32_t landed, first_sample;
    uint64_t lead;  // frames dropped after the sample's start, to land on the target
  };
  // A target of 5 s is frame 220500, which falls in sample 53; that one starts at frame 53 * 4096
  // = 217088, leaving 3412 frames to drop. AAC reads from sample 52, but its lead is the same
  // 3412, so the extra packet is not part of that count.
  const Case cases[] = {
      {"ALAC: the sample holding 5 s", slot(alac), 5000, 0, 1000 + 53 * 3000, 1000 + 100 * 3000 - 1, 5000, 53,
       220500 - 53 * 4096},
      {"ALAC at 0", slot(alac), 0, 0, 1000, 1000 + 100 * 3000 - 1, 0, 0, 0},
      {"AAC: one packet early, the mdat's end unknown", slot(aac), 5000, 0, 1000 + 52 * 3000, 0, 5000, 52,
       220500 - 53 * 4096},
      {"at the end", slot(alac), 100 * 4096 * 1000 / 44100, -3, 0, 0, 0, 0, 0},
      {"the sample table no longer kept", gone, 5000, -1, 0, 0, 0, 0, 0},
      {"no MP4 facts", no_facts, 5000, -1, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeekPlan plan;
    ASSERT_EQ(seek_plan(c.slot, c.target, 0, &plan), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(plan.start, c.start);
    EXPECT_EQ(plan.end, c.end);
    EXPECT_EQ(plan.target, c.landed);
    EXPECT_EQ(plan.header_len, 0u);
    EXPECT_EQ(plan.forced.letter, 'a');
    EXPECT_EQ(plan.forced.sub_letter, 'm');
    // The plan names the table by its id and does not carry it, so the entry must still be in the
    // cache when the track is reopened.
    EXPECT_EQ(plan.forced.format.mp4_index_id, c.slot.mp4Facts.index_id);
    EXPECT_EQ(plan.forced.format.mp4_first_sample, c.first_sample);
    EXPECT_EQ(plan.forced.format.land_at, c.lead);
  }
  mp4_index_clear();
}
