// Builders of MP4 boxes for the index parser tests and the box walker's fuzz seeds: each
// box from its fields, big-endian, so a test states the one field it bends.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/testing/audio_fixtures.h"

namespace fixtures {

inline Bytes be(uint64_t v, int bytes) {
  Bytes out(bytes);
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}
inline Bytes u16(uint32_t v) { return be(v, 2); }
inline Bytes u32(uint64_t v) { return be(v, 4); }
inline Bytes u64(uint64_t v) { return be(v, 8); }
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes zeros(size_t n) { return Bytes(n, 0); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A box with a 32-bit size (or a 64-bit one when wide).
inline Bytes box(const char* type, std::initializer_list<Bytes> parts, bool wide = false) {
  const Bytes payload = cat(parts);
  if (wide) return cat({u32(1), text(std::string(type, 4)), u64(payload.size() + 16), payload});
  return cat({u32(payload.size() + 8), text(std::string(type, 4)), payload});
}
inline Bytes full(uint8_t version, uint32_t flags = 0) { return u32(uint32_t{version} << 24 | flags); }

inline Bytes alac_cookie(uint32_t frame_length = 4096, uint8_t bits = 16, uint8_t channels = 2,
                         uint32_t rate = 44100) {
  return cat({u32(frame_length), {0, bits, 40, 10, 14, channels}, u16(255), u32(0), u32(0),
              u32(rate)});
}
inline Bytes esds(const Bytes& asc, uint8_t object_type = 0x40) {
  const Bytes dsi = cat({{5, static_cast<uint8_t>(asc.size())}, asc});
  const Bytes dc = cat({{object_type, 0x15}, zeros(11), dsi});
  const Bytes dcd = cat({{4, static_cast<uint8_t>(dc.size())}, dc});
  const Bytes es = cat({u16(1), {0}, dcd, {6, 1, 2}});
  return box("esds", {full(0), {3, static_cast<uint8_t>(es.size())}, es});
}
// A sound sample entry (version 0, 1 or 2) holding the given child boxes.
inline Bytes sound_entry(const char* type, const Bytes& children, uint16_t channels = 2,
                         uint16_t rate = 44100, uint16_t version = 0) {
  const size_t extra = version == 1 ? 16 : version == 2 ? 36 : 0;
  return box(type, {zeros(6), u16(1), u16(version), zeros(6), u16(channels), u16(16), zeros(4),
                    u16(rate), u16(0), zeros(extra), children});
}
inline Bytes stsd(const Bytes& entry) { return box("stsd", {full(0), u32(1), entry}); }
inline Bytes stsz(uint32_t fixed, const std::vector<uint32_t>& sizes, uint32_t count = 0) {
  Bytes table;
  if (fixed == 0)
    for (uint32_t s : sizes) table = cat({table, u32(s)});
  return box("stsz", {full(0), u32(fixed), u32(fixed ? count : sizes.size()), table});
}
struct StscEntry {
  uint32_t first_chunk, per_chunk;
};
inline Bytes stsc(const std::vector<StscEntry>& entries) {
  Bytes table;
  for (const StscEntry& e : entries) table = cat({table, u32(e.first_chunk), u32(e.per_chunk), u32(1)});
  return box("stsc", {full(0), u32(entries.size()), table});
}
inline Bytes chunk_offsets(const std::vector<uint64_t>& offsets, bool wide = false) {
  Bytes table;
  for (uint64_t o : offsets) table = cat({table, wide ? u64(o) : u32(o)});
  return box(wide ? "co64" : "stco", {full(0), u32(offsets.size()), table});
}
inline Bytes stts(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  Bytes table;
  for (auto [count, delta] : entries) table = cat({table, u32(count), u32(delta)});
  return box("stts", {full(0), u32(entries.size()), table});
}
inline Bytes mdhd(uint32_t timescale, uint32_t duration) {
  return box("mdhd", {full(0), u32(0), u32(0), u32(timescale), u32(duration), u32(0)});
}
inline Bytes mvhd(uint32_t timescale) {
  return box("mvhd", {full(0), u32(0), u32(0), u32(timescale), u32(0), zeros(80)});
}
inline Bytes hdlr(const char* handler) {
  return box("hdlr", {full(0), u32(0), text(std::string(handler, 4)), zeros(13)});
}
inline Bytes tkhd(uint32_t track_id) { return box("tkhd", {full(0), u32(0), u32(0), u32(track_id), zeros(68)}); }
// A trak: handler, media header and a sample table of the given boxes.
inline Bytes trak(const char* handler, const Bytes& stbl_children, uint32_t timescale = 44100,
                  const Bytes& extra = {}, uint32_t track_id = 1) {
  return box("trak", {tkhd(track_id), extra,
                      box("mdia", {mdhd(timescale, 0), hdlr(handler),
                                   box("minf", {box("stbl", {stbl_children})})})});
}
// The usual ALAC sample table: n samples of `size` bytes in one chunk at `offset`.
inline Bytes alac_stbl(uint32_t n = 10, uint32_t size = 100, uint64_t offset = 1000) {
  return cat({stsd(sound_entry("alac", box("alac", {full(0), alac_cookie()}))),
              stts({{n, 4096}}), stsc({{1, n}}), stsz(size, {}, n), chunk_offsets({offset})});
}
inline Bytes itunsmpb(const std::string& value) {
  return box("----", {box("mean", {full(0), text("com.apple.iTunes")}),
                      box("name", {full(0), text("iTunSMPB")}),
                      box("data", {u32(1), u32(0), text(value)})});
}

// 16-bit stereo: a sine of `hz` at 44.1 kHz on both channels (the lossy codecs' signal).
inline std::vector<int32_t> sine16(uint32_t frames, double hz = 441, double amplitude = 12000) {
  std::vector<int32_t> out;
  for (uint32_t i = 0; i < frames; ++i)
    for (int ch = 0; ch < 2; ++ch) out.push_back(int32_t(amplitude * std::sin(2 * M_PI * hz * i / 44100.0)));
  return out;
}

// A compressible signal (two sines) with a burst of hashed samples that defeats the
// predictor, so an ALAC encoder writes both compressed and verbatim frames.
inline std::vector<int32_t> music(uint32_t frames, uint32_t channels, uint32_t bits) {
  std::vector<int32_t> out;
  const double full = std::ldexp(1.0, int(bits) - 1) - 1;
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t ch = 0; ch < channels; ++ch) {
      if (i >= 9000 && i < 13000) {
        out.push_back(pattern_sample(i, ch, bits));
        continue;
      }
      const double t = i / 44100.0;
      const double v = 0.5 * std::sin(2 * M_PI * (220 + 110 * ch) * t) + 0.3 * std::sin(2 * M_PI * 3001 * t);
      out.push_back(static_cast<int32_t>(std::lround(v * full)) + pattern_sample(i, ch, 4));
    }
  return out;
}

}  // namespace fixtures
