// PCM decoder ('p'): WAV (PCM, float, extensible), AIFF, AIFC (none/twos, sowt, fl32) and
// raw big-endian L16/L24 streams whose format comes from the start hint. Every sample
// becomes a left-justified int32; mono plays on both channels, beyond two channels the
// first two play. Decode thread only.
#include <algorithm>
#include <cstring>

#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/engine_log.h"

using ConvertFn = void (*)(int32_t* dst, const uint8_t* src, uint32_t frames);

// A marker, not a count: it has to be compared for before remaining goes into a min or a
// subtraction, since taking bytes off it would turn "no known end" into a finite length.
static constexpr uint64_t kToEnd = ~uint64_t{0};
// A step reads at most this many bytes; a frame must fit in it.
static constexpr uint32_t kWorkBytes = 65536;

// Per-stream state, decode thread only (reset by pcm_start).
static bool header_done, started;
// pcm_start fills these from the start hint, and a WAV or AIFF header then overwrites them.
// bytes_per_sample is the stored size and drives the conversion; valid_bits is only reported and
// logged.
static uint32_t rate, bytes_per_sample, channels, valid_bits;
static bool big_endian, is_float;
static uint64_t remaining;      // audio bytes still to read; kToEnd = until the input ends
static uint64_t header_offset;  // bytes the header parser consumed
// The bytes of a step. Between steps its first carry_len bytes hold an incomplete frame,
// or the first bytes of a raw stream; the next read lands after them.
static uint8_t work[kWorkBytes];
static uint32_t carry_len;
static uint32_t frame_bytes;
// Null once the header is done means the format cannot be played, and every later step fails on
// it.
static ConvertFn convert;

static uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
static uint32_t le32(const uint8_t* p) {
  // Each byte is widened before its shift: a plain p[3] << 24 would be done in signed int and
  // reach the sign bit for bytes from 0x80 up.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
static uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
static uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
static uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// --- sample conversion ---

static int32_t float_sample(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  // Scaled in double because float cannot hold 2147483647 exactly, which would spoil the limits
  // below. 0.5 gives 1073741824, -1.0 gives INT32_MIN, and 1.0 lands just past the range and
  // becomes INT32_MAX.
  const double v = static_cast<double>(f) * 2147483648.0;
  if (v != v) return 0;  // NaN: silence rather than an undefined conversion
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);  // toward zero
}

// Puts the sample's most significant byte at bit 24 and leaves unused low bits zero, so 16-bit
// 0x1234 becomes 0x12340000. Width, order and type are template arguments, so no format test runs
// per sample.
template <int B, bool BE, bool FLOAT>
static int32_t pcm_sample(const uint8_t* p) {
  uint32_t u;
  if constexpr (FLOAT) {
    return float_sample(BE ? be32(p) : le32(p));
  } else if constexpr (B == 1) {
    // One byte has no order, so BE selects signedness here: big-endian bytes are taken as signed,
    // the others as unsigned, where 0x80 becomes 0 and 0xFF becomes 0x7F000000.
    u = BE ? uint32_t(p[0]) << 24 : uint32_t(uint8_t(p[0] ^ 0x80)) << 24;  // WAV 8-bit is unsigned
  } else if constexpr (B == 2) {
    u = BE ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 : uint32_t(p[1]) << 24 | uint32_t(p[0]) << 16;
  } else if constexpr (B == 3) {
    u = BE ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8
           : uint32_t(p[2]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 8;
  } else {
    u = BE ? be32(p) : le32(p);
  }
  return static_cast<int32_t>(u);
}

template <int B, bool BE, bool FLOAT>
static void convert_frames(int32_t* dst, const uint8_t* src, uint32_t frames) {
  // The step spans all channels, which is how those past the second are skipped: with six 16-bit
  // channels it is 12, and only bytes 0 to 3 of each frame are read.
  const uint32_t step = frame_bytes;
  if (channels == 1) {
    for (uint32_t i = 0; i < frames; ++i, src += step)
      dst[2 * i] = dst[2 * i + 1] = pcm_sample<B, BE, FLOAT>(src);
    return;
  }
  for (uint32_t i = 0; i < frames; ++i, src += step) {
    dst[2 * i] = pcm_sample<B, BE, FLOAT>(src);
    dst[2 * i + 1] = pcm_sample<B, BE, FLOAT>(src + B);
  }
}

// Stereo 32-bit little-endian integers are already engine frames.
static void copy_frames(int32_t* dst, const uint8_t* src, uint32_t frames) {
  // A frame is two int32 values, hence 8 bytes. This holds only on a little-endian host; elsewhere
  // the bytes would need swapping.
  std::memcpy(dst, src, size_t{frames} * 8);
}

// Reads the format globals, so it must run after the header has settled them. Null means no
// converter fits.
static ConvertFn choose_convert() {
  if (is_float) {
    if (bytes_per_sample != 4) return nullptr;
    return big_endian ? convert_frames<4, true, true> : convert_frames<4, false, true>;
  }
  switch (bytes_per_sample) {
    case 1: return big_endian ? convert_frames<1, true, false> : convert_frames<1, false, false>;
    case 2: return big_endian ? convert_frames<2, true, false> : convert_frames<2, false, false>;
    case 3: return big_endian ? convert_frames<3, true, false> : convert_frames<3, false, false>;
    case 4:
      if (!big_endian && channels == 2) return copy_frames;
      return big_endian ? convert_frames<4, true, false> : convert_frames<4, false, false>;
    default: return nullptr;
  }
}

// Callback for dec_emit. first counts frames, not bytes, so a block can be fetched in pieces. It
// reads straight from work, which pcm_decode rearranges as soon as dec_emit returns.
static void pcm_fill(int32_t* dst, uint32_t first, uint32_t count, void* context, bool) {
  convert(dst, static_cast<const uint8_t*>(context) + size_t{first} * frame_bytes, count);
}

// --- headers ---

static bool header_read(void* dst, uint64_t n) {
  if (!dec_read_exact(dst, n)) return false;
  // Counted only on success. Chunk parsing reads and skips through these two helpers alone, so
  // header_offset stays equal to the input position and can serve as the data offset.
  header_offset += n;
  return true;
}

static bool header_skip(uint64_t n) {
  if (!dec_skip(n)) return false;
  header_offset += n;
  return true;
}

// Walks the chunks until "data" and returns true with the input at the first audio byte. Chunks it
// does not know are skipped.
static bool parse_wav() {
  bool have_format = false;
  for (;;) {
    uint8_t chunk[8];
    if (!header_read(chunk, 8)) return false;
    const uint32_t size = le32(chunk + 4);
    // Chunks are padded to an even length, so a size of 5 takes 6 bytes. The 64-bit type also
    // keeps size + pad from wrapping when size is 0xFFFFFFFF.
    const uint64_t pad = size & 1;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The fields used from a basic header end at byte 16, so anything shorter is refused; what
      // lies beyond 40 bytes is skipped below.
      const uint32_t n = std::min<uint32_t>(size, 40);
      if (n < 16) return false;
      uint8_t f[40];
      if (!header_read(f, n) || !header_skip(size - n + pad)) return false;
      uint32_t tag = le16(f);
      const uint32_t ch = le16(f + 2), hz = le32(f + 4), align = le16(f + 12);
      uint32_t bits = le16(f + 14);
      bool plain = true;
      if (tag == 0xFFFE) {
        // The sub-format tag sits at bytes 24 and 25, so an extensible header needs at least 26
        // bytes.
        if (n < 26) {
          plain = false;
        } else {
          const uint32_t valid = le16(f + 18);
          if (valid != 0 && valid < bits) bits = valid;
          tag = le16(f + 24);  // first two bytes of the sub-format GUID
        }
      }
      if (!plain || (tag != 1 && tag != 3) || ch == 0 || hz == 0 || align == 0) {
        ENGINE_LOG(dec_verbosity(), 1, "WAV format %u (%u channels, %u Hz) is not plain PCM",
                   tag, ch, hz);
        return false;
      }
      rate = hz;
      channels = ch;
      valid_bits = bits;
      // Taken from the block size, not the bit count: 24 valid bits stored in 32 give an align of
      // 8 for stereo, so 4 bytes each. A result of 0 makes pcm_decode fail on frame_bytes.
      bytes_per_sample = align / ch;
      big_endian = false;
      is_float = tag == 3;
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) {
        ENGINE_LOG(dec_verbosity(), 1, "WAV data before its format");
        return false;
      }
      PcmTrackFacts& facts = pcm_track_facts();
      std::lock_guard<std::mutex> lock(dec_lock());
      facts.data_offset = header_offset;
      // 0 and all bits set: a live stream or a writer that never came back to fill it in
      if (size == 0 || size == 0xFFFFFFFFu) {
        // Zero here tells readers of the facts that the length is unknown, while remaining gets
        // its own marker.
        facts.data_size = 0;
        remaining = kToEnd;
      } else {
        facts.data_size = remaining = size;
      }
      return true;
    } else if (!header_skip(size + pad)) {
      return false;
    }
  }
}

static bool parse_aiff(bool aifc) {
  bool have_comm = false;
  for (;;) {
    uint8_t chunk[8];
    if (!header_read(chunk, 8)) return false;
    const uint32_t size = be32(chunk + 4);
    const uint64_t pad = size & 1;
    if (std::memcmp(chunk, "COMM", 4) == 0) {
      const uint32_t n = std::min<uint32_t>(size, 26);
      if (n < 18) return false;
      uint8_t c[26];
      if (!header_read(c, n) || !header_skip(size - n + pad)) return false;
      // The frame count in bytes 2 to 5 is not used; the length comes from the sound chunk
      // instead.
      const uint32_t ch = be16(c), sample_size = be16(c + 6);
      // 80-bit extended rate: integer part only
      const uint32_t e = be16(c + 8) & 0x7FFF;
      const uint64_t m = be64(c + 10);
      // The mantissa has its top bit at 63 and the exponent is biased by 16383. For 44100 the
      // exponent is 16398 and the shift 48, leaving 44100. The limits keep the shift between 63
      // and 32, so the result fits 32 bits; other exponents give 0, which is refused below.
      const uint32_t hz = (e >= 16383 && e <= 16414) ? uint32_t(m >> (16446 - e)) : 0;
      bool be = true, fl = false;
      // The compression type is bytes 18 to 21. Without it, samples are taken as big-endian
      // integers.
      if (aifc && n >= 22) {
        const uint8_t* k = c + 18;
        if (std::memcmp(k, "sowt", 4) == 0) {
          be = false;
        } else if (std::memcmp(k, "fl32", 4) == 0 || std::memcmp(k, "FL32", 4) == 0) {
          fl = true;
        } else if (std::memcmp(k, "NONE", 4) != 0 && std::memcmp(k, "twos", 4) != 0) {
          ENGINE_LOG(dec_verbosity(), 1, "AIFC compression '%.4s' is not supported",
                     reinterpret_cast<const char*>(k));
          return false;
        }
      }
      if (ch == 0 || hz == 0 || sample_size == 0) return false;
      rate = hz;
      // Rounded up to whole bytes: 12 bits take 2 bytes, 20 bits take 3.
      bytes_per_sample = (sample_size + 7) / 8;
      channels = ch;
      valid_bits = sample_size;
      big_endian = be;
      is_float = fl;
      have_comm = true;
    } else if (std::memcmp(chunk, "SSND", 4) == 0) {
      if (!have_comm) {
        ENGINE_LOG(dec_verbosity(), 1, "AIFF sound data before its format");
        return false;
      }
      uint8_t s[8];
      if (!header_read(s, 8)) return false;
      // The audio begins this many bytes after the 8-byte preamble; the second preamble field is
      // ignored.
      const uint64_t offset = be32(s);
      if (!header_skip(offset)) return false;
      PcmTrackFacts& facts = pcm_track_facts();
      std::lock_guard<std::mutex> lock(dec_lock());
      facts.data_offset = header_offset;
      // The chunk size includes the preamble and the offset: 1008 with offset 0 leaves 1000. If
      // nothing is left, the length counts as unknown and playback runs to the end of the input.
      facts.data_size = size > offset + 8 ? size - offset - 8 : 0;
      remaining = facts.data_size ? facts.data_size : kToEnd;
      return true;
    } else if (!header_skip(size + pad)) {
      return false;
    }
  }
}

static bool read_header() {
  header_offset = 0;
  uint8_t head[12];
  uint32_t got = 0;
  bool at_end = false;
  // A read may return fewer bytes than asked, so it repeats. Ending before 12 bytes is no error,
  // as a very short raw stream can still play; zero bytes without an end is.
  while (got < 12 && !at_end) {
    const uint64_t n = dec_read_some(head + got, 12 - got, &at_end);
    if (n == 0 && !at_end) return false;
    got += static_cast<uint32_t>(n);
  }
  header_offset = got;
  bool parsed;
  if (got == 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
    parsed = parse_wav();
  } else if (got == 12 && std::memcmp(head, "FORM", 4) == 0 &&
             (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0)) {
    parsed = parse_aiff(std::memcmp(head + 8, "AIFC", 4) == 0);
  } else {
    // raw PCM in the start format; the bytes read so far are its first samples
    std::memcpy(work, head, got);
    // The first pcm_decode read then appends after these bytes, so no raw sample is lost to format
    // detection.
    carry_len = got;
    remaining = kToEnd;
    return true;
  }
  if (!parsed) return false;
  // a container too small for its declared bits cannot carry them
  if (bytes_per_sample <= 4) valid_bits = std::min(valid_bits, 8 * bytes_per_sample);
  uint64_t data_offset, data_size;
  {
    PcmTrackFacts& facts = pcm_track_facts();
    std::lock_guard<std::mutex> lock(dec_lock());
    facts.seen = 1;
    facts.rate = rate;
    facts.bytes_per_sample = bytes_per_sample;
    facts.channels = channels;
    facts.big_endian = big_endian;
    facts.is_float = is_float;
    // Copied out so that the log call below runs without holding the lock.
    data_offset = facts.data_offset;
    data_size = facts.data_size;
  }
  ENGINE_LOG(dec_verbosity(), 2, "%s: %u Hz, %u bits, %u channels, data at byte %llu (%llu bytes)",
             big_endian ? "AIFF" : "WAV", rate, valid_bits, channels,
             static_cast<unsigned long long>(data_offset),
             static_cast<unsigned long long>(data_size));
  return true;
}

// --- the step ---

static void announce(uint32_t frames) {
  if (channels == 2 && !is_float && (bytes_per_sample == 3 || bytes_per_sample == 4)) {
    const uint32_t count = std::min<uint32_t>(frames, 64);
    uint8_t markers[128];
    const uint32_t top = big_endian ? 0 : bytes_per_sample - 1;  // most significant byte
    for (uint32_t i = 0; i < count; ++i) {
      markers[2 * i] = work[i * frame_bytes + top];
      markers[2 * i + 1] = work[i * frame_bytes + bytes_per_sample + top];
    }
    if (dop_markers_found(rate, markers, count)) {
      ENGINE_LOG(dec_verbosity(), 2, "PCM stream carries DoP markers: played as DoP");
      decode_start_track(rate, 0, 1);
      return;
    }
  }
  decode_start_track(rate, valid_bits, 0);
}

static int32_t pcm_decode() {
  if (!header_done) {
    // If decoding is still on, the header itself was bad; otherwise the read was cut short by a
    // stop, which is not a failure.
    if (!read_header()) return dec_decoding() ? DEC_FAILED : DEC_AGAIN;
    header_done = true;
    frame_bytes = channels * bytes_per_sample;
    convert = bytes_per_sample <= 4 ? choose_convert() : nullptr;
    if (convert && frame_bytes > kWorkBytes) {
      ENGINE_LOG(dec_verbosity(), 1,
                 "PCM frames of %u bytes (%u channels of %u bytes) are larger than the %u bytes one read takes",
                 frame_bytes, channels, bytes_per_sample, kWorkBytes);
      convert = nullptr;
    }
  }
  if (frame_bytes == 0 || !convert) return DEC_FAILED;
  // Reached when the step that read the last bytes returned early because dec_emit reported false.
  if (remaining == 0) return started ? DEC_FINISHED : DEC_FAILED;

  // whole frames only, so the incomplete one (shorter than a frame) always fits before them
  const uint32_t chunk = std::min(kWorkBytes - kWorkBytes % frame_bytes, frame_bytes * 16384);
  uint64_t wanted = chunk - carry_len;
  if (remaining != kToEnd) wanted = std::min(wanted, remaining);
  bool at_end = false;
  const uint64_t got = dec_read_some(work + carry_len, wanted, &at_end);
  // Zero bytes at the end of the input go on instead, so that whole frames still in the carry are
  // played.
  if (got == 0 && !at_end) return DEC_AGAIN;  // being stopped; the carry stays
  if (remaining != kToEnd) remaining -= got;

  const uint64_t bytes = carry_len + got;
  const uint32_t frames = static_cast<uint32_t>(bytes / frame_bytes);
  const size_t whole = size_t{frames} * frame_bytes;
  bool emitted = true;
  if (frames > 0) {
    if (!started) {
      announce(frames);
      started = true;
    }
    emitted = dec_emit(frames, pcm_fill, work);
  }
  carry_len = static_cast<uint32_t>(bytes - whole);
  // With no whole frame, source and destination are the same bytes, which memmove permits and
  // memcpy does not. This comes before the emitted test so the carry is right for the next step
  // either way.
  std::memmove(work, work + whole, carry_len);
  if (!emitted) return DEC_AGAIN;
  // an incomplete last frame is dropped
  if (at_end || remaining == 0) return started ? DEC_FINISHED : DEC_FAILED;
  return DEC_AGAIN;
}

static void pcm_start(const TrackFormat* format, const DecoderOps*) {
  header_done = started = false;
  // Hint values out of range fall back to 16-bit, 44100 Hz stereo, each on its own. They decide
  // playback only for raw streams.
  bytes_per_sample = (format->bytes_per_sample >= 1 && format->bytes_per_sample <= 4)
                         ? static_cast<uint32_t>(format->bytes_per_sample)
                         : 2;
  rate = format->rate > 0 ? static_cast<uint32_t>(format->rate) : 44100;
  channels = (format->channels >= 1 && format->channels <= 8)
                 ? static_cast<uint32_t>(format->channels)
                 : 2;
  valid_bits = 8 * bytes_per_sample;
  big_endian = format->big_endian != 0;
  // Only 4-byte floats can be converted; a float hint with another size is read as integers.
  is_float = format->is_float != 0 && bytes_per_sample == 4;
  remaining = kToEnd;
  header_offset = 0;
  carry_len = 0;
  frame_bytes = 0;
  convert = nullptr;
  pcm_track_facts() = PcmTrackFacts{};  // the caller holds the decoder lock
}

static const DecoderOps kPcmOps = {
    .letter = 'p', .name = "PCM", .start = pcm_start, .stop = dec_stop_nothing, .step = pcm_decode};

const DecoderOps* decoder_pcm() {
  ENGINE_LOG(dec_verbosity(), 2, "using our own decoder for wav,aif,pcm");
  return &kPcmOps;
}
