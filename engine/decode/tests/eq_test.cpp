// The parametric EQ: when it applies (bit-perfect otherwise), the accuracy of its design,
// the triangular dither, limiting and its count, the filter state across tracks and
// resets, the floating-point mode around a block.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <vector>

#include "engine/decode/eq.h"
#include "engine/engine_config.h"

namespace {

EngineEqChannel channel(std::vector<EngineEqBand> bands, bool subsonic = false, double hz = 0,
                        uint32_t slope = 0) {
  EngineEqChannel c;
  c.bandCount = static_cast<uint32_t>(bands.size());
  for (size_t i = 0; i < bands.size(); ++i) c.bands[i] = bands[i];
  c.subsonicOn = subsonic;
  c.subsonicHz = hz;
  c.subsonicSlope = slope;
  return c;
}

void configure(const EngineEqChannel& l, const EngineEqChannel& r, double preamp = 0, bool on = true) {
  EngineConfig c;
  c.eqEnabled = on;
  c.eqLeft = l;
  c.eqRight = r;
  c.eqPreamp = preamp;
  eq_configure(c, 1);
}

std::vector<int32_t> sine(double hz, double rate, size_t frames, double level, size_t from = 0) {
  std::vector<int32_t> s(2 * frames);
  for (size_t i = 0; i < frames; ++i)
    s[2 * i] = s[2 * i + 1] =
        static_cast<int32_t>(std::lround(level * 2147483647.0 * std::sin(2 * M_PI * hz * (i + from) / rate)));
  return s;
}

TEST(Eq, AppliesOnlyWhenSwitchedOnChangingTheSoundAndPcm) {
  const EngineEqChannel flat = channel({{0, 1000, 0.004, 1}, {0, 5000, -0.004, 1}});
  const EngineEqChannel peak = channel({{0, 1000, 6, 1}});
  struct Case {
    const char* name;
    EngineEqChannel l, r;
    double preamp;
    bool on, dop, dsd;
    bool configured, applied;
  };
  const Case cases[] = {
      {"gains below 0.005 dB", flat, flat, 0, true, false, false, false, false},
      {"a preamp alone", channel({}), channel({}), -6, true, false, false, false, false},
      {"a peak band", peak, peak, 0, true, false, false, true, true},
      {"a band on the right only", channel({}), peak, 0, true, false, false, true, true},
      {"a subsonic filter only", channel({}, true, 20, 24), channel({}), 0, true, false, false, true, true},
      {"switched off", peak, peak, 0, false, false, false, true, false},
      {"a DoP track", peak, peak, 0, true, true, false, true, false},
      {"a DSD track", peak, peak, 0, true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.l, c.r, c.preamp, c.on);
    EXPECT_EQ(eq_is_configured(), c.configured);
    EXPECT_EQ(eq_start_track(44100, c.dop, c.dsd), c.applied);
    EXPECT_EQ(eq_active(), c.applied);
    std::vector<int32_t> frames = sine(1000, 44100, 512, 0.5);
    const std::vector<int32_t> before = frames;
    eq_process(frames.data(), 512);
    EXPECT_EQ(frames == before, !c.applied);  // bit-perfect when not applied
  }
  // The switch takes effect at the next track.
  configure(peak, peak, 0, false);
  EXPECT_FALSE(eq_set_on(true));
  EXPECT_TRUE(eq_start_track(48000, false, false));
  EXPECT_TRUE(eq_set_on(false));
  EXPECT_FALSE(eq_start_track(48000, false, false));
}

TEST(Eq, DesignMatchesTheAskedCurve) {
  struct Point {
    double hz, db, tolerance;
  };
  struct Case {
    const char* name;
    EngineEqChannel ch;
    double preamp;
    uint32_t rate;
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"peak +6 dB at 1 kHz, Q 1", channel({{0, 1000, 6, 1}}), 0, 44100,
       {{1000, 6.0, 0.01}, {20, 0, 0.05}, {20000, 0, 0.1}}},
      {"the preamp adds", channel({{0, 1000, 6, 1}}), -3, 44100, {{1000, 3.0, 0.01}}},
      {"peak -12 dB at 8 kHz, Q 4, at 192 kHz", channel({{0, 8000, -12, 4}}), 0, 192000,
       {{8000, -12.0, 0.01}, {1000, 0, 0.05}}},
      {"low shelf +6 dB at 100 Hz", channel({{1, 100, 6, 0.7071}}), 0, 48000, {{10, 6.0, 0.1}, {10000, 0, 0.05}}},
      {"high shelf -6 dB at 8 kHz", channel({{2, 8000, -6, 0.7071}}), 0, 96000, {{40000, -6.0, 0.2}, {100, 0, 0.05}}},
      {"subsonic 24 dB/octave at 20 Hz", channel({}, true, 20, 24), 0, 44100,
       {{20, -3.0, 0.02}, {10, -24.1, 0.1}, {60, -0.001, 0.002}}},
      {"subsonic 48 dB/octave at 15 Hz", channel({}, true, 15, 48), 0, 44100, {{15, -3.0, 0.02}, {100, 0, 0.01}}},
      {"a 20 kHz band is left out at 32 kHz", channel({{0, 20000, 6, 1}}), 0, 32000, {{15000, 0, 1e-9}}},
      {"and kept at 44.1 kHz", channel({{0, 20000, 6, 1}}), 0, 44100, {{20000, 6.0, 0.01}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.ch, c.ch, c.preamp);
    if (!eq_start_track(c.rate, false, false)) {
      // only the left-out band: nothing applies at this rate but the preamp
      for (const Point& p : c.points) EXPECT_NEAR(p.db, 0, 1e-9);
      continue;
    }
    for (const Point& p : c.points) {
      EXPECT_NEAR(eq_channel_response(0, p.hz), p.db, p.tolerance) << p.hz << " Hz";
      EXPECT_NEAR(eq_channel_response(1, p.hz), p.db, p.tolerance) << p.hz << " Hz";
    }
  }
  EXPECT_EQ(eq_channel_response(2, 1000), 0.0);
  double at = 0;
  EXPECT_NEAR(eq_peak_gain(channel({{0, 3000, 10, 1}}), &at), 10.0, 1e-6);
  EXPECT_EQ(at, 3000.0);
}

TEST(Eq, OutputIs24BitWithTriangularDither) {
  configure(channel({{0, 1000, 0.01, 1}}), channel({{0, 1000, 0.01, 1}}));
  ASSERT_TRUE(eq_start_track(44100, false, false));
  const size_t n = 200000;
  std::vector<int32_t> frames(2 * n, 0);
  for (size_t at = 0; at < n; at += 2048) eq_process(frames.data() + 2 * at, static_cast<uint32_t>(std::min<size_t>(2048, n - at)));
  size_t zero = 0, up = 0, down = 0;
  for (const int32_t v : frames) {
    ASSERT_EQ(v & 0xFF, 0);
    if (v == 0) {
      ++zero;
    } else if (v == 256) {
      ++up;
    } else if (v == -256) {
      ++down;
    } else {
      ADD_FAILURE() << v;
    }
  }
  // d = u1 - u2 on (-1, 1): |d| < 0.5 with probability 3/4, each side 1/8.
  EXPECT_NEAR(double(zero) / frames.size(), 0.75, 0.01);
  EXPECT_NEAR(double(up) / frames.size(), 0.125, 0.01);
  EXPECT_NEAR(double(down) / frames.size(), 0.125, 0.01);
}

TEST(Eq, LimitedSamplesAreCountedAndHeldAtFullScale) {
  configure(channel({{0, 1000, 6, 1}}), channel({{0, 1000, 6, 1}}));
  ASSERT_TRUE(eq_start_track(44100, false, false));
  ASSERT_EQ(eq_clip_count(), 0u);
  std::vector<int32_t> frames = sine(1000, 44100, 4410, 0.99);
  eq_process(frames.data(), 2048);
  eq_process(frames.data() + 4096, 4410 - 2048);
  size_t at_rails = 0;
  for (const int32_t v : frames) {
    EXPECT_LE(v, 0x7FFFFF00);
    at_rails += v == 0x7FFFFF00 || v == INT32_MIN;
  }
  EXPECT_GT(eq_clip_count(), 1000u);  // a +6 dB peak on a 0.99 sine: about half the samples
  EXPECT_NEAR(double(eq_clip_count()), double(at_rails), 0.05 * at_rails);
  configure(channel({{0, 1000, 6, 1}}), channel({{0, 1000, 6, 1}}));
  EXPECT_EQ(eq_clip_count(), 0u);  // configuring starts the count again
}

// The difference between two outputs in 24-bit steps.
int32_t worst_step(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  int32_t worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs((a[i] >> 8) - (b[i] >> 8)));
  return worst;
}

TEST(Eq, FilterStateCarriesAcrossTracksAtOneRate) {
  const EngineEqChannel peak = channel({{0, 200, 9, 2}});
  // One stretch processed whole; dither makes outputs differ by up to 2 steps.
  configure(peak, peak);
  ASSERT_TRUE(eq_start_track(44100, false, false));
  std::vector<int32_t> whole = sine(200, 44100, 4000, 0.3);
  eq_process(whole.data(), 2000);
  eq_process(whole.data() + 4000, 2000);

  struct Case {
    const char* name;
    uint32_t second_rate;
    bool reset;
    bool continuous;
  };
  for (const Case c : {Case{"same rate: no break", 44100, false, true}, Case{"reset request", 44100, true, false},
                       Case{"another rate starts from zero state", 48000, false, false}}) {
    SCOPED_TRACE(c.name);
    configure(peak, peak);
    ASSERT_TRUE(eq_start_track(44100, false, false));
    std::vector<int32_t> first = sine(200, 44100, 2000, 0.3);
    eq_process(first.data(), 2000);
    if (c.reset) eq_request_reset();
    ASSERT_TRUE(eq_start_track(c.second_rate, false, false));
    if (c.second_rate != 44100) {
      ASSERT_TRUE(eq_start_track(44100, false, false));  // back: designed anew
    }
    std::vector<int32_t> second = sine(200, 44100, 2000, 0.3, 2000);
    eq_process(second.data(), 2000);
    const std::vector<int32_t> tail(whole.begin() + 4000, whole.end());
    if (c.continuous) {
      EXPECT_LE(worst_step(second, tail), 2);
    } else {
      EXPECT_GT(worst_step(second, tail), 1000);
    }
  }
}

TEST(Eq, DecayingTailsKeepTheFloatingPointModeOfTheCaller) {
  configure(channel({{0, 30, 12, 8}}, true, 5, 48), channel({{0, 30, 12, 8}}, true, 5, 48));
  ASSERT_TRUE(eq_start_track(768000, false, false));
  const unsigned int before = _mm_getcsr();
  std::vector<int32_t> frames(2 * 2048, 0);
  frames[0] = frames[1] = INT32_MAX;  // an impulse, then a long silence
  for (int block = 0; block < 400; ++block) {
    eq_process(frames.data(), 2048);
    ASSERT_EQ(_mm_getcsr(), before);
    std::fill(frames.begin(), frames.end(), 0);
  }
  for (const int32_t v : frames) ASSERT_LE(std::abs(v), 256);  // only the dither is left
}

}  // namespace
