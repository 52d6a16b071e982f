// The parametric EQ (see eq.h): RBJ-cookbook biquads, Butterworth subsonic sections, a
// two-channel SSE2 cascade with flushed denormals, TPDF dither to 24 bits.
#include "engine/decode/eq.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/engine_config.h"
#include "engine/engine_log.h"

namespace {

// Turns the stored channel settings into biquad sections for the output rate and runs stereo
// frames through them. eq_configure stores the settings and decides whether there is anything to
// apply, eq_start_track designs both channels and pairs their sections into stages, and eq_process
// filters, dithers and limits while active is set. Setting current_rate to 0 forces a new design
// at the next PCM track. The switch, the reset request and the clip count are atomics, so another
// thread can use them without touching the filter state. Four subsonic sections plus 20 bands give
// the 24 of kMaxSections.
constexpr int kMaxSections = 24;

// Coefficients are stored already divided by a0, so a0 itself is absent. The defaults give y = x,
// which eq_start_track uses to pad the channel with fewer sections.
struct EqSection {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  bool peak = false;
};

struct Sections {
  EqSection s[kMaxSections];
  uint32_t count = 0;
};

// One cascade stage for both channels: coefficients and state as (left, right) pairs.
struct alignas(16) Stage {
  // Index 0 is left and index 1 right, so one load fetches a value for both channels. _mm_load_pd
  // requires the 16-byte alignment of the struct.
  double b0[2], b1[2], b2[2], a1[2], a2[2];
  double s1[2], s2[2];
  bool peak;
};

int log_level = 1;
std::atomic<uint32_t> on_switch{0};
// configured holds from one eq_configure to the next; active is decided again by each
// eq_start_track.
bool configured = false, active = false;
// The rate the stages were designed for; 0 means that no design may be reused.
uint32_t current_rate = 0;
EngineEqChannel left, right;
double preamp = 0, preamp_gain = 1.0;
std::atomic<uint64_t> clip_count{0};
std::atomic<uint32_t> reset_request{0};
// A xorshift generator stays at zero once it is there, so the seed must not be 0.
uint32_t dither_state = 0x12345678;
// Kept beside the interleaved stages because eq_channel_response computes its curve from one
// channel's sections.
Sections designed[2];
Stage stages[kMaxSections];
uint32_t stage_count = 0;

#define eq_logf(fmt, ...) ENGINE_LOG_AS("eq", log_level, 2, fmt __VA_OPT__(, ) __VA_ARGS__)

// name null: no log lines (the renderer's band check on any thread).
uint32_t build_channel(const EngineEqChannel& ch, double fs, const char* name, Sections* out) {
  uint32_t n = 0;
  if (ch.subsonicOn) {
    // Each order adds 6 dB per octave and each section covers two orders: 24 dB per octave gives
    // order 4 in 2 sections. Values outside 12 to 48 are brought to the nearest end.
    int order = static_cast<int>(ch.subsonicSlope / 6);
    int sections = order / 2;
    if (order < 2) {
      order = 2;
      sections = 1;
    } else if (order > 8) {
      order = 8;
      sections = 4;
    }
    const double w0 = 2 * M_PI * ch.subsonicHz / fs;
    for (int i = 1; i <= sections && n < kMaxSections; ++i) {
      // The Butterworth pole angles set each section's Q. For order 4 they are about 0.541 and
      // 1.307, whose product 0.707 puts the corner at -3 dB.
      const double q = 1 / (2 * std::cos((2 * i - 1) * M_PI / (2 * order)));
      const double alpha = std::sin(w0) / (2 * q), c = std::cos(w0), a0 = 1 + alpha;
      EqSection& s = out->s[n++];
      // The numerator is proportional to 1, -2, 1, a double zero at 0 Hz, so a constant offset is
      // removed completely.
      s.b0 = s.b2 = (1 + c) / 2 / a0;
      s.b1 = -(1 + c) / a0;
      s.a1 = -2 * c / a0;
      s.a2 = (1 - alpha) / a0;
      s.peak = false;
    }
  }
  const uint32_t bands = std::min<uint32_t>(ch.bandCount, kEngineMaxBands);
  for (uint32_t i = 0; i < bands && n < kMaxSections; ++i) {
    const EngineEqBand& band = ch.bands[i];
    // A band too close to half the sample rate is dropped for this rate alone: at 44100 Hz the
    // limit is 21609 Hz. The stored settings keep it, so a track at a higher rate can use it
    // again.
    if (band.freq <= 0 || band.freq >= 0.49 * fs) {
      if (name) eq_logf("EQ %s band %u (%.1f Hz) left out at %.0f Hz", name, i + 1, band.freq, fs);
      continue;
    }
    // Dividing by 40 instead of 20 makes a the square root of the linear gain. A peak reaches a *
    // a at its centre, so +6 dB gives a = 1.41 and a gain of 2.0; a shelf stands at a, half its dB
    // value, at its corner frequency.
    const double a = std::pow(10.0, band.gain / 40), q = band.q > 0 ? band.q : 0.7071;
    const double w0 = 2 * M_PI * band.freq / fs, c = std::cos(w0);
    const double alpha = std::sin(w0) / (2 * q), sq = 2 * std::sqrt(a) * alpha;
    double b0, b1, b2, a0, a1, a2;
    EqSection& s = out->s[n++];
    s.peak = false;
    if (band.type == 1) {
      b0 = a * ((a + 1) - (a - 1) * c + sq);
      b1 = 2 * a * ((a - 1) - (a + 1) * c);
      b2 = a * ((a + 1) - (a - 1) * c - sq);
      a0 = (a + 1) + (a - 1) * c + sq;
      a1 = -2 * ((a - 1) + (a + 1) * c);
      a2 = (a + 1) + (a - 1) * c - sq;
    } else if (band.type == 2) {
      b0 = a * ((a + 1) + (a - 1) * c + sq);
      b1 = -2 * a * ((a - 1) + (a + 1) * c);
      b2 = a * ((a + 1) + (a - 1) * c - sq);
      a0 = (a + 1) - (a - 1) * c + sq;
      a1 = 2 * ((a - 1) - (a + 1) * c);
      a2 = (a + 1) - (a - 1) * c - sq;
    } else {
      b0 = 1 + alpha * a;
      b1 = -2 * c;
      b2 = 1 - alpha * a;
      a0 = 1 + alpha / a;
      a1 = -2 * c;
      a2 = 1 - alpha / a;
      s.peak = true;
    }
    s.b0 = b0 / a0;
    s.b1 = b1 / a0;
    s.b2 = b2 / a0;
    s.a1 = a1 / a0;
    s.a2 = a2 / a0;
    if (s.peak) s.b1 = s.a1;  // equal by design; the cascade's shortcut relies on it
  }
  out->count = n;
  return n;
}

// Evaluates each section on the unit circle at frequency f, as squared magnitude of numerator over
// denominator. Sections in series multiply, so their dB values add. With no sections the result is
// 0 dB.
double response_db(const Sections& sections, double f, double fs) {
  const double w = 2 * M_PI * f / fs;
  const double c1 = std::cos(w), c2 = std::cos(2 * w), s1 = std::sin(w), s2 = std::sin(2 * w);
  double db = 0;
  for (uint32_t i = 0; i < sections.count; ++i) {
    const EqSection& s = sections.s[i];
    const double nr = s.b0 + s.b1 * c1 + s.b2 * c2, ni = -(s.b1 * s1 + s.b2 * s2);
    const double dr = 1 + s.a1 * c1 + s.a2 * c2, di = -(s.a1 * s1 + s.a2 * s2);
    db += 10 * std::log10((nr * nr + ni * ni) / (dr * dr + di * di));
  }
  return db;
}

// The preamp is not considered: flat bands with a preamp of -6 dB still count as no change, and
// the track stays bit-perfect. A single band of 0.005 dB or more, up or down, is enough.
bool changes_sound(const EngineEqChannel& ch) {
  if (ch.subsonicOn) return true;
  for (uint32_t i = 0; i < ch.bandCount && i < kEngineMaxBands; ++i)
    if (std::fabs(ch.bands[i].gain) >= 0.005) return true;
  return false;
}

// Compares every band slot, including those past bandCount, so leftovers in unused slots make the
// channels differ. The answer affects just the log lines; the filters are designed per channel in
// either case.
bool same_channel(const EngineEqChannel& a, const EngineEqChannel& b) {
  if (a.bandCount != b.bandCount || a.subsonicOn != b.subsonicOn || a.subsonicHz != b.subsonicHz ||
      a.subsonicSlope != b.subsonicSlope)
    return false;
  for (int i = 0; i < kEngineMaxBands; ++i) {
    const EngineEqBand &x = a.bands[i], &y = b.bands[i];
    if (x.type != y.type || x.freq != y.freq || x.gain != y.gain || x.q != y.q) return false;
  }
  return true;
}

// Indexes bands up to bandCount without a limit of its own, so it relies on the clamping done in
// eq_configure.
void log_channel(const EngineEqChannel& ch, const char* name) {
  if (ch.subsonicOn)
    eq_logf("EQ %s: subsonic filter %.1f Hz, %u dB/octave", name, ch.subsonicHz, ch.subsonicSlope);
  for (uint32_t i = 0; i < ch.bandCount; ++i) {
    const EngineEqBand& b = ch.bands[i];
    const char* type = b.type == 1 ? "low shelf" : b.type == 2 ? "high shelf" : "peak";
    eq_logf("EQ %s band %u: %s %.1f Hz, %+.1f dB, Q %.3f", name, i + 1, type, b.freq, b.gain, b.q);
  }
}

// The difference of two 16-bit halves of one random word has a triangular distribution between -1
// and +1, measured in steps of the 24-bit output.
double tpdf() {
  const uint32_t s = dither_state = xorshift32(dither_state);
  return (static_cast<double>(s & 0xFFFF) - static_cast<double>(s >> 16)) * (1.0 / 65536);
}

}  // namespace

void eq_configure(const EngineConfig& config, int verbosity) {
  log_level = verbosity;
  // Cleared before anything else, so the early return below leaves the EQ unconfigured and
  // eq_start_track refuses it whatever the switch says.
  configured = active = false;
  current_rate = 0;
  on_switch.exchange(config.eqEnabled ? 1 : 0);
  left = config.eqLeft;
  right = config.eqRight;
  left.bandCount = std::min<uint32_t>(left.bandCount, kEngineMaxBands);
  right.bandCount = std::min<uint32_t>(right.bandCount, kEngineMaxBands);
  // A value outside -12 to 0 dB, or one that is not a number, fails the test and becomes 0. The
  // preamp can therefore lower the level but not raise it.
  preamp = config.eqPreamp >= -12 && config.eqPreamp <= 0 ? config.eqPreamp : 0;
  preamp_gain = std::pow(10.0, preamp / 20);
  clip_count.exchange(0);
  const char* on = config.eqEnabled ? "on" : "off";
  if (!changes_sound(left) && !changes_sound(right)) {
    eq_logf("EQ: %s, nothing set that changes the sound - not applied, bit-perfect", on);
    return;
  }
  configured = true;
  const bool same = same_channel(left, right);
  eq_logf("EQ: %s, %s, left %u band(s)%s, right %u band(s)%s, preamp %.1f dB, PCM only, output 24-bit, "
          "path A4 (SSE2)",
          config.eqEnabled ? "on" : "off (can be switched on from the setup page)",
          same ? "both channels the same" : "separate channels", left.bandCount,
          left.subsonicOn ? " + subsonic" : "", right.bandCount, right.subsonicOn ? " + subsonic" : "",
          preamp);
  log_channel(left, same ? "both" : "left");
  if (!same) log_channel(right, "right");
}

bool eq_start_track(uint32_t rate, bool dop, bool dsd) {
  // current_rate is left alone here, so the design survives while the switch is off.
  if (!configured || on_switch.load() == 0) {
    active = false;
    return false;
  }
  // DoP packs DSD bits and markers into PCM words, and filtering would destroy them. Clearing
  // current_rate makes the next PCM track start from a fresh design with empty filter memory.
  if (dop || dsd) {
    active = false;
    current_rate = 0;
    eq_logf("EQ: not applied to this track (%s)", dop ? "DoP" : "DSD");
    return false;
  }
  // The design divides by the rate, and 0 would also match the "no design" value of current_rate.
  if (rate == 0) {
    active = false;
    current_rate = 0;
    return false;
  }
  // At an unchanged rate the stages keep both coefficients and memory, so the filters run on
  // across the track change without a break.
  if (rate != current_rate) {
    build_channel(left, rate, "left", &designed[0]);
    build_channel(right, rate, "right", &designed[1]);
    stage_count = std::max(designed[0].count, designed[1].count);
    for (uint32_t k = 0; k < stage_count; ++k) {
      // If left has 6 sections and right 3, stages 3 to 5 filter left and pass right through
      // unchanged.
      const EqSection identity;
      const EqSection& l = k < designed[0].count ? designed[0].s[k] : identity;
      const EqSection& r = k < designed[1].count ? designed[1].s[k] : identity;
      Stage& st = stages[k];
      // The shortcut in eq_process needs b1 == a1 in both lanes, so a peak paired with a shelf or
      // with padding takes the general path. The zeros are the cleared filter memory.
      st = Stage{{l.b0, r.b0}, {l.b1, r.b1}, {l.b2, r.b2}, {l.a1, r.a1}, {l.a2, r.a2}, {0, 0}, {0, 0},
                 l.peak && r.peak};
    }
    current_rate = rate;
    // The new stages start cleared, so a pending request has nothing left to do.
    reset_request.store(0);
  }
  active = true;
  eq_logf("EQ: applied at %u Hz, %u section(s) (left %u, right %u), out as 24-bit", rate, stage_count,
          designed[0].count, designed[1].count);
  return true;
}

void eq_process(int32_t* frames, uint32_t count) {
  if (!active) return;
  // The exchange consumes the request, so it clears the memory once. While the EQ is inactive the
  // return above leaves the request pending for the next active block.
  if (reset_request.exchange(0) != 0)
    for (uint32_t k = 0; k < stage_count; ++k) stages[k].s1[0] = stages[k].s1[1] = stages[k].s2[0] = stages[k].s2[1] = 0;
  // This control register belongs to the whole thread, so it is put back after the loop; other
  // floating-point code would otherwise inherit the changed modes.
  const unsigned int saved_csr = _mm_getcsr();
  _mm_setcsr((saved_csr & ~0x6000u) | 0x8040u);  // flush to zero, denormals are zero, nearest
  // Scales 32-bit full scale to 1.0 and applies the preamp in the same multiplication.
  const __m128d in_scale = _mm_set1_pd(preamp_gain / 2147483648.0);
  const __m128d out_scale = _mm_set1_pd(8388608.0);
  const __m128d lo = _mm_set1_pd(-8388608.0), hi = _mm_set1_pd(8388607.0);
  uint64_t clipped = 0;
  for (uint32_t i = 0; i < count; ++i) {
    __m128d x = _mm_mul_pd(_mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(frames + 2 * i))),
                           in_scale);
    for (uint32_t k = 0; k < stage_count; ++k) {
      Stage& st = stages[k];
      const __m128d b0 = _mm_load_pd(st.b0), a1 = _mm_load_pd(st.a1);
      const __m128d s1 = _mm_load_pd(st.s1), s2 = _mm_load_pd(st.s2);
      // Transposed direct form II: the output needs just s1, and the two sums below become the
      // memory for the next frame.
      const __m128d y = _mm_add_pd(_mm_mul_pd(b0, x), s1);
      __m128d n1;
      if (st.peak) {
        // With b1 equal to a1, b1 * x - a1 * y becomes (x - y) * a1, which saves a multiplication
        // and the load of b1.
        n1 = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(x, y), a1), s2);
      } else {
        n1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(_mm_load_pd(st.b1), x), _mm_mul_pd(a1, y)), s2);
      }
      const __m128d n2 = _mm_sub_pd(_mm_mul_pd(_mm_load_pd(st.b2), x), _mm_mul_pd(_mm_load_pd(st.a2), y));
      _mm_store_pd(st.s1, n1);
      _mm_store_pd(st.s2, n2);
      x = y;
    }
    const __m128d v = _mm_mul_pd(x, out_scale);
    // Tested before the dither is added, so dither alone does not count as clipping. Bit 0 is left
    // and bit 1 right: a mask of 3 counts two samples.
    const int over = _mm_movemask_pd(_mm_or_pd(_mm_cmplt_pd(v, lo), _mm_cmpgt_pd(v, hi)));
    clipped += static_cast<uint64_t>((over & 1) + (over >> 1));
    // Two separate statements fix the order of the draws, and each channel gets its own noise.
    // _mm_set_pd takes the upper lane first, hence dr before dl.
    const double dl = tpdf();
    const double dr = tpdf();
    const __m128d d = _mm_set_pd(dr, dl);
    // Limiting follows the dither, because noise could push a sample at the limit over it: 8388608
    // shifted left by 8 would wrap to negative full scale.
    const __m128d limited = _mm_min_pd(_mm_max_pd(_mm_add_pd(v, d), lo), hi);
    // Rounds to nearest, as set in the control register, and leaves the 24-bit value in the upper
    // bytes with the lowest byte zero.
    const __m128i q = _mm_slli_epi32(_mm_cvtpd_epi32(limited), 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(frames + 2 * i), q);
  }
  _mm_setcsr(saved_csr);
  if (clipped) clip_count.fetch_add(clipped);
}

// Sets a flag instead of clearing the stages, since the decode thread may be in the middle of a
// block.
void eq_request_reset() { reset_request.store(1); }

bool eq_active() { return active; }

bool eq_is_on() { return on_switch.load() != 0; }

bool eq_is_configured() { return configured; }

// Does not change active: a track already started carries on as it was, and the new setting counts
// from the next eq_start_track.
bool eq_set_on(bool on) { return on_switch.exchange(on ? 1 : 0) != 0; }

uint64_t eq_clip_count() { return clip_count.load(); }

double eq_channel_response(int channel, double freq) {
  if (!active || current_rate == 0 || (channel != 0 && channel != 1)) return 0;
  return response_db(designed[channel], freq, current_rate) + 20 * std::log10(preamp_gain);
}

// Works on local copies and passes no name, so it neither reads nor changes the shared design and
// writes no log lines. The preamp is not included.
double eq_peak_gain(const EngineEqChannel& channel, double* freq_out) {
  EngineEqChannel copy = channel;
  copy.bandCount = std::min<uint32_t>(copy.bandCount, kEngineMaxBands);
  Sections s;
  build_channel(copy, 48000, nullptr, &s);
  double best = -1000, best_f = 0;
  auto probe = [&](double f) {
    // 23520 is 0.49 * 48000, the limit above which build_channel drops a band. The negated form
    // also rejects a frequency that is not a number.
    if (!(f > 0 && f < 23520)) return;
    const double g = response_db(s, f, 48000);
    if (g > best) {
      best = g;
      best_f = f;
    }
  };
  // 2001 points spaced evenly on a log scale, each about 0.5% above the last. A flat channel
  // returns 0 dB at 1 Hz, because later equal values do not replace the first.
  for (int i = 0; i <= 2000; ++i) probe(std::pow(22000.0, i / 2000.0));
  // A narrow band may have its top between two grid points, so each centre is probed as well.
  for (uint32_t i = 0; i < copy.bandCount; ++i) probe(copy.bands[i].freq);
  if (freq_out) *freq_out = best_f;
  return best;
}
