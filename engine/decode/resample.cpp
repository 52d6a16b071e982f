// Stereo resampler over libsoxr. One soxr stream carries both channels interleaved, so the
// two channels always produce the same number of frames. Decode thread only.
#include "engine/decode/resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

struct StereoResampler {
  soxr_t soxr = nullptr;
  std::vector<int32_t> silence;  // 2 x max_block zeros, for the flush
  std::vector<int32_t> out;      // interleaved frames handed back, grown as needed
  uint32_t max_block = 0;
  int64_t source = 0, target = 0;
  double ratio = 0;             // target / source
  uint64_t frames_in = 0, frames_out = 0;
};

static constexpr int kFlushBlocks = 64;

// Very high quality recipe with its precision raised to the library's 32 bits: a stop-band
// attenuation of about 193 dB (6.02 dB per bit), linear phase, computed in double precision.
// The library takes and gives the engine's int32 samples itself (full scale 2^31, rounded
// to the nearest and limited on the way out), in its own vectorised loops.
static soxr_t create_soxr(int32_t source_rate, int32_t target_rate, unsigned channels, soxr_datatype_t type) {
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
  quality.precision = 32;
  quality.flags |= SOXR_DOUBLE_PRECISION;
  const soxr_io_spec_t io = soxr_io_spec(type, type);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t s = soxr_create(source_rate, target_rate, channels, &error, &io, &quality, &runtime);
  if (s && error) {
    soxr_delete(s);
    s = nullptr;
  }
  return s;
}

StereoResampler* resampler_create(int32_t source_rate, int32_t target_rate, uint32_t max_block) {
  if (source_rate <= 0 || target_rate <= 0 || max_block == 0) return nullptr;
  soxr_t s = create_soxr(source_rate, target_rate, 2, SOXR_INT32_I);
  if (!s) return nullptr;
  auto* r = new (std::nothrow) StereoResampler;
  if (!r) {
    soxr_delete(s);
    return nullptr;
  }
  r->soxr = s;
  r->max_block = max_block;
  r->silence.assign(size_t{2} * max_block, 0);
  r->source = source_rate;
  r->target = target_rate;
  r->ratio = static_cast<double>(target_rate) / source_rate;
  return r;
}


// Runs count frames through the library; the output lands in r->out. Returns the number
// of frames produced.
static uint32_t run(StereoResampler* r, const int32_t* in, uint32_t count) {
  size_t done_in = 0, produced = 0;
  for (;;) {
    const size_t room = static_cast<size_t>(std::ceil((count - done_in) * r->ratio)) + 256;
    if (r->out.size() < 2 * (produced + room)) r->out.resize(2 * (produced + room));
    const size_t cap = r->out.size() / 2 - produced;
    size_t idone = 0, odone = 0;
    if (soxr_process(r->soxr, in + 2 * done_in, count - done_in, &idone, r->out.data() + 2 * produced, cap,
                     &odone))
      break;
    done_in += idone;
    produced += odone;
    // A full output buffer may leave frames inside the library: go round again.
    if (done_in >= count && odone < cap) break;
    if (idone == 0 && odone == 0) break;
  }
  return static_cast<uint32_t>(produced);
}

uint32_t resampler_process(StereoResampler* r, const int32_t* frames, uint32_t count,
                           const int32_t** out) {
  *out = nullptr;
  if (!r) return 0;
  count = std::min(count, r->max_block);
  r->frames_in += count;
  const uint32_t produced = run(r, frames, count);
  r->frames_out += produced;
  *out = r->out.data();
  return produced;
}

uint32_t resampler_flush(StereoResampler* r, const int32_t** out) {
  *out = nullptr;
  if (!r) return 0;
  // Integer rounding: the ratio as a double could land a hair below a .5.
  const uint64_t expected =
      (r->frames_in * static_cast<uint64_t>(r->target) + static_cast<uint64_t>(r->source) / 2) /
      static_cast<uint64_t>(r->source);
  if (r->frames_out >= expected) return 0;
  for (int k = 0; k < kFlushBlocks; ++k) {
    const uint32_t produced = run(r, r->silence.data(), r->max_block);
    const uint64_t keep = std::min<uint64_t>(produced, expected - r->frames_out);
    if (keep > 0) {
      r->frames_out += keep;
      *out = r->out.data();
      return static_cast<uint32_t>(keep);
    }
  }
  return 0;
}

void resampler_free(StereoResampler* r) {
  if (!r) return;
  soxr_delete(r->soxr);
  delete r;
}

std::vector<double> resampler_impulse_response(int32_t source_rate, int32_t target_rate, uint64_t at,
                                               size_t count) {
  std::vector<double> out;
  if (source_rate <= 0 || target_rate <= 0) return out;
  soxr_t s = create_soxr(source_rate, target_rate, 1, SOXR_FLOAT64_I);
  if (!s) return out;
  const size_t in_len = static_cast<size_t>(at + 1 + uint64_t{count} * source_rate / target_rate);
  std::vector<double> in(in_len, 0.0);
  if (at < in_len) in[at] = 1.0;
  out.assign(count, 0.0);
  size_t done_in = 0, produced = 0;
  while (produced < count) {
    size_t idone = 0, odone = 0;
    const bool input_left = done_in < in_len;
    if (soxr_process(s, input_left ? in.data() + done_in : nullptr, in_len - done_in, &idone,
                     out.data() + produced, count - produced, &odone))
      break;
    done_in += idone;
    produced += odone;
    if (!input_left && odone == 0) break;
  }
  soxr_delete(s);
  out.resize(produced);
  return out;
}
