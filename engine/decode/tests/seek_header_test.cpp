// The headers a seek puts in front of the reopened data: the decoders take them for the
// file's own and decode the frames from the reopen point on.
#include <gtest/gtest.h>

#include "engine/decode/decode.h"
#include "engine/decode/tests/decoder_harness.h"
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
}

}  // namespace
