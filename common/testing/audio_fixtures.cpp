// Fixture builders (see audio_fixtures.h).
#include "common/testing/audio_fixtures.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>


namespace fixtures {

// The hash is cut down to a signed value, so 16 bits give -32768 to 32767. bits must be 1 to 32,
// since 0 would shift by the full width.
int32_t pattern_sample(uint64_t frame, uint32_t channel, uint32_t bits) {
  // The product is truncated to 32 bits. The multipliers applied to the frame and the hash are odd
  // and the xor-shifts reversible, so within a channel two frames below 2^32 never share a full
  // 32-bit hash; after the cut to fewer bits they can.
  uint32_t h = static_cast<uint32_t>(frame * 2654435761u) ^ (channel * 0x85EBCA6Bu + 0x9E3779B9u);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  // The top bits are kept, and the signed right shift extends their sign.
  return static_cast<int32_t>(h) >> (32 - bits);
}

std::vector<int32_t> dop_samples(uint32_t frames) {
  std::vector<int32_t> v(2 * size_t{frames});
  for (uint32_t f = 0; f < frames; ++f) {
    const uint32_t marker = (f % 2) ? 0xFA : 0x05;
    for (uint32_t c = 0; c < 2; ++c) {
      // The mask removes the sign extension of a negative 16-bit sample, which would otherwise
      // overwrite the marker in bits 16 to 23.
      const uint32_t raw = marker << 16 | (pattern_sample(f, c, 16) & 0xFFFF);
      // Moving bit 23 up to the sign bit and back sign-extends the 24-bit value: 0xFA1234 becomes
      // 0xFFFA1234, while 0x051234 stays positive.
      v[2 * size_t{f} + c] = static_cast<int32_t>(raw << 8) >> 8;
    }
  }
  return v;
}

int32_t justify(int32_t sample, uint32_t bits) {
  // The shift is done unsigned because the sample may be negative. A 16-bit -1 becomes 0xFFFF0000.
  return bits >= 32 ? sample : static_cast<int32_t>(static_cast<uint32_t>(sample) << (32 - bits));
}

// Bytes each sample takes in the file. Float wins over an explicit container, and without one the
// bits round up to whole bytes: 20 bits take 3.
static uint32_t container_of(const PcmLayout& layout) {
  if (layout.is_float) return 4;
  return layout.container ? layout.container : (layout.bits + 7) / 8;
}

std::vector<int32_t> pcm_samples(const PcmLayout& layout) {
  // Floats are built from 24-bit integers because a float's significand holds these exactly, so a
  // decoder can be compared without rounding.
  const uint32_t bits = layout.is_float ? 24 : layout.bits;
  std::vector<int32_t> v(size_t{layout.frames} * layout.channels);
  for (uint32_t f = 0; f < layout.frames; ++f)
    for (uint32_t c = 0; c < layout.channels; ++c)
      v[size_t{f} * layout.channels + c] = pattern_sample(f, c, bits);
  return v;
}

// channels must not be 0. Samples that don't fill a last frame are dropped: 7 samples in 2
// channels give 3 frames.
std::vector<int32_t> frames_of(const std::vector<int32_t>& samples, uint32_t channels, uint32_t bits) {
  const size_t frames = samples.size() / channels;
  std::vector<int32_t> out(2 * frames);
  for (size_t f = 0; f < frames; ++f) {
    out[2 * f] = justify(samples[f * channels], bits);
    out[2 * f + 1] = channels >= 2 ? justify(samples[f * channels + 1], bits) : out[2 * f];
  }
  return out;
}

std::vector<int32_t> expected_frames(const PcmLayout& layout) {
  // The width must match the one pcm_samples used. A float layout's 32 bits would leave its 24-bit
  // values unshifted.
  return frames_of(pcm_samples(layout), layout.channels, layout.is_float ? 24 : layout.bits);
}

static void put16(Bytes& b, uint32_t v, bool be) {
  if (be) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  } else {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  }
}

static void put32(Bytes& b, uint32_t v, bool be) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (be ? 24 - 8 * i : 8 * i)));
}

// Copies exactly four characters without a terminator, so id must have at least four.
static void put_id(Bytes& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id[i]));
}

// One sample into its container: left-justified in `container` bytes, 8-bit unsigned for
// little-endian (WAV) and signed for big-endian (AIFF), floats as value / 2^23.
static void put_sample(Bytes& b, int32_t s, const PcmLayout& layout, uint32_t container, bool be) {
  if (layout.is_float) {
    // The 24-bit range maps to -1.0 up to just below 1.0; -8388608 gives exactly -1.0.
    const float f = static_cast<float>(s / 8388608.0);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put32(b, u, be);
    return;
  }
  // The container must have room for layout.bits, or this unsigned subtraction wraps. For 20 bits
  // in 3 bytes the shift is 4, so sample 1 is stored as 0x000010.
  const uint32_t shift = 8 * container - layout.bits;
  uint32_t u = static_cast<uint32_t>(s) << shift;
  if (container == 1) {
    // Flipping the top bit moves signed values to unsigned ones: -128 becomes 0x00 and 0 becomes
    // 0x80.
    b.push_back(be ? uint8_t(u) : uint8_t(u ^ 0x80));
    return;
  }
  for (uint32_t i = 0; i < container; ++i)
    b.push_back(uint8_t(u >> (be ? 8 * (container - 1 - i) : 8 * i)));
}

static Bytes sample_bytes(const PcmLayout& layout, const std::vector<int32_t>& samples, bool be) {
  // An empty vector selects the pattern, so a file without audio needs layout.frames = 0 instead.
  const std::vector<int32_t> v = samples.empty() ? pcm_samples(layout) : samples;
  Bytes b;
  const uint32_t container = container_of(layout);
  b.reserve(v.size() * container);
  for (int32_t s : v) put_sample(b, s, layout, container, be);
  return b;
}

Bytes make_wav(const PcmLayout& layout, const std::vector<int32_t>& samples) {
  const uint32_t container = container_of(layout);
  const uint32_t align = container * layout.channels;
  const Bytes data = sample_bytes(layout, samples, false);
  Bytes b;
  put_id(b, "RIFF");
  // The form size is a placeholder until the whole file is built; put_le32 fills it in at offset
  // 4.
  put32(b, 0, false);
  put_id(b, "WAVE");
  put_id(b, "fmt ");
  const uint16_t tag = layout.is_float ? 3 : 1;
  // The extensible body is the plain 16 bytes, a 2-byte extension size and the 22-byte extension.
  put32(b, layout.extensible ? 40 : 16, false);
  put16(b, layout.extensible ? 0xFFFE : tag, false);
  put16(b, layout.channels, false);
  put32(b, layout.rate, false);
  // Bytes per second: 44100 Hz in 16-bit stereo has an align of 4 and gives 176400.
  put32(b, layout.rate * align, false);
  put16(b, align, false);
  if (layout.extensible) {
    // Here the extensible header gives the container width and puts the valid bits in the
    // extension: 20 bits in 3 bytes are written as 24, then 20.
    put16(b, container * 8, false);
    put16(b, 22, false);
    put16(b, layout.bits, false);
    // Speaker mask: front centre for mono, front left and right for stereo, otherwise the lowest
    // bit for each channel, so 6 channels give 0x3F.
    put32(b, layout.channels == 1 ? 4 : layout.channels == 2 ? 3 : (1u << layout.channels) - 1, false);
    static const uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The format tag forms the first two bytes of the 16-byte subformat GUID, and the fixed tail
    // follows.
    put16(b, tag, false);
    b.insert(b.end(), kGuidTail, kGuidTail + 14);
  } else {
    put16(b, layout.bits, false);
  }
  put_id(b, "data");
  put32(b, static_cast<uint32_t>(data.size()), false);
  b.insert(b.end(), data.begin(), data.end());
  // The pad byte keeps chunks on even offsets. The data chunk's size leaves it out, but the RIFF
  // size below counts it.
  if (data.size() & 1) b.push_back(0);
  put_le32(b, 4, static_cast<uint32_t>(b.size() - 8));
  return b;
}

// Gives a sign and 15-bit exponent biased by 16383, then a 64-bit mantissa with an explicit
// leading 1. For 44100, e is 15, the exponent 0x400E and the mantissa 44100 * 2^48, so the bytes
// are 40 0E AC 44 and six zeros. A rate of zero or below gives ten zeros.
std::array<uint8_t, 10> aiff_rate(double rate) {
  std::array<uint8_t, 10> r{};
  if (rate <= 0) return r;
  const int e = static_cast<int>(std::floor(std::log2(rate)));
  const uint16_t exponent = static_cast<uint16_t>(16383 + e);
  const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(rate, 63 - e));
  r[0] = uint8_t(exponent >> 8);
  r[1] = uint8_t(exponent);
  for (int i = 0; i < 8; ++i) r[2 + i] = uint8_t(mantissa >> (56 - 8 * i));
  return r;
}

Bytes make_aiff(const PcmLayout& layout, const char* compression, const std::vector<int32_t>& samples) {
  // Only "sowt" stores little-endian samples; the chunk headers stay big-endian for every code.
  // The code does not choose the sample type, so a float AIFC also needs layout.is_float.
  const bool be = !(compression && std::memcmp(compression, "sowt", 4) == 0);
  PcmLayout s = layout;
  s.container = 0;  // AIFF keeps samples in (bits + 7) / 8 bytes
  const Bytes data = sample_bytes(s, samples, be);
  Bytes b;
  put_id(b, "FORM");
  put32(b, 0, true);
  put_id(b, compression ? "AIFC" : "AIFF");
  if (compression) {
    put_id(b, "FVER");
    put32(b, 4, true);
    put32(b, 0xA2805140u, true);
  }
  put_id(b, "COMM");
  // 18 is channels 2, frames 4, bits 2 and rate 10; AIFC adds the 4-byte code and 2 bytes for the
  // empty name.
  put32(b, compression ? 24 : 18, true);
  put16(b, layout.channels, true);
  // The frame count comes from the layout, while the SSND size comes from the data, so samples
  // passed in should hold layout.frames frames for the two to agree.
  put32(b, layout.frames, true);
  put16(b, layout.is_float ? 32 : layout.bits, true);
  const auto rate = aiff_rate(layout.rate);
  b.insert(b.end(), rate.begin(), rate.end());
  if (compression) {
    put_id(b, compression);
    b.push_back(0);  // empty name, padded to an even length
    b.push_back(0);
  }
  put_id(b, "SSND");
  // The extra 8 bytes are the offset and block size fields, both written as zero.
  put32(b, static_cast<uint32_t>(data.size() + 8), true);
  put32(b, 0, true);
  put32(b, 0, true);
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  put_be32(b, 4, static_cast<uint32_t>(b.size() - 8));
  return b;
}

Bytes make_raw(const PcmLayout& layout, bool big_endian, const std::vector<int32_t>& samples) {
  // The byte order also sets the form of 8-bit samples: signed when big-endian, unsigned
  // otherwise.
  return sample_bytes(layout, samples, big_endian);
}

// --- mutators ---

Bytes cut(Bytes bytes, size_t n) {
  // Cutting more than there is gives an empty result. Size fields are left alone, so the headers
  // still promise the lost bytes.
  bytes.resize(bytes.size() > n ? bytes.size() - n : 0);
  return bytes;
}

void put_le32(Bytes& b, size_t offset, uint32_t v) {
  // Overwrites four existing bytes and never grows the buffer; offset + 4 must not exceed its
  // size.
  for (int i = 0; i < 4; ++i) b[offset + i] = uint8_t(v >> (8 * i));
}

void put_be32(Bytes& b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[offset + i] = uint8_t(v >> (24 - 8 * i));
}

// Input too short for a form id counts as little-endian.
static bool form_is_be(const Bytes& b) { return b.size() >= 4 && std::memcmp(b.data(), "FORM", 4) == 0; }

static uint32_t get32(const Bytes& b, size_t offset, bool be) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(b[offset + i]) << (be ? 24 - 8 * i : 8 * i);
  return v;
}

size_t find_chunk(const Bytes& bytes, const char* id) {
  const bool be = form_is_be(bytes);
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    // The id is compared before the size is used, so a false size in the wanted chunk does not
    // hide it, but one in an earlier chunk can.
    if (std::memcmp(&bytes[pos], id, 4) == 0) return pos;
    const uint32_t size = get32(bytes, pos + 4, be);
    // Steps over the 8-byte header, the payload and its pad byte: a size of 5 advances by 14.
    pos += 8 + size + (size & 1);
  }
  return std::string::npos;
}

Bytes set_chunk_size(Bytes bytes, const char* id, uint32_t size) {
  const size_t pos = find_chunk(bytes, id);
  // A missing chunk leaves the bytes unchanged. Otherwise only the size field changes, neither the
  // payload nor the form size.
  if (pos == std::string::npos) return bytes;
  if (form_is_be(bytes))
    put_be32(bytes, pos + 4, size);
  else
    put_le32(bytes, pos + 4, size);
  return bytes;
}

Bytes insert_chunk(Bytes bytes, const char* before, const char* id, const Bytes& payload) {
  const bool be = form_is_be(bytes);
  const size_t pos = find_chunk(bytes, before);
  if (pos == std::string::npos) return bytes;
  Bytes chunk;
  put_id(chunk, id);
  put32(chunk, static_cast<uint32_t>(payload.size()), be);
  chunk.insert(chunk.end(), payload.begin(), payload.end());
  // The pad byte is not in the chunk's own size but does count towards the form size: a 3-byte
  // payload adds 12 bytes.
  if (payload.size() & 1) chunk.push_back(0);
  bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(pos), chunk.begin(), chunk.end());
  // The stored form size is increased rather than recomputed, so one falsified earlier stays wrong
  // by the same amount.
  const uint32_t form = get32(bytes, 4, be) + static_cast<uint32_t>(chunk.size());
  if (be)
    put_be32(bytes, 4, form);
  else
    put_le32(bytes, 4, form);
  return bytes;
}

Bytes flip_byte(Bytes bytes, size_t offset, uint8_t mask) {
  // An offset past the end changes nothing, and neither does a mask of 0.
  if (offset < bytes.size()) bytes[offset] ^= mask;
  return bytes;
}

// --- FLAC ---

std::vector<int32_t> flac_samples(const FlacLayout& layout) {
  std::vector<int32_t> v(size_t{layout.frames} * layout.channels);
  for (uint32_t f = 0; f < layout.frames; ++f)
    for (uint32_t c = 0; c < layout.channels; ++c)
      v[size_t{f} * layout.channels + c] = pattern_sample(f, c, layout.bits);
  return v;
}

namespace {
// A file in memory that the encoder callbacks share through the client pointer. It needs a cursor
// because libFLAC seeks back at the end to rewrite its metadata.
struct EncodeSink {
  Bytes data;
  size_t pos = 0;
};

FLAC__StreamEncoderWriteStatus enc_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                         size_t bytes, uint32_t, uint32_t, void* client) {
  auto* s = static_cast<EncodeSink*>(client);
  // Grows only when writing past the end, so rewriting an earlier header keeps the audio behind
  // it.
  if (s->pos + bytes > s->data.size()) s->data.resize(s->pos + bytes);
  std::memcpy(s->data.data() + s->pos, buffer, bytes);
  s->pos += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus enc_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
  auto* s = static_cast<EncodeSink*>(client);
  // Seeking past the end fills the gap with zero bytes.
  if (offset > s->data.size()) s->data.resize(offset);
  s->pos = offset;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus enc_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
  *offset = static_cast<EncodeSink*>(client)->pos;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// Used only for Ogg, where the encoder reads pages back to update them.
FLAC__StreamEncoderReadStatus enc_read(const FLAC__StreamEncoder*, FLAC__byte buffer[], size_t* bytes,
                                       void* client) {
  auto* s = static_cast<EncodeSink*>(client);
  // The inner minimum keeps the subtraction from wrapping when the cursor is beyond the data.
  const size_t n = std::min(*bytes, s->data.size() - std::min(s->pos, s->data.size()));
  *bytes = n;
  if (n == 0) return FLAC__STREAM_ENCODER_READ_STATUS_END_OF_STREAM;
  std::memcpy(buffer, s->data.data() + s->pos, n);
  s->pos += n;
  return FLAC__STREAM_ENCODER_READ_STATUS_CONTINUE;
}
}  // namespace

Bytes make_flac(const FlacLayout& layout, const std::vector<int32_t>& samples_in) {
  const std::vector<int32_t> samples = samples_in.empty() ? flac_samples(layout) : samples_in;
  // The count comes from the actual samples, so samples passed in override layout.frames. channels
  // must not be 0.
  const uint32_t frames = static_cast<uint32_t>(samples.size() / layout.channels);
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  if (!enc) return {};
  FLAC__stream_encoder_set_compression_level(enc, 5);
  FLAC__stream_encoder_set_channels(enc, layout.channels);
  FLAC__stream_encoder_set_bits_per_sample(enc, layout.bits);
  FLAC__stream_encoder_set_sample_rate(enc, layout.rate);
  FLAC__stream_encoder_set_total_samples_estimate(enc, frames);
  if (layout.blocksize) FLAC__stream_encoder_set_blocksize(enc, layout.blocksize);
  if (layout.ogg) FLAC__stream_encoder_set_ogg_serial_number(enc, 1);

  std::vector<FLAC__StreamMetadata*> blocks;
  if (layout.seek_points || layout.placeholders) {
    FLAC__StreamMetadata* t = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    if (layout.seek_points)
      FLAC__metadata_object_seektable_template_append_spaced_points(t, layout.seek_points, frames);
    if (layout.placeholders)
      FLAC__metadata_object_seektable_template_append_placeholders(t, layout.placeholders);
    // Sorting without compacting turns duplicate points into placeholders, so the table keeps its
    // length.
    FLAC__metadata_object_seektable_template_sort(t, false);
    blocks.push_back(t);
  }
  if (layout.comment) {
    FLAC__StreamMetadata* c = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    FLAC__StreamMetadata_VorbisComment_Entry entry;
    FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, "TITLE", "fixture");
    // Without a copy the block takes over the entry's memory, which is then freed with the block.
    FLAC__metadata_object_vorbiscomment_append_comment(c, entry, false);
    blocks.push_back(c);
  }
  if (layout.picture) {
    FLAC__StreamMetadata* p = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE);
    static char mime[] = "image/png";
    static FLAC__byte desc[] = "cover";
    FLAC__byte image[300];
    for (size_t i = 0; i < sizeof image; ++i) image[i] = FLAC__byte(i);
    // The picture setters copy, because the block frees its own memory when deleted and these
    // arrays are static or on the stack.
    FLAC__metadata_object_picture_set_mime_type(p, mime, true);
    FLAC__metadata_object_picture_set_description(p, desc, true);
    FLAC__metadata_object_picture_set_data(p, image, sizeof image, true);
    p->data.picture.type = FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER;
    blocks.push_back(p);
  }
  if (layout.padding) {
    FLAC__StreamMetadata* pad = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
    pad->length = layout.padding;
    blocks.push_back(pad);
  }
  // The encoder uses these blocks until it finishes, so they are deleted only after that. They
  // must be set before the init call.
  if (!blocks.empty()) FLAC__stream_encoder_set_metadata(enc, blocks.data(), static_cast<uint32_t>(blocks.size()));

  EncodeSink sink;
  const FLAC__StreamEncoderInitStatus init =
      layout.ogg ? FLAC__stream_encoder_init_ogg_stream(enc, enc_read, enc_write, enc_seek, enc_tell,
                                                      nullptr, &sink)
               : FLAC__stream_encoder_init_stream(enc, enc_write, enc_seek, enc_tell, nullptr, &sink);
  bool ok = init == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
  // Zero frames skip this call but still give a stream with its metadata.
  if (ok && frames) ok = FLAC__stream_encoder_process_interleaved(enc, samples.data(), frames);
  // finish comes first in the expression so it runs even after a failure. It flushes the last
  // block and updates STREAMINFO, so its own failure also empties the result.
  ok = FLAC__stream_encoder_finish(enc) && ok;
  FLAC__stream_encoder_delete(enc);
  for (FLAC__StreamMetadata* m : blocks) FLAC__metadata_object_delete(m);
  return ok ? sink.data : Bytes{};
}

size_t flac_first_frame_offset(const Bytes& flac) {
  // Starts after the 4-byte stream marker. Each block header has a last-block flag in its top bit
  // and a 24-bit big-endian length. With only the 34-byte STREAMINFO the result is 4 + 4 + 34 =
  // 42. For truncated input it can lie past the end.
  size_t pos = 4;
  while (pos + 4 <= flac.size()) {
    const bool last = flac[pos] & 0x80;
    const size_t len = size_t{flac[pos + 1]} << 16 | size_t{flac[pos + 2]} << 8 | flac[pos + 3];
    pos += 4 + len;
    if (last) break;
  }
  return pos;
}

std::array<uint8_t, 16> flac_stored_md5(const Bytes& flac) {
  std::array<uint8_t, 16> md5{};
  // The MD5 is the last 16 of STREAMINFO's 34 bytes: 4 + 4 + 18 = 26, ending at 42. Shorter input
  // gives all zeros.
  if (flac.size() >= 42) std::memcpy(md5.data(), flac.data() + 26, 16);
  return md5;
}

std::array<uint8_t, 16> frames_md5(const std::vector<int32_t>& frames, uint32_t channels,
                                   uint32_t bits) {
  const uint32_t bytes = (bits + 7) / 8;
  Bytes b;
  b.reserve(frames.size() / 2 * channels * bytes);
  for (size_t f = 0; f < frames.size() / 2; ++f)
    for (uint32_t c = 0; c < channels; ++c) {
      // Undoes justify with a sign-extending shift: 0xFFFF0000 at 16 bits is -1 again. Mono reads
      // just the left sample of each pair.
      const int32_t s = frames[2 * f + c] >> (32 - bits);
      // Widths between whole bytes keep their sign extension, so a 20-bit -1 is hashed as FF FF
      // FF.
      for (uint32_t i = 0; i < bytes; ++i) b.push_back(uint8_t(static_cast<uint32_t>(s) >> (8 * i)));
    }
  std::array<uint8_t, 16> md5{};
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), md5.data(), &len, EVP_md5(), nullptr);
  return md5;
}

}  // namespace fixtures
