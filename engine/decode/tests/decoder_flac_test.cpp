// FLAC decoder: native and Ogg FLAC decode to the exact frames and to STREAMINFO's MD5;
// metadata facts, seek-table thinning, DoP detection, broken streams and stops.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/decode/tests/decoder_harness.h"

using namespace fixtures;

namespace {

TEST(DecoderFlac, DecodesToExactFramesAndStreaminfoMd5) {
  struct Case {
    const char* name;
    FlacLayout layout;
  };
  // The odd frame counts leave a short last block, and the single-sample track is the smallest
  // that can play. The 12-bit case checks the scaling of a depth that is not a whole number of
  // bytes.
  const Case cases[] = {
      {"16-bit stereo", {.rate = 44100, .bits = 16, .channels = 2, .frames = 30001}},
      {"24-bit stereo", {.rate = 96000, .bits = 24, .channels = 2, .frames = 20000}},
      {"16-bit mono", {.rate = 48000, .bits = 16, .channels = 1, .frames = 10000}},
      {"24-bit mono", {.rate = 192000, .bits = 24, .channels = 1, .frames = 10000}},
      {"12-bit stereo, small blocks", {.rate = 22050, .bits = 12, .channels = 2, .frames = 5000, .blocksize = 192}},
      {"one sample, mono 16-bit", {.rate = 44100, .bits = 16, .channels = 1, .frames = 1}},
      {"6 channels play channels 0 and 1", {.rate = 48000, .bits = 16, .channels = 6, .frames = 6000}},
  };
  for (const Case& c : cases) {
    for (bool ogg : {false, true}) {
      // Reads of at most 333 bytes split metadata and frames at arbitrary points, so the decoder
      // has to carry on across them.
      for (size_t max_read : {size_t{0}, size_t{333}}) {
        SCOPED_TRACE(testing::Message() << c.name << (ogg ? ", Ogg" : ", native") << ", reads of " << max_read);
        FlacLayout layout = c.layout;
        layout.ogg = ogg;
        // The same samples go into the encoder and into the expected frames, so the comparison
        // does not depend on a second decoder.
        const std::vector<int32_t> samples = flac_samples(layout);
        const Bytes flac = make_flac(layout, samples);
        ASSERT_FALSE(flac.empty());
        TestRing ring;
        const DecodeRun run = run_decoder('f', flac, {.ogg = ogg}, {.max_read = max_read});
        EXPECT_EQ(run.result, DEC_FINISHED);
        EXPECT_EQ(run.pend_rate, layout.rate);
        EXPECT_EQ(run.pend_bits, layout.bits);
        EXPECT_EQ(run.pend_dop, 0);
        const std::vector<int32_t> want = frames_of(samples, layout.channels, layout.bits);
        ASSERT_EQ(run.frames.size(), want.size());
        // Compared as one bool, so a mismatch does not print tens of thousands of samples.
        EXPECT_TRUE(run.frames == want);

        const FlacTrackFacts& f = flac_track_facts();
        EXPECT_EQ(f.seen, 1);
        EXPECT_EQ(f.rate, layout.rate);
        EXPECT_EQ(f.channels, layout.channels);
        EXPECT_EQ(f.bits, layout.bits);
        EXPECT_EQ(f.total_samples, layout.frames);
        std::array<uint8_t, 16> stored;
        std::copy(std::begin(f.md5), std::end(f.md5), stored.begin());
        // The helper looks for the MD5 in the native layout. For Ogg the stored value is checked
        // through the decoded frames below instead.
        if (!ogg) {
          EXPECT_EQ(stored, flac_stored_md5(flac));
        }
        // The MD5 covers all channels of the source, but the ring holds just two. For 6 channels
        // it cannot be worked out again from the output.
        if (layout.channels <= 2) {
          EXPECT_EQ(frames_md5(run.frames, layout.channels, layout.bits), stored);
        }
      }
    }
  }
}

TEST(DecoderFlac, MetadataBytesIsTheFirstFrameOffset) {
  struct Case {
    const char* name;
    FlacLayout layout;
  };
  const Case cases[] = {
      {"STREAMINFO only", {.frames = 4000}},
      {"comment, picture, padding", {.frames = 4000, .padding = 1000, .comment = true, .picture = true}},
      {"seek table and padding", {.frames = 40000, .seek_points = 10, .padding = 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes flac = make_flac(c.layout);
    TestRing ring;
    const DecodeRun run = run_decoder('f', flac);
    EXPECT_EQ(run.result, DEC_FINISHED);
    // The offset is found separately in the file's bytes, so comments, pictures, seek tables and
    // padding all have to be counted exactly, their headers included.
    EXPECT_EQ(flac_track_facts().metadata_bytes, flac_first_frame_offset(flac));
  }
}

TEST(DecoderFlac, SeekTableIsThinnedToAtMost1024Points) {
  struct Case {
    uint32_t points, placeholders, stored, stride;
  };
  // The stride is the smallest step that brings the table down to 1024 points. 3000 points need
  // every third one, which leaves 1000. 1025 is just one too many, so every second is kept, from
  // the first to the last, which makes 513. Placeholders are not stored and do not count.
  const Case cases[] = {{3000, 0, 1000, 3}, {1024, 0, 1024, 1}, {1025, 0, 513, 2}, {10, 5, 10, 1}, {0, 4, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.points << " points, " << c.placeholders << " placeholders");
    // one point per 16-sample frame, so every point is a real one
    const uint32_t frames = std::max<uint32_t>(c.points, 1) * 16;
    const Bytes flac = make_flac({.frames = frames, .blocksize = 16, .seek_points = c.points, .placeholders = c.placeholders});
    ASSERT_FALSE(flac.empty());
    TestRing ring;
    const DecodeRun run = run_decoder('f', flac);
    EXPECT_EQ(run.result, DEC_FINISHED);
    const FlacTrackFacts& f = flac_track_facts();
    // Stops the test on a wrong count, since the loop below uses point_count as its limit.
    ASSERT_EQ(f.point_count, c.stored);
    for (uint32_t k = 0; k < f.point_count; ++k) {
      // Points lie 16 samples apart in the file. With a stride of 3, stored point 1 is the file's
      // point 3, at sample 48.
      EXPECT_EQ(f.points[k].sample, uint64_t{k} * c.stride * 16) << "point " << k;
      if (k > 0) {
        EXPECT_GT(f.points[k].offset, f.points[k - 1].offset);
      }
    }
  }
}

TEST(DecoderFlac, DopMarkersMakeADopTrackOnlyAtDopRates) {
  struct Case {
    uint32_t rate;
    int32_t dop;
    uint32_t bits;
  };
  // A DoP track announces depth 0. At 88200 Hz the same marker bytes are no proof of DoP, so the
  // track plays as ordinary 24-bit PCM.
  const Case cases[] = {{176400, 1, 0}, {352800, 1, 0}, {88200, 0, 24}};
  for (const Case& c : cases) {
    for (bool ogg : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.rate << (ogg ? " Ogg" : " native"));
      const FlacLayout layout{.rate = c.rate, .bits = 24, .channels = 2, .frames = 3000, .ogg = ogg};
      const std::vector<int32_t> samples = dop_samples(3000);
      TestRing ring;
      const DecodeRun run = run_decoder('f', make_flac(layout, samples), {.ogg = ogg});
      EXPECT_EQ(run.result, DEC_FINISHED);
      EXPECT_EQ(run.pend_dop, c.dop);
      EXPECT_EQ(run.pend_bits, c.bits);
      EXPECT_EQ(run.pend_rate, c.rate);
      // The frames are the same in both outcomes: detection changes what is announced, not the
      // samples.
      EXPECT_EQ(run.frames, frames_of(samples, 2, 24));
    }
  }
}

TEST(DecoderFlac, BrokenStreams) {
  const FlacLayout layout{.rate = 44100, .bits = 16, .channels = 2, .frames = 20000, .blocksize = 1152};
  const std::vector<int32_t> samples = flac_samples(layout);
  const std::vector<int32_t> want = frames_of(samples, 2, 16);
  const Bytes flac = make_flac(layout, samples);
  const size_t first_frame = flac_first_frame_offset(flac);
  Bytes garbage(5000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(pattern_sample(i, 0, 8));
  // Ends exactly where the first frame would begin, so the metadata is complete and only the audio
  // is absent.
  const Bytes no_frames(flac.begin(), flac.begin() + static_cast<ptrdiff_t>(first_frame));

  struct Case {
    const char* name;
    Bytes bytes;
    bool ogg;
    int32_t result;
  };
  // The first case keeps only 20 bytes, fewer than the stream marker and STREAMINFO need. None of
  // these gets as far as a decoded frame, which is what makes them failures rather than short
  // tracks.
  const Case cases[] = {
      {"cut inside STREAMINFO", cut(flac, flac.size() - 20), false, DEC_FAILED},
      {"metadata but no frames", no_frames, false, DEC_FAILED},
      {"not FLAC at all", garbage, false, DEC_FAILED},
      {"empty stream", Bytes{}, false, DEC_FAILED},
      {"native data given as Ogg", flac, true, DEC_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRing ring;
    const DecodeRun run = run_decoder('f', c.bytes, {.ogg = c.ogg});
    EXPECT_EQ(run.result, c.result);
    EXPECT_TRUE(run.frames.empty());
  }

  {
    SCOPED_TRACE("cut in the middle of the audio");
    TestRing ring;
    // Drops half of the audio bytes. Since some frames were decoded, the track finishes instead of
    // failing, and what was played must be an exact beginning of the whole.
    const DecodeRun run = run_decoder('f', cut(flac, (flac.size() - first_frame) / 2));
    EXPECT_EQ(run.result, DEC_FINISHED);
    EXPECT_GT(run.frames.size(), 0u);
    EXPECT_LT(run.frames.size(), want.size());
    EXPECT_TRUE(std::equal(run.frames.begin(), run.frames.end(), want.begin()));
  }
  {
    // A damaged frame: libFLAC reports it and goes on; the frames before it are intact,
    // the stream plays to its end, and the MD5 no longer matches.
    SCOPED_TRACE("one damaged frame");
    TestRing ring;
    const size_t middle = first_frame + (flac.size() - first_frame) / 2;
    const DecodeRun run = run_decoder('f', flip_byte(flac, middle, 0x5A));
    EXPECT_EQ(run.result, DEC_FINISHED);
    // Checked before the comparison, so the quarter that is expected to be intact is really there.
    // A quarter rather than a half leaves room for frames of uneven size, since the damage sits at
    // the middle of the bytes and not of the samples.
    ASSERT_GT(run.frames.size(), want.size() / 4);
    const auto mismatch = std::mismatch(run.frames.begin(), run.frames.end(), want.begin(), want.end());
    EXPECT_GT(mismatch.first - run.frames.begin(), static_cast<ptrdiff_t>(want.size() / 4));
    // the tail after the damage decodes again
    const size_t tail = 2 * 1152 * 3;
    ASSERT_GT(run.frames.size(), tail);
    EXPECT_TRUE(std::equal(run.frames.end() - tail, run.frames.end(), want.end() - tail));
    std::array<uint8_t, 16> stored;
    std::copy(std::begin(flac_track_facts().md5), std::end(flac_track_facts().md5), stored.begin());
    EXPECT_NE(frames_md5(run.frames, 2, 16), stored);
  }
}

TEST(DecoderFlac, StopWhileWaitingForInputIsNotAFailure) {
  const Bytes flac = make_flac({.frames = 20000});
  // The stop comes within the 4-byte stream marker, then shortly after the 42 bytes that marker
  // and STREAMINFO take up, and last about halfway through the file.
  for (size_t stop_at : {size_t{2}, size_t{50}, flac.size() / 2}) {
    SCOPED_TRACE(stop_at);
    TestRing ring;
    const DecodeRun run = run_decoder('f', flac, {}, {.stop_at = stop_at});
    // Neither finished nor failed: the input ran dry because of the stop, so the result must not
    // look like a broken stream.
    EXPECT_EQ(run.result, DEC_AGAIN);
    EXPECT_EQ(run.state, DECODE_IDLE);
  }
  // The next stream on the same decoder decodes from scratch.
  TestRing ring;
  const DecodeRun run = run_decoder('f', flac);
  // A decoder that kept partial input or state from the stopped runs would fail here or give other
  // frames.
  EXPECT_EQ(run.result, DEC_FINISHED);
  EXPECT_EQ(run.frames, frames_of(flac_samples({.frames = 20000}), 2, 16));
}

}  // namespace
