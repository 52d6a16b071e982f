// ALAC decoding. Values wrap as 32-bit two's complement (done in uint32_t, so a hostile
// frame cannot reach undefined behaviour). The bit reader never checks bounds within a
// value: the packet copy ends with 8 zero bytes, and each group of reads is preceded by a
// test of the bits that remain.
#include "engine/decode/alac.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

// Working storage reused from packet to packet. One channel's residuals go through predictor into
// mix_u or mix_v, and shift holds the low bytes sent apart from them, interleaved for a pair. All
// but packet are sized from config.frame_length and never grow, so no element may yield more
// samples than that.
struct AlacDecoder {
  AlacConfig config;
  std::vector<uint8_t> packet;  // the frame, then 8 zero bytes
  std::vector<int32_t> predictor, mix_u, mix_v, shift;
};

namespace {

constexpr uint32_t kMaxFrameLength = 65536;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Sign-extends the low bits of x and drops whatever lies above them, which is also how sums wrap
// to the sample width: sext(0xFFFF, 16) is -1. bits must be 1 to 32, as a shift by 32 is
// undefined.
int32_t sext(uint32_t x, uint32_t bits) {
  return static_cast<int32_t>(x << (32 - bits)) >> (32 - bits);
}
int32_t sign(int32_t v) { return (v > 0) - (v < 0); }

class BitReader {
 public:
  // The data is followed by kPadding zero bytes; reads past them (a damaged frame's codes
  // can run on for several words before the next end check) read zeros.
  static constexpr uint64_t kPadding = 8;
  BitReader(const uint8_t* data, uint64_t bits) : data_(data), total_(bits) {}
  uint32_t peek32() const {
    // Five bytes are needed because 32 bits starting at bit 7 of a byte reach into the fifth. At
    // position 13 the window starts at byte 1, is shifted right by 3, and the cast drops the 5
    // bits already consumed.
    if ((pos_ >> 3) + 5 > (total_ >> 3) + kPadding) return 0;
    const uint8_t* p = data_ + (pos_ >> 3);
    const uint64_t w = uint64_t(be32(p)) << 8 | p[4];
    return static_cast<uint32_t>(w >> (8 - (pos_ & 7)));
  }
  // A count of 0 would shift by 32, which is undefined. The position moves on even past the end,
  // so callers find an overrun afterwards with passed_end.
  uint32_t read(uint32_t n) {  // 1 to 32 bits
    const uint32_t v = peek32() >> (32 - n);
    pos_ += n;
    return v;
  }
  void skip(uint64_t n) { pos_ += n; }
  void align() { pos_ = (pos_ + 7) & ~uint64_t{7}; }
  // The first comparison keeps the unsigned subtraction from wrapping once the position has run
  // past the end.
  bool has(uint64_t n) const { return pos_ <= total_ && total_ - pos_ >= n; }
  bool passed_end() const { return pos_ > total_; }
  bool below_end() const { return pos_ < total_; }
  uint64_t pos() const { return pos_; }
  void seek(uint64_t pos) { pos_ = pos; }

 private:
  const uint8_t* data_;
  uint64_t total_;
  uint64_t pos_ = 0;
};

// One Golomb-Rice codeword: parameter k, multiplier m, escape width e.
uint32_t read_codeword(BitReader& br, uint32_t k, uint32_t m, uint32_t e) {
  const uint32_t peek = br.peek32();
  // Counts the leading one bits. All ones is handled apart because __builtin_clz(0) is undefined.
  const uint32_t prefix = peek == 0xFFFFFFFF ? 32 : __builtin_clz(~peek);
  // Nine ones are the escape: the value follows as e plain bits.
  if (prefix >= 9) {
    br.skip(9);
    return br.read(e);
  }
  br.skip(prefix + 1);
  const uint32_t v = br.peek32() >> (32 - k);
  uint32_t q = prefix * m;
  // Values 0 and 1 share their first k-1 bits, so they take only those and the last bit belongs to
  // the next code. With k = 3 and m = 7, the bits 110 101 give prefix 2 and v = 5, hence 2 * 7 + 4
  // = 18.
  if (v > 1) {
    q += v - 1;
    br.skip(k);
  } else {
    br.skip(k - 1);
  }
  return q;
}

// Fills out with n signed residuals. The code parameter follows a running history of the
// magnitudes, so each value depends on all those before it, and one wrong value spoils the rest of
// the channel.
bool rice_decode(BitReader& br, int32_t* out, uint32_t n, uint32_t multiplier, uint32_t mb,
                 uint32_t kb, uint32_t escape) {
  uint32_t history = mb, zmode = 0;
  const uint32_t wb = (1u << kb) - 1;
  for (uint32_t i = 0; i < n;) {
    if (!br.below_end()) return false;
    // The history is scaled by 512. At 5120 the sum is 10 + 3 = 13, whose top bit gives k = 3; a
    // history of 0 gives 1, so k is never 0.
    const uint32_t k = std::min<uint32_t>(kb, 31 - __builtin_clz((history >> 9) + 3));
    const uint32_t q = read_codeword(br, k, (1u << k) - 1, escape);
    const uint32_t coded = q + zmode;
    // The sign is in the lowest bit: coded 0, 1, 2, 3, 4 become 0, -1, 1, -2, 2.
    const int32_t magnitude = static_cast<int32_t>((coded + 1) >> 1);
    out[i++] = coded & 1 ? -magnitude : magnitude;
    if (q > 65535)
      history = 65535;
    else
      history = history + multiplier * coded - ((multiplier * history) >> 9);
    zmode = 0;
    // A low history announces a run of zeros, coded as a length of its own. A history of 100 gives
    // zk = 25 - 24 + 1 = 2, and 0 gives 8.
    if ((history & 0x3FFFFFFF) < 128 && i < n) {
      const uint32_t zk = (history == 0 ? 32 : __builtin_clz(history)) - 24 + ((history + 16) >> 6);
      const uint32_t run = read_codeword(br, zk, ((1u << zk) - 1) & wb, 16);
      // Checked before the fill, which would otherwise write beyond the n samples.
      if (run > n - i) return false;
      std::fill_n(out + i, run, 0);
      i += run;
      // A shorter run is ended by a nonzero value, so the next code is sent one lower and zmode
      // adds it back. A run of 65535 may be followed by more zeros.
      zmode = run < 65535 ? 1 : 0;
      history = 0;
    }
  }
  return true;
}

// Rebuilds samples y from residuals e. A count of 31 means a plain running sum, which leaves c
// untouched (it may be null) and may work in place; a count of 0 copies.
void predict(const int32_t* e, int32_t* y, uint32_t n, int16_t* c, uint32_t count, uint32_t bits,
             uint32_t den_shift) {
  if (n == 0) return;
  y[0] = e[0];
  if (count == 0) {
    std::copy(e, e + n, y);
    return;
  }
  // The filter needs count earlier samples and one more as its base, so the first ones are sent as
  // differences. With count = 4, y[1] to y[4] are running sums and filtering starts at y[5].
  const uint32_t first = count == 31 ? n : std::min(n, count + 1);
  for (uint32_t i = 1; i < first; ++i) y[i] = sext(uint32_t(y[i - 1]) + uint32_t(e[i]), bits);
  if (count == 31) return;
  const uint32_t round = den_shift > 0 ? 1u << (den_shift - 1) : 0;
  for (uint32_t i = count + 1; i < n; ++i) {
    // The filter works on differences from this sample, the one just before its window, and the
    // base is added back to the result.
    const int32_t top = y[i - count - 1];
    uint32_t sum = 0;
    for (uint32_t k = 0; k < count; ++k)
      sum += uint32_t(int32_t{c[k]}) * (uint32_t(y[i - 1 - k]) - uint32_t(top));
    y[i] = sext(uint32_t(e[i]) + uint32_t(top) +
                    uint32_t(static_cast<int32_t>(sum + round) >> den_shift),
                bits);
    // The coefficients adapt to the residual's sign, from the oldest sample to the newest, until
    // the residual is used up. With count = 4, den_shift = 1, d = 5 and an oldest diff of 6, c[3]
    // drops by 1 and d becomes 5 - 1 * 3 = 2. The order and the early exit decide all later
    // samples. e[i] is read here after y[i] was written, so the two must not overlap on this path.
    int32_t d = e[i];
    if (d > 0) {
      for (int32_t k = int32_t(count) - 1; k >= 0; --k) {
        const int32_t diff = static_cast<int32_t>(uint32_t(top) - uint32_t(y[i - 1 - k]));
        const int32_t s = sign(diff);
        c[k] = static_cast<int16_t>(c[k] - s);
        d = static_cast<int32_t>(uint32_t(d) - (count - k) * uint32_t(static_cast<int32_t>(uint32_t(s) * uint32_t(diff)) >> den_shift));
        if (d <= 0) break;
      }
    } else if (d < 0) {
      for (int32_t k = int32_t(count) - 1; k >= 0; --k) {
        const int32_t diff = static_cast<int32_t>(uint32_t(top) - uint32_t(y[i - 1 - k]));
        const int32_t s = sign(diff);
        c[k] = static_cast<int16_t>(c[k] + s);
        // The product is negative, and its shift rounds downwards: a diff of 3 with den_shift 1
        // counts as -2 here but as 1 in the branch above. The two branches are therefore not
        // mirror images.
        d = static_cast<int32_t>(uint32_t(d) - (count - k) * uint32_t(static_cast<int32_t>(uint32_t(-s) * uint32_t(diff)) >> den_shift));
        if (d >= 0) break;
      }
    }
  }
}

// Decodes one element of 1 or 2 channels into mix_u (and mix_v); the samples per channel,
// or -1 when it is damaged. Left and right come out combined in mix_u and mix_v.
int64_t decode_element(AlacDecoder* d, BitReader& br, uint32_t channels) {
  const AlacConfig& cfg = d->config;
  if (!br.has(20)) return -1;
  br.read(4);
  if (br.read(12) != 0) return -1;
  const uint32_t header = br.read(4);
  const bool partial = header & 8, escape = header & 1;
  uint32_t bytes_shifted = (header >> 1) & 3;
  if (bytes_shifted == 3 || 8 * bytes_shifted >= cfg.bit_depth) return -1;
  // A pair gets one more bit because the difference of two channels needs it: 24-bit samples with
  // one byte sent apart give 24 - 8 + 1 = 17.
  const uint32_t chan_bits = cfg.bit_depth - 8 * bytes_shifted + (channels - 1);
  uint32_t n = cfg.frame_length;
  if (partial) {
    if (!br.has(32)) return -1;
    n = br.read(16) << 16;
    n |= br.read(16);
    // The buffers hold frame_length samples, so a larger count would overrun them.
    if (n > cfg.frame_length) return -1;
  }
  int32_t* mix[2] = {d->mix_u.data(), d->mix_v.data()};
  uint32_t mix_bits = 0;
  int32_t mix_res = 0;
  if (escape) {
    const uint32_t w = cfg.bit_depth - 8 * bytes_shifted;
    if (!br.has(uint64_t{channels} * w * n)) return -1;
    for (uint32_t j = 0; j < n; ++j) {
      for (uint32_t ch = 0; ch < channels; ++ch) {
        if (w <= 16) {
          mix[ch][j] = sext(br.read(w), w);
        } else {
          // Wide samples come as 16 high bits, then the rest. For w = 24 the high part lands
          // sign-extended on bits 8 to 31, and the last 8 bits fill the gap.
          const int32_t high = static_cast<int32_t>(br.read(16) << 16) >> (32 - w);
          mix[ch][j] = static_cast<int32_t>(uint32_t(high) | br.read(w - 16));
        }
      }
    }
    // With this at 0 and mix_res still 0, the final loop leaves the raw samples as they are and
    // ignores old contents of shift.
    bytes_shifted = 0;
  } else {
    if (chan_bits > 32 || !br.has(16)) return -1;
    mix_bits = br.read(8);
    mix_res = static_cast<int8_t>(br.read(8));
    if (mix_bits >= 32) return -1;  // no encoder shifts the mix by a whole word or more
    uint32_t mode[2], den_shift[2], pb_factor[2], coef_count[2];
    int16_t coefs[2][32];
    for (uint32_t ch = 0; ch < channels; ++ch) {
      if (!br.has(16)) return -1;
      const uint32_t a = br.read(8), b = br.read(8);
      mode[ch] = a >> 4;
      den_shift[ch] = a & 15;
      pb_factor[ch] = b >> 5;
      coef_count[ch] = b & 31;
      if (!br.has(16 * coef_count[ch])) return -1;
      for (uint32_t k = 0; k < coef_count[ch]; ++k) coefs[ch][k] = static_cast<int16_t>(br.read(16));
    }
    // The low bytes of all samples stand before the residuals. They are stepped over here and read
    // once the channels are decoded.
    uint64_t shift_start = 0;
    const uint64_t shift_bits = uint64_t{n} * channels * 8 * bytes_shifted;
    if (bytes_shifted > 0) {
      if (!br.has(shift_bits)) return -1;
      shift_start = br.pos();
      br.skip(shift_bits);
    }
    for (uint32_t ch = 0; ch < channels; ++ch) {
      // Both channels share this buffer, so one must be predicted into its mix buffer before the
      // next is decoded.
      int32_t* r = d->predictor.data();
      if (!rice_decode(br, r, n, (cfg.pb * pb_factor[ch]) >> 2, cfg.mb, cfg.kb, chan_bits))
        return -1;
      // A nonzero mode adds a running sum over the residuals, in place, before the real predictor.
      if (mode[ch] != 0) predict(r, r, n, nullptr, 31, chan_bits, 0);
      predict(r, mix[ch], n, coefs[ch], coef_count[ch], chan_bits, den_shift[ch]);
    }
    if (bytes_shifted > 0) {
      const uint64_t end = br.pos();
      br.seek(shift_start);
      const uint32_t width = 8 * bytes_shifted;
      for (uint32_t j = 0; j < n; ++j)
        for (uint32_t ch = 0; ch < channels; ++ch)
          d->shift[channels == 2 ? 2 * j + ch : j] = static_cast<int32_t>(br.read(width));
      // Back behind the residuals, where the next element starts.
      br.seek(end);
    }
  }
  if (br.passed_end()) return -1;
  const uint32_t s = 8 * bytes_shifted;
  for (uint32_t j = 0; j < n; ++j) {
    if (channels == 2) {
      int32_t left = mix[0][j], right = mix[1][j];
      // Undoes the stereo mix; mix_res 0 means the channels were sent as they are. With mix_bits
      // 2, mix_res 1 and the values 101 and 4, m is 1, right is 100 and left is 104.
      if (mix_res != 0) {
        const int32_t m = static_cast<int32_t>(uint32_t(mix_res) * uint32_t(mix[1][j])) >> mix_bits;
        right = static_cast<int32_t>(uint32_t(mix[0][j]) - uint32_t(m));
        left = static_cast<int32_t>(uint32_t(mix[1][j]) + uint32_t(right));
      }
      if (s > 0) {
        left = static_cast<int32_t>(uint32_t(left) << s | uint32_t(d->shift[2 * j]));
        right = static_cast<int32_t>(uint32_t(right) << s | uint32_t(d->shift[2 * j + 1]));
      }
      mix[0][j] = left;
      mix[1][j] = right;
    } else if (s > 0) {
      mix[0][j] = static_cast<int32_t>(uint32_t(mix[0][j]) << s | uint32_t(d->shift[j]));
    }
  }
  return n;
}

}  // namespace

// Steps over any "frma" and "alac" atom headers in front of the 24-byte configuration. *out is
// written only on success.
bool alac_parse_cookie(const uint8_t* data, uint64_t len, AlacConfig* out) {
  while (len >= 12) {
    const uint32_t type = be32(data + 4);
    if (type == be32(reinterpret_cast<const uint8_t*>("frma"))) {
      const uint32_t size = be32(data);
      // A size below 8 could leave the loop standing still, and one above len would wrap the
      // remaining length.
      if (size < 8 || size > len) return false;
      data += size, len -= size;
    } else if (type == be32(reinterpret_cast<const uint8_t*>("alac"))) {
      data += 12, len -= 12;
    } else {
      break;
    }
  }
  if (len < 24) return false;
  AlacConfig c;
  c.frame_length = be32(data);
  c.compatible_version = data[4];
  c.bit_depth = data[5];
  c.pb = data[6];
  c.mb = data[7];
  c.kb = data[8];
  c.channels = data[9];
  c.max_run = static_cast<uint16_t>(data[10] << 8 | data[11]);
  c.max_frame_bytes = be32(data + 12);
  c.sample_rate = be32(data + 20);
  const bool depth_ok = c.bit_depth == 16 || c.bit_depth == 20 || c.bit_depth == 24 || c.bit_depth == 32;
  // The decoder relies on these limits without testing again: kb of 1 to 31 keeps the code shifts
  // defined, and frame_length bounds the buffers.
  if (c.compatible_version != 0 || c.frame_length < 1 || c.frame_length > kMaxFrameLength ||
      !depth_ok || c.channels < 1 || c.channels > 8 || c.kb < 1 || c.kb > 31)
    return false;
  *out = c;
  return true;
}

AlacDecoder* alac_new(const AlacConfig& config) {
  AlacDecoder* d = new (std::nothrow) AlacDecoder;
  if (!d) return nullptr;
  try {
    d->config = config;
    d->predictor.resize(config.frame_length);
    d->mix_u.resize(config.frame_length);
    d->mix_v.resize(config.frame_length);
    d->shift.resize(2 * size_t{config.frame_length});
  } catch (const std::bad_alloc&) {
    delete d;
    return nullptr;
  }
  return d;
}

void alac_free(AlacDecoder* decoder) { delete decoder; }

// Writes interleaved stereo, so out needs room for 2 * frame_length values. A later damaged
// element still gives -1 although out may already have been filled.
int64_t alac_decode(AlacDecoder* d, const uint8_t* packet, uint64_t len, int32_t* out) {
  if (len == 0) return -1;
  try {
    if (d->packet.size() < len + BitReader::kPadding) d->packet.resize(len + BitReader::kPadding);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::memcpy(d->packet.data(), packet, len);
  // The buffer only grows, so bytes of an earlier, longer packet may lie here and must be cleared.
  std::memset(d->packet.data() + len, 0, BitReader::kPadding);
  BitReader br(d->packet.data(), 8 * len);
  const AlacConfig& cfg = d->config;
  // Left-justifies the samples: at 16 bits the shift is 16 and 0x1234 becomes 0x12340000.
  const uint32_t out_shift = 32 - cfg.bit_depth;
  uint32_t counted = 0;
  int64_t written = -1;
  bool pair_out = false;
  for (;;) {
    const uint32_t tag = br.read(3);
    switch (tag) {
      case 0:
      case 3: {
        const int64_t n = decode_element(d, br, 1);
        if (n < 0) return -1;
        // In a stream of more channels a single-channel element is decoded only to reach the next
        // one; the output comes from the first pair.
        if (written < 0 && cfg.channels == 1) {
          for (int64_t j = 0; j < n; ++j)
            out[2 * j] = out[2 * j + 1] = static_cast<int32_t>(uint32_t(d->mix_u[j]) << out_shift);
          written = n;
        }
        counted += 1;
        break;
      }
      case 1: {
        const int64_t n = decode_element(d, br, 2);
        if (n < 0) return -1;
        if (!pair_out && written < 0) {
          for (int64_t j = 0; j < n; ++j) {
            out[2 * j] = static_cast<int32_t>(uint32_t(d->mix_u[j]) << out_shift);
            out[2 * j + 1] = static_cast<int32_t>(uint32_t(d->mix_v[j]) << out_shift);
          }
          written = n;
          pair_out = true;
        }
        counted += 2;
        break;
      }
      case 4: {
        br.read(4);
        const bool align = br.read(1);
        uint32_t count = br.read(8);
        if (count == 255) count += br.read(8);
        if (align) br.align();
        br.skip(8 * uint64_t{count});
        break;
      }
      case 6: {
        uint32_t count = br.read(4);
        // 15 means that a further byte extends the count: a byte of 10 gives 24 bytes to skip.
        if (count == 15) count = 14 + br.read(8);
        br.skip(8 * uint64_t{count});
        break;
      }
      case 7:
        return written;
      default:
        return -1;
    }
    if (br.passed_end()) return -1;
    // Stops as soon as all channels have been seen, so the end tag need not be present.
    if (counted >= cfg.channels && written >= 0) return written;
    if (!br.has(3)) return written;
  }
}
