// The headers a seek puts in front of the reopened data: the decoders take them for the
// file's own and decode the frames from the reopen point on.
#include <gtest/gtest.h>

#include "engine/decode/decode.h"
#include "common/testing/media_fixtures.h"
#include "engine/decode/tests/decoder_harness.h"
#include "engine/output/output_ring.h"
#include "engine/seek.h"

using namespace fixtures;

namespace {

// A FLAC file cut at a seek point behind the rebuilt header decodes to the frames from
// that point on.
TEST(SeekHeader, FlacHeaderInFrontOfAFrameDecodes) {
  const FlacLayout layout{.rate = 44100, .bits = 24, .channels = 2, .frames = 100000, .seek_points = 10};
  const std::vector<int32_t> samples = flac_samples(layout);
  const Bytes flac = make_flac(layout, samples);
  TestRing ring;
  const DecodeRun whole = run_decoder('f', flac);
  ASSERT_EQ(whole.result, DEC_FINISHED);
  const FlacTrackFacts facts = flac_track_facts();
  ASSERT_GE(facts.point_count, 3u);
  const FlacSeekPoint point = facts.points[2];
  uint8_t header[kSeekHeaderBytes];
  const uint32_t n = build_flac_header(facts, header);
  ASSERT_EQ(n, 42u);
  Bytes reopened(header, header + n);
  reopened.insert(reopened.end(), flac.begin() + static_cast<long>(facts.metadata_bytes + point.offset), flac.end());
  const DecodeRun run = run_decoder('f', reopened);
  EXPECT_EQ(run.result, DEC_FINISHED);
  EXPECT_EQ(run.pend_rate, 44100u);
  EXPECT_EQ(run.pend_bits, 24u);
  const std::vector<int32_t> want(whole.frames.begin() + static_cast<long>(2 * point.sample), whole.frames.end());
  EXPECT_TRUE(run.frames == want);
  EXPECT_EQ(flac_track_facts().total_samples, facts.total_samples);
  // Landing on a sample inside the frames: what precedes it is dropped.
  TrackFormat land;
  land.land = 1;
  land.land_at = point.sample + 777;
  const DecodeRun landed = run_decoder('f', reopened, land);
  const std::vector<int32_t> rest(whole.frames.begin() + static_cast<long>(2 * land.land_at), whole.frames.end());
  EXPECT_TRUE(landed.frames == rest);
}

// A DSF or DSDIFF file reopened by the seek plan, behind the synthesised header, lands on
// the target: the output is the full decode's from the target frame on, as DoP or
// converted to PCM (the converter's history included, also where the target opens a
// block).
TEST(SeekHeader, DsdHeaderInFrontOfTheSoundDataLandsOnTheTarget) {
  struct Case {
    bool dop;
    uint32_t ms;
  };
  for (const bool dff : {false, true}) {
    const size_t bytes = 352800 * 2 + 1000;  // 2 s of DSD64 and a part-filled last block
    DsdLayout layout{.rate = 2822400, .channels = 2, .samples = bytes * 8};
    for (uint32_t c = 0; c < 2; ++c) {
      Bytes d(bytes);
      for (size_t i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(pattern_sample(i, c, 8));
      layout.data.push_back(d);
    }
    const Bytes file = dff ? make_dff(layout) : make_dsf(layout);
    for (const Case c : {Case{true, 1000}, Case{false, 1000}, Case{false, 1161}}) {  // 1161 ms opens a block
      SCOPED_TRACE(testing::Message() << (dff ? "DSDIFF " : "DSF ") << (c.dop ? "DoP " : "PCM ") << c.ms << " ms");
      TestRing ring;
      {
        std::lock_guard<RingLock> lock(g_out_ring.lock);
        g_sink.dop_allowed = c.dop;
      }
      const DecodeRun whole = run_decoder('d', file);
      ASSERT_EQ(whole.result, DEC_FINISHED);
      ASSERT_EQ(whole.pend_dop, c.dop ? 1 : 0);
      TrackSlot slot;
      slot.present = true;
      slot.decoderLetter = 'd';
      slot.dsdFactsSaved = true;
      slot.dsdFacts = dsd_track_facts();
      SeekPlan plan;
      ASSERT_EQ(seek_plan(slot, c.ms, 0, &plan), 0);
      ASSERT_LT(plan.end, file.size());
      EXPECT_EQ(plan.target, c.ms);
      // The stream reopens at a whole block (bytes per channel skipped); the decoder drops
      // the lead-in.
      EXPECT_EQ((plan.start - slot.dsdFacts.data_offset) / 2 % (dff ? 4 : 4096), 0u);
      Bytes reopened(plan.header, plan.header + plan.header_len);
      reopened.insert(reopened.end(), file.begin() + static_cast<long>(plan.start),
                      file.begin() + static_cast<long>(plan.end) + 1);
      const DecodeRun run = run_decoder('d', reopened, plan.forced.format);
      EXPECT_EQ(run.result, DEC_FINISHED);
      EXPECT_EQ(run.pend_dop, c.dop ? 1 : 0);
      const uint64_t rate = c.dop ? 2822400 / 16 : 2822400 / 8;
      const uint64_t landed = 2 * (uint64_t{c.ms} * rate / 1000);  // samples: two a frame
      ASSERT_LT(landed, whole.frames.size());
      const std::vector<int32_t> want(whole.frames.begin() + static_cast<long>(landed), whole.frames.end());
      EXPECT_EQ(run.frames.size(), want.size());
      EXPECT_TRUE(run.frames == want);
    }
  }
}

}  // namespace
