// The probe's dispatch and the WAV, FLAC, AIFF, DSF and DSDIFF readers (see probe.h).
#include "server/library/probe.h"

#include <cmath>
#include <cstring>

#include "common/text_unicode.h"
#include "server/library/audio_tags.h"
#include "server/library/bytes.h"
#include "server/library/id3.h"

namespace library {

namespace {

// Turns the headers of WAV, FLAC, AIFF, DSF and DSDIFF files into AudioProps, and sends all seven
// track formats to their readers. probe_audio_file owns the handle: it opens it, lends it to one
// reader and then to read_audio_tags, and closes it on both ways out. FLAC and DSF fields sit at
// fixed places, while WAV, AIFF and DSDIFF are walked chunk by chunk. Readers write into props as
// they go, so props may be partly filled after a false result.
constexpr int kMaxChunks = 256;
constexpr int kMaxPropChunks = 64;

// Bytes per sample rounded up from bits.
uint64_t sample_bytes(uint32_t bits) { return (uint64_t{bits} + 7) / 8; }

// The 80-bit IEEE 754 extended value of AIFF's COMM chunk, big-endian, as a rate.
double extended_to_double(const uint8_t* p) {
  const bool negative = p[0] & 0x80;
  const int exponent = (p[0] & 0x7F) << 8 | p[1];
  const uint64_t mantissa = be64(p + 2);
  if (exponent == 0 && mantissa == 0) return 0;
  // The mantissa holds its integer bit, so the bias is 16383 + 63 = 16446. For 44100 Hz the
  // exponent is 16398 and the mantissa 0xAC44 shifted left by 48; scaling by 2^-48 gives 44100
  // again.
  const double v = std::ldexp(static_cast<double>(mantissa), exponent - 16446);
  return negative ? -v : v;
}

}  // namespace

uint32_t checked_u32(double value) {
  // Tested before the cast, since converting a double that does not fit the integer type is
  // undefined behaviour.
  if (!std::isfinite(value) || value < 0 || value >= 4294967296.0) return 0;
  return static_cast<uint32_t>(value);
}

uint32_t checked_u32(uint64_t value) {
  return value > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(value);
}

bool probe_audio_file(const std::u16string& path, AudioFormat format, uint64_t fileSize,
                      AudioProps& props, Tags& tags) {
  const platform::FileHandle file = platform::file_open_random(wide_to_path(path), nullptr);
  if (file == platform::kInvalidFile) return false;
  bool ok = false;
  switch (format) {
    case kFormatWav: ok = probe_wav(file, fileSize, props); break;
    case kFormatFlac: ok = probe_flac(file, fileSize, props); break;
    case kFormatAiff: ok = probe_aiff(file, fileSize, props); break;
    case kFormatDsf: ok = probe_dsf(file, fileSize, props); break;
    case kFormatDff: ok = probe_dff(file, fileSize, props); break;
    case kFormatMp3: ok = probe_mp3(file, fileSize, props); break;
    case kFormatMp4: ok = probe_mp4(file, fileSize, props); break;
    default:
      // This path skips the shared close below, so the handle is closed here.
      platform::file_close(file);
      return false;
  }
  read_audio_tags(file, format, fileSize, tags);
  platform::file_close(file);
  return ok;
}

bool probe_wav(platform::FileHandle file, uint64_t fileSize, AudioProps& props) {
  uint8_t h[12];
  if (!platform::file_read_exact_at(file, 0, h, 12) || !is_id(h + 8, "WAVE")) return false;
  const bool wide = is_id(h, "RF64") || is_id(h, "BW64");
  if (!wide && !is_id(h, "RIFF")) return false;
  uint64_t dataSize64 = 0, count = 0;
  uint16_t blockAlign = 0;
  bool haveFormat = false, haveData = false;
  uint64_t offset = 12;
  for (int n = 0; n < kMaxChunks && offset + 8 <= fileSize; ++n) {
    if (!platform::file_read_exact_at(file, offset, h, 8)) break;
    const uint32_t size = le32(h + 4);
    if (is_id(h, "ds64")) {
      uint8_t body[16];
      if (platform::file_read_exact_at(file, offset + 8, body, 16)) dataSize64 = le64(body + 8);
    } else if (is_id(h, "fmt ")) {
      uint8_t f[40] = {};
      const size_t want = size < 40 ? size : 40;
      if (want < 16 || !platform::file_read_exact_at(file, offset + 8, f, want)) return false;
      props.channels = le16(f + 2);
      props.sampleRate = le32(f + 4);
      blockAlign = le16(f + 12);
      props.bitsPerSample = le16(f + 14);
      // 0xFFFE marks the extensible format, whose valid bits at offset 18 can be fewer than the
      // container's: 24-bit sound in 32-bit samples gives 24.
      if (le16(f) == 0xFFFE && want >= 20 && le16(f + 18) != 0) props.bitsPerSample = le16(f + 18);
      haveFormat = true;
    } else if (is_id(h, "data")) {
      // RF64 and BW64 put 0xFFFFFFFF here and the real size in ds64, which must have come earlier
      // because the walk ends at this chunk. The same goes for "fmt ".
      count = (wide && size == 0xFFFFFFFFu) ? dataSize64 : size;
      // Cut to the bytes left, so an oversized header value does not inflate the duration. The
      // loop condition ensures offset + 8 <= fileSize, so the subtraction cannot wrap.
      if (count > fileSize - (offset + 8)) count = fileSize - (offset + 8);
      haveData = true;
      break;
    }
    // Chunks are padded to an even length that the size leaves out: size 5 moves on by 8 + 5 + 1 =
    // 14.
    offset += 8 + uint64_t{size} + (size & 1);
  }
  if (!haveFormat || props.sampleRate == 0) return false;
  // The integer division drops a partial last frame: 1,764,000 bytes at blockAlign 4 are 441,000
  // frames, 10 s at 44100 Hz. Without a data chunk the duration stays 0 and the result is still
  // true.
  if (haveData && blockAlign != 0)
    props.duration = static_cast<double>(count / blockAlign) / props.sampleRate;
  props.bitrate = checked_u32(sample_bytes(props.bitsPerSample) * props.channels * props.sampleRate);
  return true;
}

bool probe_flac(platform::FileHandle file, uint64_t fileSize, AudioProps& props) {
  const uint64_t start = id3v2_tag_size(file, 0);
  uint8_t b[42];
  // The low seven bits of b[4] are the block type, and 0 is STREAMINFO, which has to come first.
  // The top bit flags the last metadata block and is masked off.
  if (!platform::file_read_exact_at(file, start, b, 42) || !is_id(b, "fLaC") || (b[4] & 0x7F) != 0)
    return false;
  // The packed fields are 20 bits of rate, 3 of channels minus one, 5 of bits minus one and 36 of
  // sample count. Bytes 0A C4 42 F0 from b[18] give 44100 Hz, 2 channels and 16 bits.
  props.sampleRate = uint32_t{b[18]} << 12 | uint32_t{b[19]} << 4 | b[20] >> 4;
  props.channels = static_cast<uint16_t>(((b[20] >> 1) & 7) + 1);
  props.bitsPerSample = static_cast<uint16_t>(((b[20] & 1) << 4 | b[21] >> 4) + 1);
  const uint64_t total = uint64_t{b[21] & 0x0Fu} << 32 | be32(b + 22);
  if (props.sampleRate != 0) props.duration = static_cast<double>(total) / props.sampleRate;
  // A sample count of 0 means unknown in FLAC; with no duration to average over, the uncompressed
  // rate is used.
  if (props.duration > 0)
    props.bitrate = checked_u32(static_cast<double>(fileSize) / props.duration);
  else
    props.bitrate = checked_u32(uint64_t{props.sampleRate} * sample_bytes(props.bitsPerSample) *
                                props.channels);
  return props.sampleRate != 0;
}

bool probe_aiff(platform::FileHandle file, uint64_t fileSize, AudioProps& props) {
  uint8_t h[18];
  if (!platform::file_read_exact_at(file, 0, h, 12) || !is_id(h, "FORM") ||
      !(is_id(h + 8, "AIFF") || is_id(h + 8, "AIFC")))
    return false;
  uint64_t offset = 12;
  for (int n = 0; n < kMaxChunks && offset + 8 <= fileSize; ++n) {
    if (!platform::file_read_exact_at(file, offset, h, 8)) return false;
    const uint32_t size = be32(h + 4);
    if (is_id(h, "COMM")) {
      if (!platform::file_read_exact_at(file, offset + 8, h, 18)) return false;
      props.channels = be16(h);
      const uint32_t frames = be32(h + 2);
      props.bitsPerSample = be16(h + 6);
      // checked_u32 truncates, so adding a half rounds to the nearest rate: 44099.7 becomes 44100.
      props.sampleRate = checked_u32(extended_to_double(h + 8) + 0.5);
      if (props.sampleRate != 0) props.duration = static_cast<double>(frames) / props.sampleRate;
      props.bitrate =
          checked_u32(sample_bytes(props.bitsPerSample) * props.channels * props.sampleRate);
      return props.sampleRate != 0;
    }
    offset += 8 + uint64_t{size} + (size & 1);
  }
  return false;
}

bool probe_dsf(platform::FileHandle file, uint64_t fileSize, AudioProps& props) {
  uint8_t h[80];
  if (!platform::file_read_exact_at(file, 0, h, 80) || !is_id(h, "DSD ") || !is_id(h + 28, "fmt "))
    return false;
  props.channels = static_cast<uint16_t>(le32(h + 52));
  props.sampleRate = le32(h + 56);
  props.bitsPerSample = 1;
  // The sample count at 64 is per channel, so the channel count does not enter the duration.
  if (props.sampleRate != 0) props.duration = static_cast<double>(le64(h + 64)) / props.sampleRate;
  props.bitrate = checked_u32(uint64_t{props.sampleRate / 8} * props.channels);
  return props.sampleRate != 0;
}

bool probe_dff(platform::FileHandle file, uint64_t fileSize, AudioProps& props) {
  uint8_t h[18];
  if (!platform::file_read_exact_at(file, 0, h, 16) || !is_id(h, "FRM8") || !is_id(h + 12, "DSD "))
    return false;
  props.bitsPerSample = 1;
  uint64_t dsdSize = 0, frames = 0, frameRate = 0;
  uint64_t offset = 16;
  for (int n = 0; n < kMaxChunks && offset + 12 <= fileSize; ++n) {
    if (!platform::file_read_exact_at(file, offset, h, 12)) break;
    const uint64_t size = be64(h + 4);
    if (is_id(h, "PROP")) {
      // An oversized size is replaced by the file size before any addition, so the sum cannot
      // wrap.
      const uint64_t end = size > fileSize ? fileSize : offset + 12 + size;
      // The PROP payload opens with a four-byte type, so its sub-chunks start at 16, not 12.
      uint64_t sub = offset + 16;
      for (int s = 0; s < kMaxPropChunks && sub + 12 <= end; ++s) {
        uint8_t sh[12], v[4];
        if (!platform::file_read_exact_at(file, sub, sh, 12)) break;
        const uint64_t subSize = be64(sh + 4);
        if (is_id(sh, "FS  ") && platform::file_read_exact_at(file, sub + 12, v, 4))
          props.sampleRate = be32(v);
        else if (is_id(sh, "CHNL") && platform::file_read_exact_at(file, sub + 12, v, 2))
          props.channels = be16(v);
        // Sizes are 64-bit here, and adding a huge one could wrap the offset and send the walk
        // backwards.
        if (subSize > fileSize) break;
        sub += 12 + subSize + (subSize & 1);
      }
    } else if (is_id(h, "DSD ")) {
      dsdSize = size;
      break;
    } else if (is_id(h, "DST ")) {
      // For DST-compressed sound the length comes from the FRTE chunk at the start of the payload:
      // 750 frames at 75 per second are 10 s.
      if (platform::file_read_exact_at(file, offset + 12, h, 18) && is_id(h, "FRTE")) {
        frames = be32(h + 12);
        frameRate = be16(h + 16);
      }
      break;
    }
    if (size > fileSize) break;
    offset += 12 + size + (size & 1);
  }
  if (props.sampleRate == 0 || props.channels == 0) return false;
  props.bitrate = checked_u32(uint64_t{props.channels} * (props.sampleRate / 8));
  // The chunk size covers the one-bit samples of all channels: 705,600 stereo bytes at 2,822,400
  // Hz are 5,644,800 bits, which is 1 s.
  if (dsdSize != 0)
    props.duration = static_cast<double>(dsdSize) * 8 / props.channels / props.sampleRate;
  else if (frames != 0 && frameRate != 0)
    props.duration = static_cast<double>(frames) / static_cast<double>(frameRate);
  return true;
}

}  // namespace library
