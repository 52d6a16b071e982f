// Resampler throughput and quality: stereo engine frames through the resample module
// (libsoxr, double precision) for 44.1 -> 192 kHz and 96 -> 44.1 kHz, in multiples of real
// time, against libsoxr alone with the same recipe on ready-made doubles in the same run
// (best of several alternating rounds, so a busy machine shows in both). Then the recipe's
// stop band and phase from its impulse response at 44.1 -> 192 kHz.
//
//   resample_bench [--seconds S] [--rounds N]   S seconds of source audio per conversion
//                                               (default 30), N rounds (default 5)
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/decode/resample.h"
#include "platform/system.h"

namespace {

constexpr uint32_t kBlock = 4096;  // the decode thread's largest piece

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

Figures through_module(int32_t from, int32_t to, const std::vector<int32_t>& in) {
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

// The reference: the library with the module's recipe, fed doubles, no conversions.
Figures soxr_alone(int32_t from, int32_t to, const std::vector<double>& in) {
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  quality.precision = 32;
  quality.flags |= SOXR_DOUBLE_PRECISION;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t s = soxr_create(from, to, 2, &error, &io, &quality, &runtime);
  if (!s || error) {
    std::fprintf(stderr, "soxr_create(%d, %d) refused\n", from, to);
    std::exit(1);
  }
  std::vector<double> out(2 * (size_t{kBlock} * to / from + 512));
  Figures f;
  double sink = 0;
  const uint64_t t0 = platform::monotonic_us();
  const size_t n = in.size() / 2;
  for (size_t pos = 0; pos < n; pos += kBlock) {
    const size_t want = std::min<size_t>(kBlock, n - pos);
    size_t idone = 0, odone = 0;
    soxr_process(s, in.data() + 2 * pos, want, &idone, out.data(), out.size() / 2, &odone);
    if (odone) sink += out[0];
    f.produced += odone;
  }
  for (;;) {
    size_t odone = 0;
    soxr_process(s, nullptr, 0, nullptr, out.data(), out.size() / 2, &odone);
    if (odone == 0) break;
    f.produced += odone;
  }
  f.seconds = double(platform::monotonic_us() - t0) / 1e6;
  soxr_delete(s);
  if (sink == 1.5) std::fprintf(stderr, " ");
  return f;
}

void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * M_PI / double(len);
    for (size_t i = 0; i < n; i += len)
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w = std::polar(1.0, angle * double(k));
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
  }
}

// From the impulse response centred on an output frame: the worst stop-band level below
// the passband (dB, from the source's Nyquist frequency up), the passband ripple up to
// 20 kHz, and the largest asymmetry about the centre relative to the peak (0 for a
// linear-phase filter).
void measure_filter(int32_t from, int32_t to) {
  // An impulse at input frame 147 x 200 lands exactly on output frame 640 x 200.
  const uint64_t at = 147 * 200, centre = 640 * 200;
  const size_t n = size_t{1} << 18;
  const std::vector<double> h = resampler_impulse_response(from, to, at, 2 * centre + 1);
  if (h.size() != 2 * centre + 1) {
    std::printf("  impulse response: only %zu frames\n", h.size());
    return;
  }
  double peak = 0, asym = 0;
  for (double v : h) peak = std::max(peak, std::fabs(v));
  for (uint64_t j = 1; j <= centre; ++j) asym = std::max(asym, std::fabs(h[centre + j] - h[centre - j]));
  std::vector<std::complex<double>> spectrum(n);
  for (size_t i = 0; i < h.size() && i < n; ++i) spectrum[i] = h[i];
  fft(spectrum);
  const double bin = double(to) / double(n);
  const double reference = std::abs(spectrum[static_cast<size_t>(1000.0 / bin)]);
  double stop = 0, pass_lo = 1e300, pass_hi = 0;
  for (size_t k = 0; k <= n / 2; ++k) {
    const double f = k * bin, m = std::abs(spectrum[k]);
    if (f >= from / 2.0) stop = std::max(stop, m);
    if (f <= 20000) {
      pass_lo = std::min(pass_lo, m);
      pass_hi = std::max(pass_hi, m);
    }
  }
  std::printf("  filter %d -> %d Hz: stop band %.1f dB down from %.0f Hz up (goal >= 190), passband ripple %.2g dB "
              "to 20 kHz, asymmetry %.2g of the peak (linear phase: 0)\n",
              from, to, -20 * std::log10(std::max(stop, 1e-300) / reference), from / 2.0,
              20 * std::log10(pass_hi / pass_lo), asym / peak);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 30;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  if (seconds <= 0) seconds = 1;
  if (rounds < 1) rounds = 1;
  struct Case {
    int32_t from, to;
  };
  std::printf("resample (stereo, double precision, %u-frame blocks), %.0f s of source audio, best of %d rounds\n",
              kBlock, seconds, rounds);
  for (const Case c : {Case{44100, 192000}, Case{96000, 44100}}) {
    const size_t frames = static_cast<size_t>(seconds * c.from);
    const std::vector<int32_t> in = two_tones(uint32_t(c.from), frames);
    std::vector<double> in_d(in.size());
    for (size_t i = 0; i < in.size(); ++i) in_d[i] = in[i] / 2147483648.0;
    Figures best_module, best_soxr;
    best_module.seconds = best_soxr.seconds = 1e300;
    for (int r = 0; r < rounds; ++r) {
      const Figures m = through_module(c.from, c.to, in);
      const Figures s = soxr_alone(c.from, c.to, in_d);
      if (m.seconds < best_module.seconds) best_module = m;
      if (s.seconds < best_soxr.seconds) best_soxr = s;
    }
    const uint64_t expected = (frames * uint64_t(c.to) + c.from / 2) / c.from;
    const double module_x = seconds / best_module.seconds, soxr_x = seconds / best_soxr.seconds;
    std::printf("  %6d -> %6d Hz: module %7.1f x real time (%llu frames out%s), libsoxr alone %7.1f x: %.2f of it\n",
                c.from, c.to, module_x, (unsigned long long)best_module.produced,
                best_module.produced == expected ? "" : ", WRONG COUNT", soxr_x, module_x / soxr_x);
  }
  measure_filter(44100, 192000);
  return 0;
}
