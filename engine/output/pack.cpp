// Frames to device containers. The DoP marker and the dither generator carry over from
// one pull to the next; both are touched only under the output ring's lock.
#include "engine/output/pack.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_log.h"

namespace {

// Turns 32-bit ring samples into little-endian device samples, in blocks on the stack so that the
// render thread allocates nothing. DoP frames get fresh markers, PCM at unity gain goes straight
// to the container step, and other PCM passes through gain_sample first. Silence runs through the
// same marker sequence, so switching between audio and silence does not break the alternation.
constexpr uint32_t kBlockFrames = 256;
constexpr uint8_t kMarkerA = 0x05;
constexpr uint8_t kMarkerB = 0xFA;
constexpr uint32_t kDsdIdle = 0x696900;
constexpr uint32_t kDitherSeed = 2654435769u;

uint8_t s_marker = kMarkerA;
// Must never become 0, since an xorshift generator would stay there; the nonzero seed ensures
// this.
uint32_t s_dither = kDitherSeed;

uint32_t dither_next() { return s_dither = xorshift32(s_dither); }

// Marker in the top byte, 16 DSD bits below it, low byte zero: 0x05 with 0x696900 gives
// 0x05696900. The source's own top byte is dropped, so a seek inside the ring cannot upset the
// marker order.
int32_t dop_word(uint8_t marker, uint32_t dsd_bytes) {
  return int32_t((uint32_t(marker) << 24) | (dsd_bytes & 0xFFFF00u));
}

uint8_t next_marker(uint8_t m) { return m == kMarkerA ? kMarkerB : kMarkerA; }

int32_t clamp32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// One PCM sample through gain, polarity and (below unity, to `bits` valid bits) dither.
int32_t gain_sample(int32_t s, int32_t g, bool invert, uint32_t bits) {
  // Zero samples, muted channels and unity gain skip the dither, so digital silence stays exactly
  // zero.
  if (bits != 0 && g != 0 && g != 65536 && s != 0) {
    int64_t p = int64_t(s) * g;
    if (invert) p = -p;
    const uint32_t r1 = dither_next();
    const uint32_t r2 = dither_next();
    // Each shifted random number spans one step of the target depth, so their difference is
    // triangular noise within one step either way.
    const int64_t d = int64_t(r1 >> (bits - 16)) - int64_t(r2 >> (bits - 16));
    // The product has 48 significant bits; adding half a step and shifting rounds it to the target
    // depth. For 24 bits, sample 16777216 at gain 32768 gives 2^39, shifted by 24 to 32768, and
    // the final shift by 8 returns 8388608, half the input, before any dither.
    int64_t v = (p + d + (int64_t(1) << (47 - bits))) >> (48 - bits);
    const int64_t lo = -(int64_t(1) << (bits - 1));
    const int64_t hi = (int64_t(1) << (bits - 1)) - 1;
    v = std::clamp(v, lo, hi);
    return int32_t(uint32_t(v) << (32 - bits));
  }
  int64_t v = g == 65536 ? int64_t(s) : (int64_t(s) * g) >> 16;
  // Done in 64 bits because the negated INT32_MIN does not fit in 32; the clamp turns it into
  // 2147483647.
  if (invert) v = -v;
  return clamp32(v);
}

}  // namespace

void pack_reset_state() {
  s_marker = kMarkerA;
  s_dither = kDitherSeed;
}

uint8_t* pack_container(uint8_t* out, const int32_t* samples, uint32_t count,
                        uint32_t container_bytes) {
  // Samples are left-justified, so narrower containers drop low bytes: 0x12345678 becomes 78 56 34
  // 12, then 56 34 12, then 34 12.
  switch (container_bytes) {
    case 4:
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = uint32_t(samples[i]);
        out[0] = uint8_t(v);
        out[1] = uint8_t(v >> 8);
        out[2] = uint8_t(v >> 16);
        out[3] = uint8_t(v >> 24);
        out += 4;
      }
      break;
    case 3:
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = uint32_t(samples[i]);
        out[0] = uint8_t(v >> 8);
        out[1] = uint8_t(v >> 16);
        out[2] = uint8_t(v >> 24);
        out += 3;
      }
      break;
    default:
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = uint32_t(samples[i]);
        out[0] = uint8_t(v >> 16);
        out[1] = uint8_t(v >> 24);
        out += 2;
      }
      break;
  }
  return out;
}

uint8_t* pack_samples(uint8_t* out, const uint8_t* src, uint32_t frames,
                      uint32_t container_bytes, const PackControls& c) {
  const int32_t* in = reinterpret_cast<const int32_t*>(src);
  if (c.dop == 1) {
    int32_t block[kBlockFrames * 2];
    // Scaling would destroy DSD bits, so gains are ignored here unless both are 0, which
    // substitutes the idle pattern.
    const bool muted = c.gain_left == 0 && c.gain_right == 0;
    const uint32_t flip = c.invert ? 0xFFFF00u : 0;
    while (frames > 0) {
      const uint32_t n = std::min(frames, kBlockFrames);
      uint8_t m = s_marker;
      for (uint32_t i = 0; i < n; ++i) {
        if (muted) {
          block[2 * i] = block[2 * i + 1] = dop_word(m, kDsdIdle);
        } else {
          block[2 * i] = dop_word(m, uint32_t(in[2 * i]) ^ flip);
          block[2 * i + 1] = dop_word(m, uint32_t(in[2 * i + 1]) ^ flip);
        }
        m = next_marker(m);
      }
      // Saved after each block so the next one continues the alternation: three frames from 0x05
      // use 05, FA, 05, and the next starts with FA.
      s_marker = m;
      out = pack_container(out, block, n * 2, container_bytes);
      in += n * 2;
      frames -= n;
    }
    return out;
  }
  if (c.gain_left == 65536 && c.gain_right == 65536 && !c.invert) {
    return pack_container(out, in, frames * 2, container_bytes);  // bit-perfect path
  }
  // Depths outside 16 to 31 turn dither off; below 16 the shift by bits - 16 in gain_sample would
  // be invalid.
  const uint32_t bits = (c.valid_bits >= 16 && c.valid_bits <= 31) ? c.valid_bits : 0;
  int32_t block[kBlockFrames * 2];
  while (frames > 0) {
    const uint32_t n = std::min(frames, kBlockFrames);
    for (uint32_t i = 0; i < n; ++i) {
      block[2 * i] = gain_sample(in[2 * i], c.gain_left, c.invert, bits);
      block[2 * i + 1] = gain_sample(in[2 * i + 1], c.gain_right, c.invert, bits);
    }
    out = pack_container(out, block, n * 2, container_bytes);
    in += n * 2;
    frames -= n;
  }
  return out;
}

uint8_t* fill_silence(uint8_t* out, uint32_t frames, uint32_t container_bytes,
                      const PackControls& c) {
  if (c.dop != 1) {
    const size_t bytes = size_t(frames) * 2 * container_bytes;
    std::memset(out, 0, bytes);
    return out + bytes;
  }
  int32_t block[kBlockFrames * 2];
  while (frames > 0) {
    const uint32_t n = std::min(frames, kBlockFrames);
    uint8_t m = s_marker;
    for (uint32_t i = 0; i < n; ++i) {
      block[2 * i] = block[2 * i + 1] = dop_word(m, kDsdIdle);
      m = next_marker(m);
    }
    s_marker = m;
    out = pack_container(out, block, n * 2, container_bytes);
    frames -= n;
  }
  return out;
}
