// Resampler: output length after the flush, and a sine that stays a sine.
#include "engine/decode/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

struct RunResult {
  std::vector<int32_t> frames;  // interleaved
  uint64_t process_out = 0;
};

// Feeds the frames in uneven blocks (so block edges fall everywhere), then flushes.
RunResult run_all(StereoResampler* r, const std::vector<int32_t>& in, uint32_t max_block) {
  RunResult res;
  const size_t n = in.size() / 2;
  static const uint32_t kBlocks[] = {4096, 1, 777, 4095, 300, 2048};
  size_t pos = 0;
  for (int b = 0; pos < n; ++b) {
    uint32_t want = std::min<uint32_t>(kBlocks[b % 6], max_block);
    want = static_cast<uint32_t>(std::min<size_t>(want, n - pos));
    const int32_t* out = nullptr;
    const uint32_t got = resampler_process(r, in.data() + 2 * pos, want, &out);
    res.frames.insert(res.frames.end(), out, out + 2 * got);
    res.process_out += got;
    pos += want;
  }
  for (;;) {
    const int32_t* out = nullptr;
    const uint32_t got = resampler_flush(r, &out);
    if (got == 0) break;
    res.frames.insert(res.frames.end(), out, out + 2 * got);
  }
  return res;
}

std::vector<int32_t> sine(uint32_t rate, double freq, double amp, size_t frames, double right_phase) {
  std::vector<int32_t> v(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[2 * i] = static_cast<int32_t>(std::lrint(amp * 2147483648.0 * std::sin(2 * M_PI * freq * t)));
    v[2 * i + 1] = static_cast<int32_t>(
        std::lrint(amp * 2147483648.0 * std::sin(2 * M_PI * freq * t + right_phase)));
  }
  return v;
}

TEST(Resample, OutputLengthIsRoundedInputTimesRatio) {
  struct Case {
    int32_t from, to;
    size_t frames;
  };
  const Case cases[] = {
      {44100, 96000, 10007}, {96000, 44100, 10007}, {44100, 192000, 4410},
      {192000, 44100, 20001}, {48000, 44100, 9999}, {44100, 48000, 1},
      {88200, 48000, 12345}, {44100, 176400, 333},  {96000, 48000, 8191},
      {48000, 96000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << ", " << c.frames << " frames");
    StereoResampler* r = resampler_create(c.from, c.to, 4096);
    ASSERT_NE(r, nullptr);
    const RunResult res = run_all(r, sine(c.from, 1000, 0.25, c.frames, 0), 4096);
    const uint64_t expected = (c.frames * uint64_t(c.to) + c.from / 2) / c.from;
    EXPECT_EQ(res.frames.size() / 2, expected);
    resampler_free(r);
  }
}

TEST(Resample, SineStaysASine) {
  struct Case {
    int32_t from, to;
    double freq;
    double max_error;  // of full scale
  };
  // Up to 5 kHz the error stays below -120 dB; near the top of the pass band the filter's
  // ripple (under 0.01 dB) shows, still below -90 dB.
  const Case cases[] = {{44100, 96000, 1000, 1e-6},
                        {96000, 44100, 997, 1e-6},
                        {48000, 44100, 5000, 1e-6},
                        {44100, 192000, 15000, 3e-5},
                        {192000, 48000, 18000, 3e-5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " at " << c.freq << " Hz");
    const size_t frames = c.from / 2;  // half a second
    StereoResampler* r = resampler_create(c.from, c.to, 4096);
    ASSERT_NE(r, nullptr);
    const double amp = 0.5;
    const RunResult res = run_all(r, sine(c.from, c.freq, amp, frames, M_PI / 2), 4096);
    resampler_free(r);
    const size_t out_frames = res.frames.size() / 2;
    // Away from the edges (where the signal starts and stops abruptly) the output must be
    // the same sine sampled at the new rate, on both channels, in time with the input.
    double worst = 0;
    const size_t margin = c.to / 20;
    ASSERT_GT(out_frames, 2 * margin);
    for (size_t i = margin; i < out_frames - margin; ++i) {
      const double t = static_cast<double>(i) / c.to;
      const double l = amp * std::sin(2 * M_PI * c.freq * t);
      const double rr = amp * std::sin(2 * M_PI * c.freq * t + M_PI / 2);
      worst = std::max(worst, std::fabs(res.frames[2 * i] / 2147483648.0 - l));
      worst = std::max(worst, std::fabs(res.frames[2 * i + 1] / 2147483648.0 - rr));
    }
    EXPECT_LT(worst, c.max_error);
  }
}

TEST(Resample, RefusesBadRatesAndLimitsTheBlock) {
  EXPECT_EQ(resampler_create(0, 48000, 4096), nullptr);
  EXPECT_EQ(resampler_create(44100, -1, 4096), nullptr);
  EXPECT_EQ(resampler_create(44100, 48000, 0), nullptr);

  StereoResampler* r = resampler_create(48000, 96000, 4096);
  ASSERT_NE(r, nullptr);
  std::vector<int32_t> in(2 * 5000, 1 << 20);
  const int32_t* out = nullptr;
  uint64_t total = resampler_process(r, in.data(), 5000, &out);  // only 4096 are taken
  for (;;) {
    const uint32_t got = resampler_flush(r, &out);
    if (!got) break;
    total += got;
  }
  EXPECT_EQ(total, 8192u);
  resampler_free(r);
  resampler_free(nullptr);
}

TEST(Resample, FullScaleClipsInsteadOfWrapping) {
  // A full-scale square overshoots after filtering: samples must clamp, never wrap.
  StereoResampler* r = resampler_create(44100, 96000, 4096);
  ASSERT_NE(r, nullptr);
  std::vector<int32_t> in(2 * 4096);
  for (size_t i = 0; i < 4096; ++i)
    in[2 * i] = in[2 * i + 1] = ((i / 50) % 2) ? INT32_MIN : INT32_MAX;
  const RunResult res = run_all(r, in, 4096);
  resampler_free(r);
  bool hit_max = false;
  for (size_t i = 1; i + 1 < res.frames.size() / 2; ++i) {
    const int32_t a = res.frames[2 * i], b = res.frames[2 * i + 2];
    if (a == INT32_MAX) hit_max = true;
    // wrapping would show as a jump across nearly the whole range between neighbours
    EXPECT_LT(std::llabs(int64_t(a) - int64_t(b)), int64_t(3) << 30) << "frame " << i;
  }
  EXPECT_TRUE(hit_max);
}

}  // namespace
