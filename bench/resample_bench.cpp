// Resampler throughput: stereo engine frames through the resample module (libsoxr, double
// precision) for 44.1 -> 192 kHz and 96 -> 44.1 kHz, in multiples of real time.
//
//   resample_bench [--seconds S]   S seconds of source audio per conversion (default 60)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/decode/resample.h"
#include "platform/system.h"

namespace {

std::vector<int32_t> two_tones(uint32_t rate, size_t frames) {
  std::vector<int32_t> v(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[2 * i] = static_cast<int32_t>(std::lrint(0.4 * 2147483648.0 * std::sin(2 * M_PI * 1000.0 * t)));
    v[2 * i + 1] = static_cast<int32_t>(std::lrint(0.4 * 2147483648.0 * std::sin(2 * M_PI * 7000.0 * t)));
  }
  return v;
}

struct Figures {
  double seconds = 0;  // wall time of the conversion
  uint64_t produced = 0;
};

Figures convert(int32_t from, int32_t to, const std::vector<int32_t>& in) {
  constexpr uint32_t kBlock = 4096;  // the decode thread's largest piece
  StereoResampler* r = resampler_create(from, to, kBlock);
  if (!r) {
    std::fprintf(stderr, "resampler_create(%d, %d) refused\n", from, to);
    std::exit(1);
  }
  Figures f;
  uint64_t sink = 0;  // keeps the output live
  const uint64_t t0 = platform::monotonic_us();
  const size_t n = in.size() / 2;
  for (size_t pos = 0; pos < n; pos += kBlock) {
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(kBlock, n - pos));
    const int32_t* out = nullptr;
    const uint32_t got = resampler_process(r, in.data() + 2 * pos, want, &out);
    if (got) sink += static_cast<uint32_t>(out[0]);
    f.produced += got;
  }
  for (;;) {
    const int32_t* out = nullptr;
    const uint32_t got = resampler_flush(r, &out);
    if (got == 0) break;
    sink += static_cast<uint32_t>(out[0]);
    f.produced += got;
  }
  f.seconds = double(platform::monotonic_us() - t0) / 1e6;
  resampler_free(r);
  if (sink == 1) std::fprintf(stderr, " ");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  if (seconds <= 0) seconds = 1;
  struct Case {
    int32_t from, to;
  };
  std::printf("resample (stereo, double precision, 4096-frame blocks), %.0f s of source audio each\n", seconds);
  for (const Case c : {Case{44100, 192000}, Case{96000, 44100}}) {
    const size_t frames = static_cast<size_t>(seconds * c.from);
    const std::vector<int32_t> in = two_tones(uint32_t(c.from), frames);
    const Figures f = convert(c.from, c.to, in);
    const uint64_t expected = (frames * uint64_t(c.to) + c.from / 2) / c.from;
    std::printf("  %6d -> %6d Hz: %8.3f s for %.1f s of audio = %7.1f x real time (%llu frames out%s)\n",
                c.from, c.to, f.seconds, seconds, seconds / f.seconds, (unsigned long long)f.produced,
                f.produced == expected ? "" : ", WRONG COUNT");
  }
  return 0;
}
