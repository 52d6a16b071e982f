// DSD decoder ('d'): DSF (channels in blocks) and uncompressed DSDIFF (channels
// interleaved byte by byte). The DSD bits go to the DAC inside PCM frames (DoP) when the
// DAC takes DoP at the carrier rate and DoP is allowed; otherwise they are converted to
// PCM at one eighth of the DSD rate, which the resampler may take further. Records the
// header facts for duration and seeking. Decode thread only.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/decode/dsd_convert.h"
#include "engine/engine_log.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"

// Parses the header on the first step, then turns one bounded piece of DSD bytes into stereo
// frames per step. The output form is chosen only when the first audio bytes have arrived; from
// then on dsd_emit passes dop_fill or dsd_pcm_fill to dec_emit, which pulls the frames from the
// buffers here. The statics carry the stream position and the chosen form from step to step, and
// dsd_start resets them while no step is running. The header facts are shared with other code
// under the decoder lock.
static constexpr uint32_t kInputBytes = 524288;  // one DSF block group: 8 x 65536
// The converters give one float per DSD byte, so a piece may hold at most 65536 bytes per channel.
// parse_dsf limits DSF blocks to that, and dsd_decode limits its DSDIFF reads.
static constexpr uint32_t kOutFloats = 65536;

// Decode thread only (reset by dsd_start; the buffers are kept for the process's life).
static bool header_short;  // the input ended (or decoding stopped) inside the header
static bool header_done, started, byte_interleaved, dop, lsb_first;
static uint32_t dsd_rate, channels, block_size;
static uint64_t remaining;  // DSF: bytes per channel still due; DSDIFF: bytes of all channels
static uint64_t header_offset;
static uint64_t lead_bytes;  // a seek reopen: DSD bytes per channel before the target
static std::unique_ptr<DsdConverter> conv_left, conv_right;
static std::unique_ptr<uint8_t[]> input;
static std::unique_ptr<float[]> out_left, out_right;

static uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
static uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
static uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
static uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// header_offset advances only after a full read, so it can serve as the audio's byte position.
// header_short lets dsd_decode tell a cut-off header from a refused one.
static bool header_read(void* dst, uint64_t n) {
  if (!dec_read_exact(dst, n)) {
    header_short = true;
    return false;
  }
  header_offset += n;
  return true;
}

static bool header_skip(uint64_t n) {
  if (!dec_skip(n)) {
    header_short = true;
    return false;
  }
  header_offset += n;
  return true;
}

// Chunk sizes in DSF count their own 12-byte header, which is why it is subtracted: a 52-byte
// format chunk has 40 bytes of fields. The first chunk is 28 bytes, of which read_header took 4
// and this reads the other 24.
static bool parse_dsf(DsdTrackFacts& facts) {
  uint8_t head[24];
  if (!header_read(head, sizeof head)) return false;
  const uint64_t chunk = le64(head);
  if (chunk > 28 && !header_skip(chunk - 28)) return false;
  bool have_format = false;
  for (;;) {
    uint8_t c[12];
    if (!header_read(c, sizeof c)) return false;
    const uint64_t size = le64(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0) {
      if (size < 52) return false;
      uint8_t f[40];
      if (!header_read(f, sizeof f) || !header_skip(size - 52)) return false;
      const uint32_t format_id = le32(f + 4), ch = le32(f + 12), rate = le32(f + 16);
      const uint32_t bits = le32(f + 20), block = le32(f + 32);
      if (format_id != 0) {
        ENGINE_LOG(dec_verbosity(), 1, "DSF format %u is not DSD raw", format_id);
        return false;
      }
      // These limits keep a block group within the input buffer: 8 channels of 65536 bytes are
      // exactly kInputBytes. The rate must be at least 16 so that the DoP carrier is not 0.
      if (ch < 1 || ch > 8 || rate / 16 == 0 || block < 1 || block > 65536) {
        ENGINE_LOG(dec_verbosity(), 1, "DSF: %u channels, %u Hz, %u-byte blocks - not playable", ch,
                   rate, block);
        return false;
      }
      channels = ch;
      dsd_rate = rate;
      block_size = block;
      lsb_first = bits == 1;
      // The field counts one-bit samples: 2822400 of them are 352800 bytes per channel.
      facts.channel_bytes = le64(f + 24) / 8;
      have_format = true;
    } else if (std::memcmp(c, "data", 4) == 0) {
      if (!have_format) {
        ENGINE_LOG(dec_verbosity(), 1, "DSF data before its format");
        return false;
      }
      facts.data_offset = header_offset;
      facts.data_size = size > 12 ? size - 12 : 0;
      // Taken from the sample count and not from the chunk size, so padding in the last block is
      // not played.
      remaining = facts.channel_bytes;
      return true;
    } else {
      if (size < 12 || !header_skip(size - 12)) return false;
    }
  }
}

// The "SND " properties: rate, channels, compression. False on a fault (logged when
// it is a refusal).
static bool parse_dff_properties(uint64_t left) {
  while (left >= 12) {
    uint8_t c[12];
    if (!header_read(c, sizeof c)) return false;
    left -= 12;
    const uint64_t size = be64(c + 4);
    if (size > left) return false;
    uint64_t used = 0;
    uint8_t v[4];
    if (std::memcmp(c, "FS  ", 4) == 0 && size >= 4) {
      if (!header_read(v, 4)) return false;
      dsd_rate = be32(v);
      used = 4;
    } else if (std::memcmp(c, "CHNL", 4) == 0 && size >= 2) {
      if (!header_read(v, 2)) return false;
      channels = uint32_t(v[0]) << 8 | v[1];
      used = 2;
    } else if (std::memcmp(c, "CMPR", 4) == 0 && size >= 4) {
      if (!header_read(v, 4)) return false;
      if (std::memcmp(v, "DSD ", 4) != 0) {
        ENGINE_LOG(dec_verbosity(), 1, "DSDIFF compression '%.4s' (DST) is not supported",
                   reinterpret_cast<const char*>(v));
        return false;
      }
      used = 4;
    }
    // used cannot exceed size, as each branch checks the size before it reads. Bytes not needed,
    // such as those after the channel count, are skipped here.
    if (!header_skip(size - used)) return false;
    left -= size;
    if (size & 1) {
      if (!header_skip(1)) return false;
      if (left > 0) --left;
    }
  }
  return header_skip(left);
}

// Unlike in DSF, sizes here leave out the 12-byte chunk header, and an odd size is followed by a
// pad byte: a 7-byte chunk occupies 8. Rate and channel count must be known before the sound data,
// since dsd_decode divides by channels.
static bool parse_dff(DsdTrackFacts& facts) {
  for (;;) {
    uint8_t c[12];
    if (!header_read(c, sizeof c)) return false;
    const uint64_t size = be64(c + 4);
    if (std::memcmp(c, "PROP", 4) == 0) {
      if (size < 4) return false;
      uint8_t type[4];
      if (!header_read(type, 4)) return false;
      const bool ok = std::memcmp(type, "SND ", 4) == 0 ? parse_dff_properties(size - 4) : header_skip(size - 4);
      if (!ok || ((size & 1) && !header_skip(1))) return false;
    } else if (std::memcmp(c, "DSD ", 4) == 0) {
      if (dsd_rate / 16 == 0 || channels == 0) {
        ENGINE_LOG(dec_verbosity(), 1, "DSDIFF sound data before its properties");
        return false;
      }
      if (channels > 8) {
        ENGINE_LOG(dec_verbosity(), 1, "DSDIFF: %u channels - not playable", channels);
        return false;
      }
      facts.data_offset = header_offset;
      facts.data_size = facts.channel_bytes = remaining = size;
      return true;
    } else if (std::memcmp(c, "DST ", 4) == 0) {
      ENGINE_LOG(dec_verbosity(), 1, "DST-compressed DSDIFF is not supported");
      return false;
    } else if (!header_skip(size + (size & 1))) {
      return false;
    }
  }
}

static bool read_header() {
  DsdTrackFacts facts;
  uint8_t id[4];
  if (!header_read(id, 4)) return false;
  bool ok = false;
  if (std::memcmp(id, "DSD ", 4) == 0) {
    byte_interleaved = false;
    ok = parse_dsf(facts);
  } else if (std::memcmp(id, "FRM8", 4) == 0) {
    byte_interleaved = true;
    uint8_t form[12];
    if (!header_read(form, sizeof form)) return false;
    if (std::memcmp(form + 8, "DSD ", 4) != 0) {
      ENGINE_LOG(dec_verbosity(), 1, "not a DSDIFF file");
      return false;
    }
    lsb_first = false;
    block_size = 0;
    ok = parse_dff(facts);
  } else {
    ENGINE_LOG(dec_verbosity(), 1, "not a DSF or DSDIFF file");
    return false;
  }
  if (!ok) return false;
  facts.seen = 1;
  facts.dsdiff = byte_interleaved;
  facts.dsd_rate = dsd_rate;
  facts.channels = channels;
  facts.block_size = block_size;
  facts.lsb_first = lsb_first;
  {
    // The facts are published in one assignment and only for an accepted header; until then the
    // blank ones from dsd_start stay.
    std::lock_guard<std::mutex> lock(dec_lock());
    dsd_track_facts() = facts;
  }
  ENGINE_LOG(dec_verbosity(), 2, "%s: DSD%u (%u Hz), %u channels, audio at byte %llu (%llu bytes)",
             byte_interleaved ? "DSDIFF" : "DSF", dsd_rate / 44100, dsd_rate, channels,
             static_cast<unsigned long long>(facts.data_offset),
             static_cast<unsigned long long>(facts.data_size));
  return true;
}

// --- output ---

struct DsdBlock {
  const uint8_t* left;
  const uint8_t* right;
  // Distance between successive bytes of one channel: 1 in DSF, the channel count in DSDIFF.
  uint32_t stride;
};

// Each frame takes two bytes per channel, the earlier one in the higher position: 0xAA then 0x55
// gives 0x00AA5500. In stereo DSDIFF (stride 2) frame 3 starts at offset 12, and its later byte is
// at 14.
static void dop_fill(int32_t* dst, uint32_t first, uint32_t count, void* context, bool) {
  const auto* b = static_cast<const DsdBlock*>(context);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = size_t{2 * (first + i)} * b->stride;
    const uint8_t* sides[2] = {b->left, b->right};
    for (int c = 0; c < 2; ++c) {
      uint8_t early = sides[c][at], late = sides[c][at + b->stride];
      // DoP wants the oldest bit on top, so bytes stored the other way round are mirrored: 0x01
      // becomes 0x80.
      if (lsb_first) {
        early = dsd_bit_reverse(early);
        late = dsd_bit_reverse(late);
      }
      // DSD bits in 8..23; the marker byte (24..31) is filled in by the output packing.
      dst[2 * i + c] = static_cast<int32_t>(uint32_t{early} << 16 | uint32_t{late} << 8);
    }
  }
}

static void dsd_pcm_fill(int32_t* dst, uint32_t first, uint32_t count, void*, bool) {
  const float* right = channels >= 2 ? out_right.get() : out_left.get();
  for (uint32_t i = 0; i < count; ++i) {
    dst[2 * i] = dec_float_sample(out_left[first + i]);
    dst[2 * i + 1] = dec_float_sample(right[first + i]);
  }
}

// count DSD bytes per channel; false when decoding was stopped.
static bool dsd_emit(const uint8_t* left, const uint8_t* right, uint32_t count, uint32_t stride) {
  DsdBlock block{left, right, stride};
  if (dop) return count < 2 || dec_emit(count / 2, dop_fill, &block);
  // One float comes out per byte, hence a PCM rate of one eighth. A seek's lead-in is converted
  // too and dropped only later in dec_emit, so the converters have already run over the bytes
  // before the target.
  dsd_conv_translate(conv_left.get(), count, left, stride, lsb_first, out_left.get(), 1);
  if (channels >= 2) dsd_conv_translate(conv_right.get(), count, right, stride, lsb_first, out_right.get(), 1);
  return dec_emit(count, dsd_pcm_fill, nullptr);
}

// DoP carries 16 DSD bits per channel in a frame, so 2822400 Hz needs a 176400 Hz carrier. A table
// answer of 1 accepts it and 0 refuses it; -1 falls back to the first listed rate, where 192000 or
// an empty list accepts that carrier and 96000 refuses it. Without dop_allowed the result is PCM
// whatever the table says.
static void choose_output() {
  const uint32_t carrier = dsd_rate / 16;
  bool allowed = false;
  uint32_t first_rate = 0;
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    allowed = g_sink.dop_allowed;
    first_rate = g_sink.rates[0];
  }
  const int32_t table = sink_dop_ok_at(carrier);
  dop = allowed && (table == 1 || (table == -1 && (first_rate == 0 || carrier <= first_rate)));
  if (dop) {
    ENGINE_LOG(dec_verbosity(), 2, "DSD%u as DoP at %u Hz", dsd_rate / 44100, carrier);
    decode_start_track(carrier, 0, 1);
    // A DoP frame uses two bytes per channel and a PCM frame one, so a lead of 4096 bytes is 2048
    // frames here and 4096 in the PCM branch.
    dec_drop_leading(lead_bytes / 2);
  } else {
    if (allowed && table == 0)
      ENGINE_LOG(dec_verbosity(), 2,
                 "DSD%u: the DAC does not take DoP (%u Hz at 24/32-bit) - converting to PCM",
                 dsd_rate / 44100, carrier);
    else if (allowed)
      ENGINE_LOG(dec_verbosity(), 2, "DSD rate too high for the device as DoP - converting to PCM");
    ENGINE_LOG(dec_verbosity(), 2, "DSD%u converted to PCM", dsd_rate / 44100);
    // The converters are kept from track to track, so what the last one left in them has to be
    // cleared.
    dsd_conv_reset(conv_left.get());
    dsd_conv_reset(conv_right.get());
    decode_start_track(dsd_rate / 8, 0, 0);
    dec_drop_leading(lead_bytes);
  }
  started = true;
}

// Reads up to n bytes; *ended when the input ended before. 0 with !*ended: stopped.
static uint64_t read_up_to(uint8_t* dst, uint64_t n, bool* ended) {
  uint64_t got = 0;
  *ended = false;
  while (got < n) {
    bool at_end = false;
    const uint64_t k = dec_read_some(dst + got, n - got, &at_end);
    if (k == 0) {
      *ended = at_end;
      break;
    }
    got += k;
  }
  return got;
}

// Announces the format before the first audio; a stream with none leaves it unannounced,
// so the track fails as "nothing decoded" like any other empty stream.
static bool emit_first(const uint8_t* left, const uint8_t* right, uint32_t count, uint32_t stride) {
  if (count == 0) return true;
  if (!started) choose_output();
  return dsd_emit(left, right, count, stride);
}

// One call handles at most one DSF block group or 65536 bytes of DSDIFF, so the decode thread can
// notice a stop between pieces. A refused write or an interrupted read returns DEC_AGAIN, which
// leaves the state to whoever stopped decoding. Failed allocations from dsd_start, which has no
// result, are reported here.
static int32_t dsd_decode() {
  if (!conv_left || !conv_right || !input || !out_left || !out_right) {
    ENGINE_LOG(dec_verbosity(), 1, "DSD: out of memory");
    return DEC_FAILED;
  }
  if (!header_done) {
    if (!read_header()) {
      if (!dec_decoding()) return DEC_AGAIN;
      if (header_short) ENGINE_LOG(dec_verbosity(), 1, "DSD: the stream ends inside its header");
      return DEC_FAILED;
    }
    header_done = true;
  }
  if (remaining == 0) return DEC_FINISHED;
  uint8_t* buf = input.get();
  bool ended = false;
  if (!byte_interleaved) {
    const uint64_t group = uint64_t{block_size} * channels;
    // A whole group is read even when only part of the last one is audio: with 4096-byte blocks
    // and 5000 bytes left, the steps play 4096 and then 904 bytes per channel.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block_size, remaining));
    const uint64_t got = read_up_to(buf, group, &ended);
    const uint8_t* right = channels >= 2 ? buf + block_size : buf;
    if (got < group) {
      if (!ended) return DEC_AGAIN;
      emit_first(buf, right, static_cast<uint32_t>(std::min<uint64_t>(n, got / channels)), 1);
      return DEC_FINISHED;
    }
    if (!emit_first(buf, right, n, 1)) return DEC_AGAIN;
    remaining -= n;
    return remaining > 0 ? DEC_AGAIN : DEC_FINISHED;
  }
  // Rounded down to whole channel groups: with 6 channels 65532 bytes are read, 10922 for each. A
  // tail too short to give every channel a byte ends the track.
  uint64_t n = std::min<uint64_t>(kOutFloats - kOutFloats % channels, remaining);
  n -= n % channels;
  if (n == 0) return DEC_FINISHED;
  const uint64_t got = read_up_to(buf, n, &ended);
  const uint64_t whole = got - got % channels;
  if (!emit_first(buf, channels >= 2 ? buf + 1 : buf, static_cast<uint32_t>(whole / channels), channels))
    return DEC_AGAIN;
  remaining -= whole;
  if (got < n) return ended ? DEC_FINISHED : DEC_AGAIN;
  return remaining > 0 ? DEC_AGAIN : DEC_FINISHED;
}

// dec_select calls this with no step running and with a format that is not null. Buffers are
// allocated once and reused; one that could not be had stays null and is tried again at the next
// start.
static void dsd_start(const TrackFormat* format, const DecoderOps*) {
  lead_bytes = format->land ? format->land_at : 0;
  dsd_track_facts() = DsdTrackFacts{};  // the caller holds the decoder lock
  header_done = started = dop = header_short = false;
  remaining = header_offset = 0;
  dsd_rate = channels = block_size = 0;
  if (!conv_left) conv_left.reset(new (std::nothrow) DsdConverter(dsd_conv_new()));
  if (!conv_right) conv_right.reset(new (std::nothrow) DsdConverter(dsd_conv_new()));
  if (!input) input.reset(new (std::nothrow) uint8_t[kInputBytes]());
  if (!out_left) out_left.reset(new (std::nothrow) float[kOutFloats]());
  if (!out_right) out_right.reset(new (std::nothrow) float[kOutFloats]());
}

static const DecoderOps kDsdOps = {
    .letter = 'd', .name = "DSD", .start = dsd_start, .stop = dec_stop_nothing, .step = dsd_decode};

const DecoderOps* decoder_dsd() {
  dsd_conv_tables();
  ENGINE_LOG(dec_verbosity(), 2, "using our own decoder for dsf,dff (DoP, or PCM via dsd2pcm)");
  return &kDsdOps;
}
