// Sample packing: the bit-perfect unity path in every container, gains with TPDF dither
// to the device's valid bits, polarity, DoP markers and silence.
#include "engine/output/pack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Frames whose samples encode their index in every byte, so a wrong byte order, a dropped
// or doubled frame shows.
std::vector<int32_t> index_frames(uint32_t frames) {
  std::vector<int32_t> s(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    // The multiplier is odd, so different indices give different words. Frame 0 has 0x80402010 on
    // the left and its complement 0x7FBFDFEF on the right, which also exposes swapped channels.
    const uint32_t v = (i * 2654435761u) ^ 0x80402010u;
    s[2 * i] = int32_t(v);
    s[2 * i + 1] = int32_t(~v);
  }
  return s;
}

// Packs interleaved stereo and checks both the returned end pointer and one guard byte behind the
// output. Five frames in 3-byte containers must end at byte 30. The packer keeps state between
// calls, so tests that depend on it call pack_reset_state() first.
std::vector<uint8_t> pack(const std::vector<int32_t>& in, uint32_t container, const PackControls& c) {
  const uint32_t frames = uint32_t(in.size() / 2);
  std::vector<uint8_t> out(frames * 2 * container + 1, 0xEE);
  uint8_t* end = pack_samples(out.data(), reinterpret_cast<const uint8_t*>(in.data()), frames, container, c);
  EXPECT_EQ(end, out.data() + frames * 2 * container);
  EXPECT_EQ(out.back(), 0xEE) << "wrote past the end";
  out.pop_back();
  return out;
}

// Reads little-endian bytes and aligns them to the top of the 32-bit word, so results from
// different containers share one scale. The two bytes 0x34 0x12 give 0x12340000.
int32_t read_sample(const uint8_t* p, uint32_t container) {
  uint32_t v = 0;
  for (uint32_t b = 0; b < container; ++b) v |= uint32_t(p[b]) << (8 * (4 - container + b));
  return int32_t(v);
}

PackControls dop_controls() {
  PackControls c;
  c.dop = 1;
  return c;
}

}  // namespace

TEST(PackTest, UnityIsTheTopBytesOfEachSample) {
  pack_reset_state();
  for (uint32_t container : {2u, 3u, 4u}) {
    // The odd sizes and those on either side of 256 would show a lost or doubled tail if the work
    // is done in blocks.
    for (uint32_t frames : {1u, 2u, 3u, 7u, 255u, 256u, 257u, 1000u, 1001u, 4093u}) {
      SCOPED_TRACE(testing::Message() << container << " bytes, " << frames << " frames");
      const auto in = index_frames(frames);
      const auto out = pack(in, container, PackControls{});
      for (size_t i = 0; i < in.size(); ++i) {
        const uint32_t s = uint32_t(in[i]);
        for (uint32_t b = 0; b < container; ++b) {
          // Narrow containers keep the most significant bytes in little-endian order: 0x80402010
          // in 3 bytes is 0x20, 0x40, 0x80.
          ASSERT_EQ(out[i * container + b], uint8_t(s >> (8 * (4 - container + b)))) << "sample " << i;
        }
      }
    }
  }
}

TEST(PackTest, GainBelowUnityDithersToTheValidBits) {
  for (uint32_t bits : {24u, 16u}) {
    SCOPED_TRACE(bits);
    pack_reset_state();
    // The fixed seed gives the same samples on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<int32_t> in(4096 * 2);
    for (auto& s : in) s = int32_t(rng());
    // Frame 5 is digital silence in both channels, which must stay exactly zero and not turn into
    // dither noise.
    in[10] = 0;
    in[11] = 0;
    PackControls c;
    // Gains are fixed point with 65536 as unity, so these are 0.5 and 0.75. Different values show
    // a mix-up of the channels.
    c.gain_left = 32768;
    c.gain_right = 49152;
    c.valid_bits = bits;
    const auto out = pack(in, 4, c);
    // The size of one step at the valid depth: 256 for 24 bits and 65536 for 16. The bits below it
    // must be clear in the output.
    const double step = std::ldexp(1.0, int(32 - bits));
    double error_sum = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const int32_t o = read_sample(&out[i * 4], 4);
      ASSERT_EQ(uint32_t(o) & uint32_t(step - 1), 0u) << "low bits set at " << i;
      const double exact = double(in[i]) * (i % 2 ? 49152 : 32768) / 65536.0;
      const double err = (double(o) - exact) / step;
      // Triangular dither reaches one step either way and rounding adds half a step, hence 1.5.
      // The mean error checked below must be near zero, or the dither would add an offset.
      ASSERT_LE(std::fabs(err), 1.5) << i;
      error_sum += err;
      if (in[i] == 0) {
        EXPECT_EQ(o, 0);
      }
    }
    EXPECT_LE(std::fabs(error_sum / double(in.size())), 0.05);
  }
}

TEST(PackTest, PolarityAndMute) {
  pack_reset_state();
  struct Case {
    const char* what;
    int32_t in, gain;
    bool invert;
    int32_t out;
  };
  // Negating INT32_MIN does not fit in 32 bits, so it clamps to INT32_MAX. Halving -1001 gives
  // -500.5, which goes down to -501 and not toward zero.
  const Case cases[] = {
      {"inverted full negative clamps", INT32_MIN, 65536, true, INT32_MAX},
      {"inverted", 1000 << 8, 65536, true, -(1000 << 8)},
      {"muted", 12345678, 0, false, 0},
      {"muted and inverted", 12345678, 0, true, 0},
      {"half, no dither target", 1000, 32768, false, 500},
      {"half rounds toward minus infinity", -1001, 32768, false, -501},
  };
  for (const Case& k : cases) {
    PackControls c;
    c.gain_left = c.gain_right = k.gain;
    c.invert = k.invert;
    const auto out = pack({k.in, k.in}, 4, c);
    EXPECT_EQ(read_sample(out.data(), 4), k.out) << k.what;
    EXPECT_EQ(read_sample(out.data() + 4, 4), k.out) << k.what;
  }
}

TEST(PackTest, DopMarkersAlternateAcrossCallsAndSurviveInversion) {
  pack_reset_state();
  std::vector<int32_t> in;
  for (uint32_t i = 0; i < 5; ++i) {
    // Each input word already has 0x05 on top, so an alternating marker in the output can only
    // come from the packer.
    in.push_back(int32_t(0x05000000u | (i << 8) | 0x123400u));
    in.push_back(int32_t(0x05000000u | (i << 8) | 0xABCD00u));
  }
  auto first = pack(in, 4, dop_controls());
  auto second = pack(in, 4, dop_controls());
  PackControls inv = dop_controls();
  inv.invert = true;
  auto third = pack(in, 4, inv);
  // Carried through all three outputs without a restart. Five frames per call is odd, so the
  // second call must begin with 0xFA and the third with 0x05 again.
  uint8_t expect = 0x05;
  for (const auto* out : {&first, &second, &third}) {
    for (uint32_t f = 0; f < 5; ++f) {
      for (uint32_t ch = 0; ch < 2; ++ch) {
        const uint32_t v = uint32_t(read_sample(out->data() + (2 * f + ch) * 4, 4));
        EXPECT_EQ(v >> 24, expect);
        uint32_t dsd = uint32_t(in[2 * f + ch]) & 0xFFFF00u;
        // Inverting DSD flips its bits instead of negating the number, and leaves the marker
        // alone: 0x123400 becomes 0xEDCB00.
        if (out == &third) dsd ^= 0xFFFF00u;
        EXPECT_EQ(v & 0xFFFFFFu, dsd);
      }
      expect = expect == 0x05 ? 0xFA : 0x05;
    }
  }
}

TEST(PackTest, MutedDopAndDopSilenceAreTheIdlePattern) {
  pack_reset_state();
  PackControls muted = dop_controls();
  muted.gain_left = muted.gain_right = 0;
  const auto a = pack(index_frames(3), 3, muted);
  std::vector<uint8_t> b(4 * 2 * 3);
  fill_silence(b.data(), 4, 3, dop_controls());
  // Seven markers for 3 muted frames and 4 silent ones. The sequence runs on from pack_samples
  // into fill_silence, so both must share the marker phase. The marker is the last byte of each
  // 3-byte sample.
  const uint8_t markers[] = {0x05, 0xFA, 0x05, 0xFA, 0x05, 0xFA, 0x05};
  std::vector<uint8_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  for (uint32_t f = 0; f < 7; ++f) {
    for (uint32_t ch = 0; ch < 2; ++ch) {
      const uint8_t* s = &all[(2 * f + ch) * 3];
      EXPECT_EQ(s[0], 0x69);
      EXPECT_EQ(s[1], 0x69);
      EXPECT_EQ(s[2], markers[f]) << f;
    }
  }
}

TEST(PackTest, PcmSilenceIsZeroAndStopsAtTheEnd) {
  std::vector<uint8_t> out(5 * 2 * 2 + 1, 0xEE);
  // Five frames of two channels at 2 bytes each make 20 bytes, and the byte after them must keep
  // its filler.
  EXPECT_EQ(fill_silence(out.data(), 5, 2, PackControls{}), out.data() + 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], 0);
  EXPECT_EQ(out[20], 0xEE);
}

TEST(PackTest, SplittingACallChangesNothing) {
  const auto in = index_frames(257);
  for (PackControls c : {PackControls{}, dop_controls(), [] {
                           PackControls g;
                           g.gain_left = g.gain_right = 40000;
                           g.valid_bits = 24;
                           return g;
                         }()}) {
    // Both runs must start from the same packer state, or dither and markers would differ for
    // reasons other than the split.
    pack_reset_state();
    const auto whole = pack(in, 3, c);
    pack_reset_state();
    // 512 samples are 256 frames, which leaves a single frame for the second call. The gain case
    // matches only if the dither also carries on from one call to the next.
    auto head = pack(std::vector<int32_t>(in.begin(), in.begin() + 512), 3, c);
    const auto tail = pack(std::vector<int32_t>(in.begin() + 512, in.end()), 3, c);
    head.insert(head.end(), tail.begin(), tail.end());
    EXPECT_TRUE(head == whole);
  }
}
