// The EQ self-test (see eq_selftest.h).
#include "engine/decode/eq_selftest.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/decode/eq.h"
#include "engine/engine_config.h"
#include "platform/system.h"

namespace {

// Checks the EQ through the same calls playback uses: eq_configure, eq_start_track, then
// eq_process on generated tones. The design test compares computed curves with known values, and
// the response tests compare measured tones with those curves; bypass, silence and speed have
// tests of their own. The tests share the process-wide EQ state and replace its settings, so
// playback must not use the EQ meanwhile, and the last test's settings remain afterwards. Each
// test configures the EQ itself and does not depend on the one before.
constexpr uint32_t kBlock = 2048;
// In dB, for the difference between a measured tone and the computed curve.
constexpr double kTolerance = 0.01;
// With tones at -20 dBFS this level is -120 dBFS at the output. The 48 dB per octave filter at 18
// Hz should give about -201 dB at 1 Hz, far below what 24-bit samples can show.
constexpr double kFloorDb = -100;

// The callers pass the lengths of these tables as plain numbers (32, 10, 8 and 2), so a new entry
// needs its count changed there too.
const double kResponseTones[] = {20,   25,   31.5, 35,   40,   50,   63,    80,    100,   125,  160,
                                 200,  250,  315,  400,  500,  630,  800,   1000,  1250,  1600, 2000,
                                 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};
const uint32_t kResponseRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
const double kSubsonicTones[] = {1, 2, 5, 10, 18, 20, 31.5, 63};
const uint32_t kSubsonicRates[] = {44100, 768000};

double seconds_since(uint64_t start_us) { return (platform::monotonic_us() - start_us) / 1e6; }

// Appends at bandCount and does not check for the end of the array; callers must stay within
// kEngineMaxBands.
void add_band(EngineEqChannel& ch, int32_t type, double hz, double db, double q) {
  ch.bands[ch.bandCount++] = {type, hz, db, q};
}

// Low, narrow filters ring longest, so low tones get more time to settle before measuring. The
// window must also hold enough periods: 4 s at 1 Hz is 4 periods, while 0.25 s at 1000 Hz is 250.
void settle_and_window(double f, double* settle, double* window) {
  if (f < 5) {
    *settle = 8, *window = 4;
  } else if (f < 30) {
    *settle = 3, *window = 1.5;
  } else if (f < 100) {
    *settle = 2, *window = 1;
  } else if (f < 200) {
    *settle = 2, *window = 0.25;
  } else if (f < 1000) {
    *settle = 0.5, *window = 0.25;
  } else {
    *settle = 0.2, *window = 0.25;
  }
}

// Six bands on the left against three on the right, with types that differ by position, so one
// set-up covers paired peaks, a peak beside a shelf, and stages padded for the right channel.
void selftest_bands(EngineConfig* c) {
  *c = EngineConfig{};
  c->eqEnabled = true;
  add_band(c->eqLeft, 1, 40, 6, 0.707);
  add_band(c->eqLeft, 0, 35, -20, 30);
  add_band(c->eqLeft, 0, 120, 6, 0.1);
  add_band(c->eqLeft, 0, 1000, -3, 1.41);
  add_band(c->eqLeft, 2, 8000, -6, 0.707);
  add_band(c->eqLeft, 0, 15000, 4, 5);
  add_band(c->eqRight, 0, 56, -15, 10.38);
  add_band(c->eqRight, 0, 85, -15, 4.68);
  add_band(c->eqRight, 2, 3000, 3, 0.9);
}

void selftest_rew_bands(EngineConfig* c) {
  *c = EngineConfig{};
  c->eqEnabled = true;
  // Each row is frequency, gain and Q. With 14 peaks on the left and 11 on the right, the first 11
  // stages take the peak shortcut and the last 3 the general path.
  const double left[][3] = {{35, -7.6, 4},     {39, -7.4, 16.04}, {43, 6, 2},        {44, -7.4, 18.54},
                            {55, -11.5, 5.76}, {56, -12.5, 9.8},  {64, -11.3, 11.36}, {70, -7.9, 18.02},
                            {76, -3.8, 27.65}, {85, -15, 5.31},   {93, -2.1, 30},     {102, -14.1, 4.22},
                            {108, -15, 13.44}, {116, -15, 20.34}};
  const double right[][3] = {{39, -9.3, 3.93}, {56, -15, 10.38},  {58, -4.7, 17.43}, {64, -6.8, 6.22},
                             {68, -3, 30},     {74, -2.6, 27.46}, {85, -15, 4.68},   {94, 6, 7.5},
                             {100, -15, 4.17}, {106, -4.2, 22.82}, {115, -15, 10.69}};
  for (const auto& b : left) add_band(c->eqLeft, 0, b[0], b[1], b[2]);
  for (const auto& b : right) add_band(c->eqRight, 0, b[0], b[1], b[2]);
}

// Checks the computed curve at points where the answer is known beforehand; no audio is processed.
// eq_start_track must run first, since eq_channel_response returns 0 while the EQ is inactive.
bool selftest_design() {
  struct Check {
    int32_t type;
    double hz, db, q, f, expected;
  };
  // A peak shows its full gain at its centre, a shelf half its gain at its corner: +6 dB at 100 Hz
  // must read 3 dB there.
  const Check checks[] = {{0, 35, -20, 30, 35, -20},       {0, 1000, 6, 0.1, 1000, 6},
                          {0, 5000, -6.5, 2, 5000, -6.5},  {1, 100, 6, 0.707, 100, 3},
                          {2, 8000, -8, 0.707, 8000, -4}};
  bool ok = true;
  for (uint32_t i = 0; i < sizeof checks / sizeof checks[0]; ++i) {
    const Check& k = checks[i];
    EngineConfig c;
    c.eqEnabled = true;
    add_band(c.eqLeft, k.type, k.hz, k.db, k.q);
    c.eqRight = c.eqLeft;
    eq_configure(c, 1);
    eq_start_track(48000, false, false);
    const double got = eq_channel_response(0, k.f);
    if (std::fabs(got - k.expected) > 0.001) {
      std::printf("  band %u: %.6g dB at %g Hz, expected %.6g dB (difference %.5e dB)\n", i + 1, got, k.f,
                  k.expected, got - k.expected);
      ok = false;
    }
  }
  // The extremes of corner and rate strain the arithmetic most: for 1 Hz at 768 kHz the cosine in
  // the design differs from 1 by about 3e-11.
  for (const uint32_t slope : {12u, 24u, 36u, 48u}) {
    for (const double corner : {1.0, 18.0}) {
      for (const uint32_t rate : {44100u, 768000u}) {
        EngineConfig c;
        c.eqEnabled = true;
        c.eqLeft.subsonicOn = true;
        c.eqLeft.subsonicHz = corner;
        c.eqLeft.subsonicSlope = slope;
        c.eqRight = c.eqLeft;
        eq_configure(c, 1);
        eq_start_track(rate, false, false);
        const double got = eq_channel_response(0, corner);
        // A Butterworth filter is at half power at its corner whatever its order, and 10 *
        // log10(0.5) is -3.0103 dB. One expected value therefore serves all four slopes.
        if (std::fabs(got + 3.0103) > 0.001) {
          std::printf("  subsonic %g Hz %u dB/oct at %u Hz: %.6g dB at %g Hz, expected -3.0103 dB\n", corner,
                      slope, rate, got, corner);
          ok = false;
        }
      }
    }
  }
  std::printf("Design (bands; subsonic filter 1 and 18 Hz, 12-48 dB/oct, 44.1 and 768 kHz): %s\n",
              ok ? "PASS" : "FAIL");
  return ok;
}

// Checks the return value of eq_start_track, which tells whether the track will be equalised. The
// steps build on each other: some change c further, and the last ones change just the switch or
// the track type.
bool selftest_bypass() {
  bool ok = true;
  auto expect = [&](bool ran, bool want, const char* line) {
    if (ran != want) {
      std::printf("%s", line);
      ok = false;
    }
  };
  EngineConfig c;
  selftest_bands(&c);
  c.eqEnabled = false;
  eq_configure(c, 1);
  expect(eq_start_track(44100, false, false), false, "  EQ off: the EQ ran\n");
  selftest_bands(&c);
  // The bands stay in place with zero gain, so this tests the gain check and not an empty band
  // list.
  for (EngineEqChannel* ch : {&c.eqLeft, &c.eqRight})
    for (uint32_t i = 0; i < ch->bandCount; ++i) ch->bands[i].gain = 0;
  eq_configure(c, 1);
  expect(eq_start_track(44100, false, false), false, "  flat: the EQ ran\n");
  // Added to the right channel of the flat set-up above: one channel with a subsonic filter is
  // enough to run the EQ for both.
  c.eqRight.subsonicOn = true;
  c.eqRight.subsonicHz = 18;
  c.eqRight.subsonicSlope = 24;
  eq_configure(c, 1);
  expect(eq_start_track(44100, false, false), true, "  subsonic filter alone: the EQ did not run\n");
  selftest_bands(&c);
  eq_configure(c, 1);
  // 176400 is the DoP frame rate for DSD at 2822400 bits per second, which carries 16 bits per
  // channel in each frame; one eighth of the bit rate gives the 352800 of the next check.
  expect(eq_start_track(176400, true, false), false, "  DoP: the EQ ran\n");
  expect(eq_start_track(352800, false, true), false, "  DSD to PCM: the EQ ran\n");
  // No eq_configure is needed between these calls, because eq_start_track reads the switch each
  // time.
  eq_set_on(false);
  expect(eq_start_track(44100, false, false), false, "  switched off: the EQ ran\n");
  eq_set_on(true);
  expect(eq_start_track(44100, false, false), true, "  switched on: the EQ did not run\n");
  std::printf("Bypass (off, flat, subsonic alone, DoP, DSD, switched off and on): %s\n", ok ? "PASS" : "FAIL");
  return ok;
}

// The largest difference found for one channel at one rate, with the tone that gave it. tones
// counts the tones compared, below those where both levels lay under kFloorDb.
struct Worst {
  bool set = false;
  double diff = 0, f = 0, measured = 0, expected = 0;
  uint32_t tones = 0, below = 0;
};

// Configures once; each eq_start_track with another rate then designs the filters anew. The result
// is false if the EQ does not start at a rate or if either channel exceeds the tolerance.
bool selftest_response(const char* title, const EngineConfig& config, const double* tones, size_t tone_count,
                       const uint32_t* rates, size_t rate_count) {
  std::printf("Response, %s:\n", title);
  eq_configure(config, 1);
  bool ok = true;
  for (size_t r = 0; r < rate_count; ++r) {
    const uint32_t rate = rates[r];
    if (!eq_start_track(rate, false, false)) {
      std::printf("  %6u Hz: FAIL (the EQ did not start)\n", rate);
      ok = false;
      continue;
    }
    Worst worst[2];
    for (size_t t = 0; t < tone_count; ++t) {
      const double f = tones[t];
      // Leaves out tones near half the sample rate: at 44100 Hz the limit is 19845 Hz, so the 20
      // kHz tone is skipped there and used from 48000 Hz up.
      if (f >= 0.45 * rate) continue;
      double settle = 0, window = 0;
      settle_and_window(f, &settle, &window);
      double measured[2] = {0, 0};
      // The tone runs through settling and window in one go, and the last window seconds are
      // measured.
      eq_measure_tone(rate, f, settle + window, window, true, &measured[0], &measured[1]);
      for (int ch = 0; ch < 2; ++ch) {
        const double expected = eq_channel_response(ch, f);
        // Far below the floor a difference in dB says nothing useful, so it counts as 0. If just
        // one of the two values is below, the full difference stands and the tone can fail.
        const bool both_below = measured[ch] < kFloorDb && expected < kFloorDb;
        const double diff = both_below ? 0 : std::fabs(measured[ch] - expected);
        Worst& w = worst[ch];
        ++w.tones;
        if (both_below) ++w.below;
        // The set flag lets the first tone in even when its difference is 0. The assignment
        // replaces the whole struct, so the counters are handed back in.
        if (!w.set || diff > w.diff) w = {true, diff, f, measured[ch], expected, w.tones, w.below};
      }
    }
    for (int ch = 0; ch < 2; ++ch) {
      const Worst& w = worst[ch];
      const bool pass = w.diff <= kTolerance;
      std::printf("  %6u Hz %s: %s (%u tones, largest difference %.5e dB at %g Hz: measured %.6g dB, expected "
                  "%.6g dB)",
                  rate, ch == 0 ? "left " : "right", pass ? "PASS" : "FAIL", w.tones, w.diff, w.f, w.measured,
                  w.expected);
      if (w.below != 0)
        std::printf("; %u tone(s) expected below %.0f dB and measured below it", w.below, kFloorDb);
      std::printf("\n");
      if (!pass) ok = false;
    }
  }
  return ok;
}

// Prints measured and expected levels for reading; it gives no verdict and does not affect the
// result.
void selftest_levels() {
  EngineConfig c;
  selftest_bands(&c);
  eq_configure(c, 1);
  eq_start_track(48000, false, false);
  std::printf(
      "Levels at 48 kHz, built-in bands (left: -20 dB Q 30 at 35 Hz ...; right: -15 dB at 56 and 85 Hz ...):\n");
  for (const double f : {35.0, 56.0, 85.0, 120.0, 1000.0, 15000.0}) {
    double l = 0, r = 0;
    // The 1 s window leaves 2 s to settle below 1000 Hz and 0.2 s from there up.
    eq_measure_tone(48000, f, f < 1000 ? 3 : 1.2, 1, true, &l, &r);
    std::printf("  at %g Hz: left measured %.6g dB, expected %.6g dB; right measured %.6g dB, expected %.6g dB\n", f,
                l, eq_channel_response(0, f), r, eq_channel_response(1, f));
  }
}

// Checks that the decaying filter memory does not slow the cascade down. As the tail fades it
// heads for denormal numbers, which can be very slow to compute unless eq_process flushes them.
bool selftest_silence() {
  EngineConfig c;
  selftest_bands(&c);
  eq_configure(c, 1);
  eq_start_track(192000, false, false);
  uint64_t start = platform::monotonic_us();
  // There must be no reset between this tone and the silence, or the filters would have no tail
  // left to decay.
  eq_measure_tone(192000, 1000, 3, 0, false, nullptr, nullptr);
  const double a = seconds_since(start);
  static int32_t buffer[2 * kBlock];
  start = platform::monotonic_us();
  // 282 blocks of 2048 frames are 577536 frames, about 3 s at 192 kHz, to match the length of the
  // tone.
  for (int i = 0; i < 282; ++i) {
    // Repeated for every block, because eq_process writes its dithered output into the same
    // buffer.
    std::memset(buffer, 0, sizeof buffer);
    eq_process(buffer, kBlock);
  }
  const double b = seconds_since(start);
  // The silence may take up to twice the time of the tone plus 5 ms, which leaves room for timing
  // noise on short runs. The tone's time also includes generating it.
  const bool ok = 2 * a + 0.005 >= b;
  std::printf("Silence after a tone (192 kHz): %s (tone %.2f ms, silence %.2f ms per second of audio)\n",
              ok ? "PASS" : "FAIL", a * 1000 / 3, b * 1000 / 3);
  return ok;
}

void selftest_speed() {
  std::printf("Speed (CPU time per second of audio, both channels, this core):\n");
  for (const uint32_t n : {10u, 20u}) {
    std::printf("  %2u bands:", n);
    EngineConfig c;
    c.eqEnabled = true;
    // Spaces the bands evenly on a log scale from 30 Hz (j = 0) to 16000 Hz (j = n - 1). All are
    // peaks and both channels match, so this times the shortcut path.
    for (uint32_t j = 0; j < n; ++j)
      add_band(c.eqLeft, 0, 30 * std::pow(16000.0 / 30, double(j) / (n - 1)), j % 2 == 0 ? -2.5 : 2.5, 1.4);
    c.eqRight = c.eqLeft;
    eq_configure(c, 1);
    for (const uint32_t rate : {44100u, 192000u, 768000u}) {
      eq_start_track(rate, false, false);
      const uint64_t start = platform::monotonic_us();
      eq_measure_tone(rate, 1000, 2, 0, false, nullptr, nullptr);
      // The tone lasts 2 s, hence the half: 0.01 s elapsed is shown as 5 ms per second of audio.
      std::printf("  %g kHz %.2f ms", rate / 1000.0, seconds_since(start) * 1000 * 0.5);
    }
    std::printf("\n");
  }
}

}  // namespace

// Sends a sine of amplitude 0.1 through eq_process and fits a sine and cosine of the same
// frequency to the output. The caller must have started a track at this rate; with the EQ inactive
// the tone passes unchanged and reads about 0 dB. When measure is set, window_s must cover some
// samples, as the fit divides by sums over the window.
void eq_measure_tone(uint32_t rate, double f, double total_s, double window_s, bool measure, double* left_db,
                     double* right_db) {
  // Starts each tone with empty filters, so the previous tone's tail does not leak into this one.
  eq_request_reset();
  static int32_t buffer[2 * kBlock];  // 16384 bytes
  const uint64_t total = static_cast<uint64_t>(rate * total_s);
  // For 3 s with a 1 s window at 48000 Hz, frames 96000 to 143999 are measured.
  const uint64_t from = total - static_cast<uint64_t>(rate * window_s);
  const double w = 2 * M_PI * f / rate, cw = std::cos(w), sw = std::sin(w);
  double s = 0, c = 1;
  double scc = 0, sss = 0, scs = 0, syc[2] = {0, 0}, sys[2] = {0, 0};
  double block_sin[kBlock], block_cos[kBlock];
  for (uint64_t done = 0; done < total;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kBlock, total - done));
    for (uint32_t i = 0; i < n; ++i) {
      // The input pair is kept for the fit, because eq_process overwrites the buffer.
      block_sin[i] = s;
      block_cos[i] = c;
      // 214748364.8 is one tenth of 2^31, that is -20 dBFS, which leaves headroom for bands that
      // boost.
      buffer[2 * i] = buffer[2 * i + 1] = static_cast<int32_t>(std::nearbyint(s * 214748364.8));
      // Turns the sine and cosine pair by one sample step with the angle-sum formulas, without
      // calling sin and cos per frame.
      const double ns = s * cw + c * sw, nc = c * cw - s * sw;
      s = ns;
      c = nc;
    }
    // Rounding makes the length of the pair drift slowly; bringing it back to 1 after each block
    // keeps the tone at its level.
    const double len = std::sqrt(s * s + c * c);
    s /= len;
    c /= len;
    eq_process(buffer, n);
    if (measure) {
      for (uint32_t i = 0; i < n; ++i) {
        if (done + i < from) continue;
        const double sn = block_sin[i], cs = block_cos[i];
        // Sums for a least-squares fit. They allow for a window that is not a whole number of
        // periods, such as 1 s of 31.5 Hz, where the sine and cosine are not quite orthogonal.
        scc += cs * cs;
        sss += sn * sn;
        scs += cs * sn;
        for (int ch = 0; ch < 2; ++ch) {
          const double y = buffer[2 * i + ch] / 2147483648.0;
          syc[ch] += y * cs;
          sys[ch] += y * sn;
        }
      }
    }
    done += n;
  }
  if (!measure) return;
  // Solves the 2 x 2 equations for the cosine part a and the sine part b of the output. Their
  // combined length is the amplitude whatever phase shift the filter adds.
  const double det = scc * sss - scs * scs;
  double* out[2] = {left_db, right_db};
  for (int ch = 0; ch < 2; ++ch) {
    const double a = (syc[ch] * sss - sys[ch] * scs) / det, b = (sys[ch] * scc - syc[ch] * scs) / det;
    // Relative to the input amplitude of 0.1: an output amplitude of 0.05 reads -6.02 dB. A null
    // pointer skips that channel.
    if (out[ch]) *out[ch] = 20 * std::log10(std::sqrt(a * a + b * b) / 0.1);
  }
}

// Returns 0 when all judged tests pass and 1 otherwise. saved may be null; the response test of
// the saved settings is then passed over without counting as a failure.
int eq_selftest(const EngineConfig* saved) {
  const uint64_t start = platform::monotonic_us();
  std::printf("Orvel Dravik Network Renderer - EQ self-test (path A4, SSE2), left and right measured separately\n");
  std::printf("Tolerance %.2f dB; tones at -20 dBFS through the playback code (dither, 24-bit output)\n\n", kTolerance);
  bool ok = selftest_design();
  // The test stands left of && so that it runs even after an earlier failure; with ok first, it
  // would be skipped.
  ok = selftest_bypass() && ok;
  EngineConfig c;
  selftest_bands(&c);
  ok = selftest_response("built-in bands, different per channel (every type; Q 0.1 and 30; -20 and +6 dB)", c,
                         kResponseTones, 32, kResponseRates, 10) &&
       ok;
  selftest_levels();
  selftest_rew_bands(&c);
  ok = selftest_response("real REW filters (Left.txt left, Right 3.txt right)", c, kResponseTones, 32,
                         kResponseRates, 10) &&
       ok;
  // Starts from an empty configuration, so the bands of the previous test do not stay in.
  c = EngineConfig{};
  c.eqEnabled = true;
  // The left channel gets four subsonic sections and a peak, the right one section, so stages 1 to
  // 4 pass the right channel through.
  c.eqLeft.subsonicOn = true;
  c.eqLeft.subsonicHz = 18;
  c.eqLeft.subsonicSlope = 48;
  add_band(c.eqLeft, 0, 45, -6, 8);
  c.eqRight.subsonicOn = true;
  c.eqRight.subsonicHz = 1;
  c.eqRight.subsonicSlope = 12;
  ok = selftest_response("subsonic filter (left 18 Hz 48 dB/oct, right 1 Hz 12 dB/oct), tones from 1 Hz", c,
                         kSubsonicTones, 8, kSubsonicRates, 2) &&
       ok;
  const bool have_saved = saved && (saved->eqLeft.bandCount != 0 || saved->eqRight.bandCount != 0 ||
                                    saved->eqLeft.subsonicOn || saved->eqRight.subsonicOn);
  if (have_saved) {
    c = *saved;
    // Switches the copy on, so that settings saved with the EQ off are still tested.
    c.eqEnabled = true;
    eq_configure(c, 1);
    // A trial start at 48 kHz tells settings that change nothing from a real failure;
    // selftest_response would report the first as FAIL.
    if (eq_start_track(48000, false, false)) {
      ok = selftest_response("the EQ saved for the selected DAC", c, kResponseTones, 32, kResponseRates, 10) && ok;
    } else {
      std::printf("Response, the EQ saved for the selected DAC: not tested (it changes nothing)\n");
    }
  } else {
    std::printf("Response, the EQ saved for the selected DAC: none saved\n");
  }
  // The silence test counts towards the result; the speed figures after it are for information.
  ok = selftest_silence() && ok;
  selftest_speed();
  std::printf("\nResult: %s (%.0f s)\n", ok ? "PASS" : "FAIL", seconds_since(start));
  std::fflush(stdout);
  return ok ? 0 : 1;
}
