// MP3 decoder: tracks cut from one source and encoded by lame play back exactly the
// source's frames (encoder delay and padding trimmed), mono doubles, a large ID3v2 tag is
// skipped, broken streams end the track, and a seek reopened from the first open's facts
// lands on its target sample.
#include <gtest/gtest.h>

#include <cmath>

#include "common/testing/lossy_fixtures.h"
#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/decode/tests/decoder_harness.h"
#include "engine/seek.h"
#include "platform/tests/test_support.h"

using namespace fixtures;

namespace {

// Signal-to-noise ratio in dB of decoded frames against the 16-bit source's frames.
double snr_db(const std::vector<int32_t>& decoded, const std::vector<int32_t>& want) {
  // Compares only the frames both sides have, so a missing or extra tail doesn't lower the ratio.
  // Callers have to check the length themselves.
  double signal = 0, noise = 0;
  for (size_t i = 0; i < want.size() && i < decoded.size(); ++i) {
    const double w = want[i] / 2147483648.0, d = decoded[i] / 2147483648.0;
    signal += w * w;
    noise += (w - d) * (w - d);
  }
  // The floor on the noise avoids a division by zero when both sides are identical.
  return 10.0 * std::log10(signal / std::max(noise, 1e-30));
}

// from and to count frames, while the vector holds interleaved samples: frame 40001 of a stereo
// source starts at index 80002.
std::vector<int32_t> part(const std::vector<int32_t>& s, uint32_t channels, size_t from, size_t to) {
  return {s.begin() + from * channels, s.begin() + to * channels};
}

// An ID3v2.4 tag of `size` bytes in all (header included), padding only.
Bytes id3v2_tag(uint32_t body, bool footer) {
  // The size field holds 7 bits per byte, highest first, and counts neither the 10-byte header nor
  // the footer. A body of 5000 is 39 * 128 + 8, stored as 0, 0, 39, 8. Flag 0x10 announces the
  // footer.
  Bytes t = {'I', 'D', '3', 4, 0, uint8_t(footer ? 0x10 : 0), uint8_t(body >> 21 & 0x7F),
             uint8_t(body >> 14 & 0x7F), uint8_t(body >> 7 & 0x7F), uint8_t(body & 0x7F)};
  t.resize(10 + body, 0);
  // The footer is the header again with its three letters reversed, so a body of 300 makes a tag
  // of 320 bytes.
  if (footer) t.insert(t.end(), {'3', 'D', 'I', 4, 0, 0x10, t[6], t[7], t[8], t[9]});
  return t;
}

TEST(DecoderMp3, TracksCutFromOneSourcePlayExactlyItsFrames) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    uint32_t channels;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"CBR 192 stereo", 2, {"-b", "192"}},
      {"VBR stereo", 2, {"-V", "2"}},
      {"CBR 128 mono", 1, {"-b", "128", "-m", "m"}},
  };
  // The cut is no multiple of the 1152 samples in an MP3 frame: 40001 is 34 frames and 833
  // samples. The first piece therefore ends inside a frame, and so does the second with its 48976
  // samples. Both play to the right length only if the padding is trimmed.
  const uint32_t total = 2 * 44100 + 777, cut_at = 40001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> source = tone_samples(44100, c.channels, total);
    std::vector<int32_t> played;
    for (const auto& [from, to] : {std::pair<size_t, size_t>{0, cut_at}, {cut_at, total}}) {
      const std::vector<int32_t> piece = part(source, c.channels, from, to);
      const PcmLayout layout{.rate = 44100, .bits = 16, .channels = c.channels,
                             .frames = static_cast<uint32_t>(to - from)};
      const auto mp3 = lame_encode(dir.str(), layout, piece, c.args);
      if (!mp3) GTEST_SKIP() << "lame is not installed";
      // A fresh ring for each piece also resets the sink, so the announced rate and bits checked
      // below come from this run.
      TestRing ring;
      const DecodeRun run = run_decoder('m', *mp3);
      EXPECT_EQ(run.result, DEC_FINISHED);
      EXPECT_EQ(run.pend_rate, 44100u);
      EXPECT_EQ(run.pend_bits, 0u);
      EXPECT_EQ(run.pend_dop, 0);
      // The ring holds two samples per frame for mono tracks too, hence the division by 2 whatever
      // the channel count.
      ASSERT_EQ(run.frames.size() / 2, to - from);
      played.insert(played.end(), run.frames.begin(), run.frames.end());
    }
    const std::vector<int32_t> want = frames_of(source, c.channels, 16);
    // The pieces are compared as one recording: a shift at the join would put everything after it
    // out of step with the source and pull the ratio down. The codec is lossy, so a threshold
    // stands in for equality.
    EXPECT_GT(snr_db(played, want), 25.0);
    if (c.channels == 1) {
      for (size_t i = 0; i < played.size(); i += 2) ASSERT_EQ(played[i], played[i + 1]) << i;
    }
  }
}

// A seek reopened from the first open's facts (its frame index and gapless trim) lands on
// the target sample: the rest equals the full decode to its last frame, the padding
// trimmed; behind an ID3v2 tag, CBR and VBR, at a low bit rate (a deep bit reservoir).
TEST(DecoderMp3, SeekReopenLandsOnTheTargetSample) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    uint32_t rate;
    std::vector<std::string> args;
    uint32_t tag;
  };
  const Case cases[] = {
      {"CBR 128", 44100, {"-b", "128"}, 0},
      {"VBR behind a tag", 44100, {"-V", "4"}, 5000},
      {"32 kHz at 32 kbit/s", 32000, {"-b", "32", "--resample", "32"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The odd 123 frames keep the end off a round time. At 44100 Hz the track has 264723 frames
    // and a seek to 5999 ms starts at 264555, leaving 168, less than one MP3 frame.
    const uint32_t frames = c.rate * 6 + 123;
    const auto mp3 = lame_encode(dir.str(), {.rate = c.rate, .channels = 2, .frames = frames},
                                 tone_samples(c.rate, 2, frames), c.args);
    if (!mp3) GTEST_SKIP() << "lame is not installed";
    Bytes file = c.tag ? id3v2_tag(c.tag, false) : Bytes{};
    file.insert(file.end(), mp3->begin(), mp3->end());
    TestRing ring;
    const DecodeRun whole = run_decoder('m', file);
    // A 32 kbit/s frame is too small for lame's Info frame: no trim at all then.
    const bool trimmed = c.rate != 32000;
    if (trimmed) {
      ASSERT_EQ(whole.frames.size(), 2u * frames);
    }
    TrackSlot slot;
    slot.present = true;
    slot.decoderLetter = 'm';
    slot.totalLength = file.size();
    // In whole milliseconds: 264723 frames at 44100 Hz give 6002, so the last seek target, 5999,
    // is still inside the track.
    slot.durationHint = frames * 1000ull / c.rate;
    slot.mp3FactsSaved = true;
    // Taken right after the full decode and kept in the slot, because the seek runs below decode
    // the track again.
    slot.mp3Facts = mp3_track_facts();
    // Counted per channel. For the untrimmed 32 kHz case this is the only length check, as its
    // decode isn't compared with the source's frame count.
    EXPECT_EQ(slot.mp3Facts.total_samples, whole.frames.size() / 2);
    EXPECT_EQ(slot.mp3Facts.gapless, trimmed);
    for (const uint32_t ms : {0u, 90u, 2500u, 5999u}) {
      SCOPED_TRACE(testing::Message() << ms << " ms");
      SeekPlan plan;
      ASSERT_EQ(seek_plan(slot, ms, 0, &plan), 0);
      EXPECT_EQ(plan.target, ms);
      // The decoder gets only the bytes from the planned offset on, as if the file had been
      // reopened there. All it knows of the earlier part comes through plan.forced.format.
      const Bytes rest(file.begin() + static_cast<long>(plan.start), file.end());
      const DecodeRun run = run_decoder('m', rest, plan.forced.format);
      // Rounded down to a whole frame: 90 ms at 44100 Hz is frame 3969, index 7938 in the
      // interleaved samples.
      const uint64_t t = uint64_t{ms} * c.rate / 1000;
      const std::vector<int32_t> want(whole.frames.begin() + static_cast<long>(2 * t), whole.frames.end());
      ASSERT_EQ(run.frames.size(), want.size());
      // Exact equality, not a noise threshold: MP3 frames depend on earlier ones through the bit
      // reservoir and the overlap, so a seek that began decoding too close to its target would
      // differ in its first samples.
      EXPECT_TRUE(run.frames == want);
    }
  }
}

TEST(DecoderMp3, Id3v2TagIsSkippedToTheFirstFrame) {
  testsupport::TempDir dir;
  const std::vector<int32_t> source = tone_samples(48000, 2, 20000);
  const auto mp3 = lame_encode(dir.str(), {.rate = 48000, .channels = 2, .frames = 20000}, source,
                               {"-b", "160"});
  if (!mp3) GTEST_SKIP() << "lame is not installed";
  TestRing ring;
  const DecodeRun plain = run_decoder('m', *mp3);
  // This untagged run is the reference for every case below, so the test ends here if it is wrong.
  ASSERT_EQ(plain.result, DEC_FINISHED);
  ASSERT_EQ(plain.frames.size(), 2u * 20000);
  struct Case {
    const char* name;
    uint32_t body;
    bool footer;
    size_t max_read;
  };
  // Reads of 7 bytes split the 10-byte tag header over two reads, and reads of 1000 spread the 2
  // MB body over many. Neither may change the decoded frames.
  const Case cases[] = {
      {"2 MB tag", 2u << 20, false, 0},
      {"2 MB tag, reads of 1000 bytes", 2u << 20, false, 1000},
      {"small tag with a footer", 300, true, 0},
      {"empty tag", 0, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tagged = id3v2_tag(c.body, c.footer);
    tagged.insert(tagged.end(), mp3->begin(), mp3->end());
    const DecodeRun run = run_decoder('m', tagged, {}, {.max_read = c.max_read});
    EXPECT_EQ(run.result, DEC_FINISHED);
    EXPECT_TRUE(run.frames == plain.frames);
  }
}

TEST(DecoderMp3, BrokenStreamsEndTheTrack) {
  testsupport::TempDir dir;
  const std::vector<int32_t> source = tone_samples(44100, 2, 30000);
  const auto mp3 = lame_encode(dir.str(), {.channels = 2, .frames = 30000}, source, {"-b", "128"});
  if (!mp3) GTEST_SKIP() << "lame is not installed";
  Bytes junk_between = *mp3;
  // 0x5A can't begin a frame, whose sync starts with 0xFF, so the decoder has to search past all
  // 333 bytes to find the next one.
  junk_between.insert(junk_between.begin() + static_cast<long>(mp3->size() / 2), 333, 0x5A);
  Bytes corrupt = *mp3;
  // Flips bits in every seventh byte of a 2000-byte stretch. At 128 kbit/s a frame is about 418
  // bytes, so nearly five frames in a row are hit, with intact ones on both sides.
  for (size_t i = corrupt.size() / 3; i < corrupt.size() / 3 + 2000; i += 7) corrupt[i] ^= 0xA5;
  Bytes noise(50000);
  // A fixed formula instead of random numbers, so each run of the test sees the same bytes.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t result;
  };
  // The rule behind the results: damage in a stream that has playable frames still finishes the
  // track, while input that yields no frame at all fails. The tag case is a 5010-byte tag with no
  // audio after it.
  const Case cases[] = {
      {"truncated in the middle", cut(*mp3, mp3->size() / 2), DEC_FINISHED},
      {"junk between frames", junk_between, DEC_FINISHED},
      {"corrupt frames", corrupt, DEC_FINISHED},
      {"no MP3 at all", noise, DEC_FAILED},
      {"empty", {}, DEC_FAILED},
      {"ID3v2 tag running past the end", id3v2_tag(5000, false), DEC_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRing ring;
    const DecodeRun run = run_decoder('m', c.bytes);
    EXPECT_EQ(run.result, c.result);
    if (c.result == DEC_FINISHED) {
      // How many frames survive depends on the damage, so only the presence of some output is
      // checked.
      EXPECT_GT(run.frames.size(), 0u);
    }
  }
}

TEST(DecoderMp3, StopWhileReadingLeavesTheStepToBeCalledAgain) {
  testsupport::TempDir dir;
  const std::vector<int32_t> source = tone_samples(44100, 2, 30000);
  const auto mp3 = lame_encode(dir.str(), {.channels = 2, .frames = 30000}, source, {"-b", "128"});
  if (!mp3) GTEST_SKIP() << "lame is not installed";
  TestRing ring;
  // Halfway through, the input calls dec_stop and returns 0 with at_end false. The decoder must
  // not take that for the end of the track: the step returns DEC_AGAIN, and the harness loop ends
  // because decoding is no longer on.
  const DecodeRun run = run_decoder('m', *mp3, {}, {.stop_at = mp3->size() / 2});
  EXPECT_EQ(run.result, DEC_AGAIN);
  EXPECT_EQ(run.state, DECODE_IDLE);
}

}  // namespace
