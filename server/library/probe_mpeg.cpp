// MP3 and MP4 stream properties (see probe.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/text_unicode.h"
#include "server/library/bytes.h"
#include "server/library/id3.h"
#include "server/library/probe.h"

namespace library {

namespace {

// Finds the rate, channels, duration and average bitrate of MP3 and MP4 files. For MP3 it searches
// one window after the ID3v2 tag for a believable frame header, then takes the length from a Xing,
// Info or VBRI frame count, or else from the byte count and the frame's bitrate. For MP4 it steps
// over top-level boxes until "moov", loads that box whole and searches it in memory for the first
// sound track. The box helpers hand on offsets into that one buffer, so the result of one search
// bounds the next.
constexpr size_t kMp3Window = 65536;
constexpr int kMaxTopBoxes = 64;
// Caps the memory that a size field read from the file can make probe_mp4 allocate.
constexpr uint64_t kMaxMoov = 64u << 20;

// Layer III bitrates in kbps by index, MPEG-1 and MPEG-2/2.5.
constexpr uint32_t kKbpsV1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr uint32_t kKbpsV2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
// MPEG-1 rates; parse_frame_header halves them for MPEG-2 and quarters them for MPEG-2.5.
constexpr uint32_t kRates[3] = {44100, 48000, 32000};

// Reads up to n bytes at offset; the count that arrived, or -1 when a read failed.
long long read_up_to(platform::FileHandle file, uint64_t offset, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // One read may deliver fewer bytes than asked, hence the loop. A file shorter than the window
    // ends it with a short count, not a failure.
    const long long got = platform::file_read_at(file, offset + done, out + done, n - done, nullptr);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<long long>(done);
}

// kbps is in 1000 bits per second, samples counts one channel of one frame, and length is the
// whole frame in bytes, header included.
struct FrameHeader {
  uint32_t kbps = 0, rate = 0, samples = 0, length = 0;
  bool mpeg1 = false, mono = false;
};

// A Layer III frame header at p, or false.
bool parse_frame_header(const uint8_t* p, FrameHeader* f) {
  // Needs the 11 sync bits, a version other than the reserved one, and Layer III.
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || (p[1] & 0x18) == 0x08 || (p[1] & 0x06) != 0x02)
    return false;
  const uint32_t index = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
  // Index 0 (free format) gives no frame length, and index 15 and rate index 3 would read past the
  // tables.
  if (index < 1 || index > 14 || rateIndex == 3) return false;
  const uint32_t version = p[1] & 0x18;  // 0x18 MPEG-1, 0x10 MPEG-2, 0x00 MPEG-2.5
  f->mpeg1 = version == 0x18;
  f->kbps = f->mpeg1 ? kKbpsV1[index] : kKbpsV2[index];
  f->rate = kRates[rateIndex] >> (f->mpeg1 ? 0 : version == 0x10 ? 1 : 2);
  f->samples = f->mpeg1 ? 1152 : 576;
  // The last term is the padding byte. At 128 kbps and 44100 Hz: 144 * 128 * 1000 / 44100 = 417,
  // or 418 with padding.
  f->length = (f->samples / 8) * f->kbps * 1000 / f->rate + ((p[2] >> 1) & 1);
  f->mono = (p[3] >> 6) == 3;
  return true;
}

// Size rules of one box header at data[pos] within [pos, end): size and header length.
bool box_at(const uint8_t* data, size_t pos, size_t end, uint64_t* size, uint64_t* header) {
  if (end - pos < 8) return false;
  *size = be32(data + pos);
  *header = 8;
  // Size 1 means that a 64-bit size follows the type; size 0 means that the box runs to the end of
  // its container.
  if (*size == 1) {
    if (end - pos < 16) return false;
    *size = be64(data + pos + 8);
    *header = 16;
  } else if (*size == 0) {
    *size = end - pos;
  }
  // A size of at least the header keeps find_box moving forward, and the upper limit keeps the
  // payload inside the buffer.
  return *size >= *header && *size <= end - pos;
}

// find_box over data[begin, end).
std::optional<MemoryBox> find_in(const uint8_t* data, size_t begin, size_t end, const char* type) {
  const auto box = find_box(data + begin, end - begin, type);
  if (!box) return std::nullopt;
  // find_box counts from the start of the range it was given, so begin is added to get offsets
  // into data again.
  return MemoryBox{begin + box->payload, begin + box->end};
}

// Reads the properties of one sound track; false when it lacks the sample description.
bool read_sound_track(const uint8_t* m, const MemoryBox& mdia, AudioProps& props) {
  if (const auto mdhd = find_in(m, mdia.payload, mdia.end, "mdhd")) {
    const uint8_t* p = m + mdhd->payload;
    const size_t n = mdhd->end - mdhd->payload;
    // Version 1 widens the two times and the length to 64 bits, which moves the timescale from 12
    // to 20. A length of 441,000 at timescale 44100 is 10 s. A missing mdhd leaves the duration as
    // it was.
    if (n >= 24) {
      uint32_t timescale;
      uint64_t length;
      if (p[0] == 1 && n >= 36) {
        timescale = be32(p + 20);
        length = be64(p + 24);
      } else {
        timescale = be32(p + 12);
        length = be32(p + 16);
      }
      if (timescale != 0) props.duration = static_cast<double>(length) / timescale;
    }
  }
  const auto minf = find_in(m, mdia.payload, mdia.end, "minf");
  if (!minf) return false;
  const auto stbl = find_in(m, minf->payload, minf->end, "stbl");
  if (!stbl) return false;
  const auto stsd = find_in(m, stbl->payload, stbl->end, "stsd");
  // 44 is 8 bytes of version, flags and entry count plus the 36 bytes of a sound sample entry.
  if (!stsd || stsd->end - stsd->payload < 44) return false;
  const size_t entry = stsd->payload + 8;
  const uint32_t entrySize = be32(m + entry);
  if (entrySize < 36 || entrySize > stsd->end - entry) return false;
  const size_t entryEnd = entry + entrySize;
  props.channels = be16(m + entry + 24);
  props.bitsPerSample = be16(m + entry + 26);
  // The whole part of a 16.16 fixed-point rate, so it cannot express more than 65535 Hz.
  props.sampleRate = be16(m + entry + 32);
  const uint8_t* type = m + entry + 4;
  if (is_id(type, "alac")) {
    props.codec = "ALAC";
    // ALAC's own box inside the entry replaces the general fields; its 32-bit rate can hold 96000,
    // which the 16-bit field above cannot.
    const auto alac = find_in(m, entry + 36, entryEnd, "alac");
    if (alac && alac->end - alac->payload >= 28) {
      const uint8_t* c = m + alac->payload;
      props.bitsPerSample = c[9];
      props.channels = c[13];
      props.sampleRate = be32(c + 24);
    }
  } else if (is_id(type, "mp4a")) {
    props.codec = "AAC";
    props.bitsPerSample = 0;
  } else {
    // The four type bytes come straight from the file and need not be valid UTF-8.
    props.codec = utf8_repaired(std::string_view(reinterpret_cast<const char*>(type), 4));
  }
  return true;
}

}  // namespace

bool probe_mp3(platform::FileHandle file, uint64_t fileSize, AudioProps& props) {
  const uint64_t start = id3v2_tag_size(file, 0);
  std::vector<uint8_t> buf(kMp3Window, 0);
  const long long got = read_up_to(file, start, buf.data(), buf.size());
  if (got < 0) return false;
  const size_t n = static_cast<size_t>(got);
  FrameHeader f;
  size_t i = 0;
  bool found = false;
  for (; i + 4 <= n; ++i) {
    if (!parse_frame_header(&buf[i], &f)) continue;
    const size_t next = i + f.length;
    // Sync bits can occur by chance in other data, so another sync must follow exactly one frame
    // length later. A frame whose successor lies beyond the window is accepted unchecked.
    if (next + 2 > n || (buf[next] == 0xFF && (buf[next + 1] & 0xE0) == 0xE0)) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  props.sampleRate = f.rate;
  props.channels = f.mono ? 1 : 2;
  uint64_t audio = fileSize > start + i ? fileSize - start - i : 0;
  uint8_t tag[3];
  // An ID3v1 tag fills the last 128 bytes and is not sound.
  if (fileSize > 128 && platform::file_read_exact_at(file, fileSize - 128, tag, 3) &&
      std::memcmp(tag, "TAG", 3) == 0)
    audio = audio > 128 ? audio - 128 : 0;
  // k is the side information's length, after which a Xing or Info header sits: i + 4 + 32 for
  // MPEG-1 stereo.
  const size_t k = f.mpeg1 ? (f.mono ? 17 : 32) : (f.mono ? 9 : 17);
  uint32_t frames = 0;
  if (i + k + 16 <= n) {
    const uint8_t* x = &buf[i + 4 + k];
    // Bit 0 of the flags says that the frame count is present.
    if ((is_id(x, "Xing") || is_id(x, "Info")) && (be32(x + 4) & 1)) frames = be32(x + 8);
  }
  // VBRI sits at a fixed 32 bytes after the frame header, whatever the version or channel mode.
  if (frames == 0 && i + 54 <= n && is_id(&buf[i + 36], "VBRI")) frames = be32(&buf[i + 50]);
  // 1,000 frames of 1152 samples at 44100 Hz last about 26.1 s. Without a count, a constant
  // bitrate is assumed: 1,600,000 bytes at 128 kbps are 100 s.
  if (frames != 0)
    props.duration = static_cast<double>(frames) * f.samples / f.rate;
  else
    props.duration = static_cast<double>(audio) * 8 / (f.kbps * 1000.0);
  // kbps times 125 is bytes per second: 128 gives 16000.
  props.bitrate = props.duration > 0 ? checked_u32(static_cast<double>(audio) / props.duration)
                                     : f.kbps * 125;
  return true;
}

std::optional<MemoryBox> find_box(const uint8_t* data, size_t size, const char* type) {
  size_t pos = 0;
  uint64_t boxSize, header;
  while (pos < size && box_at(data, pos, size, &boxSize, &header)) {
    if (is_id(data + pos + 4, type)) return MemoryBox{pos + header, pos + boxSize};
    pos += boxSize;
  }
  return std::nullopt;
}

bool probe_mp4(platform::FileHandle file, uint64_t fileSize, AudioProps& props) {
  uint64_t offset = 0;
  std::vector<uint8_t> moov;
  for (int n = 0; n < kMaxTopBoxes && offset + 8 <= fileSize; ++n) {
    uint8_t h[16];
    if (!platform::file_read_exact_at(file, offset, h, 8)) return false;
    uint64_t size = be32(h), header = 8;
    if (size == 1) {
      if (!platform::file_read_exact_at(file, offset, h, 16)) return false;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = fileSize - offset;
    }
    // A size smaller than its own header would make the payload length wrap below, or keep the
    // walk from advancing.
    if (size < header) return false;
    if (is_id(h + 4, "moov")) {
      const uint64_t payload = size - header;
      // A payload past the file end could not be read whole anyway.
      if (payload < 1 || payload > kMaxMoov || payload > fileSize - offset - header) return false;
      moov.resize(payload);
      if (!platform::file_read_exact_at(file, offset + header, moov.data(), payload)) return false;
      break;
    }
    // Also keeps offset from wrapping on a huge 64-bit size.
    if (size > fileSize - offset) return false;
    offset += size;
  }
  if (moov.empty()) return false;
  const uint8_t* m = moov.data();
  size_t from = 0;
  while (const auto trak = find_in(m, from, moov.size(), "trak")) {
    // Moved on before the checks, so that each continue goes to the next track.
    from = trak->end;
    const auto mdia = find_in(m, trak->payload, trak->end, "mdia");
    if (!mdia) continue;
    const auto hdlr = find_in(m, mdia->payload, mdia->end, "hdlr");
    // The handler type follows 8 bytes of version, flags and a reserved field; video and other
    // tracks are passed over.
    if (!hdlr || hdlr->end - hdlr->payload < 12 || !is_id(m + hdlr->payload + 8, "soun")) continue;
    // The first sound track decides: if it cannot be read, later ones are not tried.
    if (!read_sound_track(m, *mdia, props)) return false;
    props.bitrate =
        props.duration > 0 ? checked_u32(static_cast<double>(fileSize) / props.duration) : 0;
    return props.sampleRate != 0;
  }
  return false;
}

}  // namespace library
