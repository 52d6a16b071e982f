// Ogg Vorbis decoder: plays streams made by libvorbisenc (stereo, mono doubled, the first
// two of six channels), refuses Opus and other non-Vorbis data, ends broken streams.
#include <gtest/gtest.h>

#include <cmath>

#include "common/testing/lossy_fixtures.h"
#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/decode/tests/decoder_harness.h"

using namespace fixtures;

namespace {

// The largest difference between decoded frames and the source's left and right channels.
double worst_error(const std::vector<int32_t>& decoded, const std::vector<int32_t>& source,
                   uint32_t channels) {
  double worst = 0;
  for (size_t i = 0; i < decoded.size() / 2; ++i) {
    const size_t s = i * channels;
    const double l = source[s] / 32768.0, r = source[s + (channels > 1 ? 1 : 0)] / 32768.0;
    worst = std::max({worst, std::fabs(decoded[2 * i] / 2147483648.0 - l),
                      std::fabs(decoded[2 * i + 1] / 2147483648.0 - r)});
  }
  return worst;
}

size_t find_ogg_page(const Bytes& b, size_t from) {
  for (size_t i = from; i + 4 <= b.size(); ++i)
    if (b[i] == 'O' && b[i + 1] == 'g' && b[i + 2] == 'g' && b[i + 3] == 'S') return i;
  return b.size();
}

TEST(DecoderVorbis, PlaysTheStreamsFramesAndFirstTwoChannels) {
  struct Case {
    const char* name;
    uint32_t rate, channels, frames;
    size_t max_read;
  };
  const Case cases[] = {
      {"stereo 44.1 kHz", 44100, 2, 30000, 0},
      {"stereo 48 kHz, reads of 100 bytes", 48000, 2, 20000, 100},
      {"mono", 44100, 1, 10000, 0},
      {"5.1", 48000, 6, 10000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> source = tone_samples(c.rate, c.channels, c.frames);
    const Bytes ogg = make_vorbis(c.rate, c.channels, source);
    ASSERT_FALSE(ogg.empty());
    TestRing ring;
    const DecodeRun run = run_decoder('o', ogg, {}, {.max_read = c.max_read});
    EXPECT_EQ(run.result, DEC_FINISHED);
    EXPECT_EQ(run.pend_rate, c.rate);
    EXPECT_EQ(run.pend_bits, 0u);
    ASSERT_EQ(run.frames.size(), 2u * c.frames);
    EXPECT_LT(worst_error(run.frames, source, c.channels), 0.05);
    if (c.channels == 1) {
      for (size_t i = 0; i < run.frames.size(); i += 2) ASSERT_EQ(run.frames[i], run.frames[i + 1]);
    }
  }
}

TEST(DecoderVorbis, RefusesWhatIsNotVorbisAndEndsBrokenStreams) {
  const std::vector<int32_t> source = tone_samples(44100, 2, 441000);  // many pages
  const Bytes ogg = make_vorbis(44100, 2, source);
  // The identification page and the page of the other two headers.
  const size_t audio_page = find_ogg_page(ogg, find_ogg_page(ogg, 1) + 1);
  ASSERT_LT(audio_page, ogg.size());
  const Bytes headers_only(ogg.begin(), ogg.begin() + static_cast<long>(audio_page));
  Bytes corrupt = ogg;
  for (size_t i = ogg.size() / 2; i < ogg.size() / 2 + 3000; i += 5) corrupt[i] ^= 0x3C;
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t result;
  };
  const Case cases[] = {
      {"Opus in Ogg", make_ogg_opus(), DEC_FAILED},
      {"not Ogg at all", Bytes(5000, 0x41), DEC_FAILED},
      {"empty", {}, DEC_FAILED},
      {"headers only: no audio", headers_only, DEC_FAILED},
      {"truncated in the audio", cut(ogg, (ogg.size() - audio_page) / 2), DEC_FINISHED},
      {"corrupt pages", corrupt, DEC_FINISHED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRing ring;
    const DecodeRun run = run_decoder('o', c.bytes);
    EXPECT_EQ(run.result, c.result);
  }
}

}  // namespace
