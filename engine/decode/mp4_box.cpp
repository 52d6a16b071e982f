// MP4 index parsers. Every count that sizes a read is checked in 64 bits against the
// payload and kMp4MaxEntries before anything is read or allocated.
#include "engine/decode/mp4_box.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

constexpr uint32_t kMoov = mp4_fourcc("moov"), kMvhd = mp4_fourcc("mvhd"),
                   kTrak = mp4_fourcc("trak"), kMvex = mp4_fourcc("mvex"),
                   kTrex = mp4_fourcc("trex"), kTkhd = mp4_fourcc("tkhd"),
                   kMdia = mp4_fourcc("mdia"), kHdlr = mp4_fourcc("hdlr"),
                   kMdhd = mp4_fourcc("mdhd"), kEdts = mp4_fourcc("edts"),
                   kElst = mp4_fourcc("elst"), kMinf = mp4_fourcc("minf"),
                   kStbl = mp4_fourcc("stbl"), kStsd = mp4_fourcc("stsd"),
                   kStsz = mp4_fourcc("stsz"), kStz2 = mp4_fourcc("stz2"),
                   kStsc = mp4_fourcc("stsc"), kStco = mp4_fourcc("stco"),
                   kCo64 = mp4_fourcc("co64"), kStts = mp4_fourcc("stts"),
                   kMp4a = mp4_fourcc("mp4a"), kAlac = mp4_fourcc("alac"),
                   kEnca = mp4_fourcc("enca"), kEsds = mp4_fourcc("esds"),
                   kWave = mp4_fourcc("wave"), kTraf = mp4_fourcc("traf"),
                   kTfhd = mp4_fourcc("tfhd"), kTrun = mp4_fourcc("trun");

// The sample table boxes remembered while walking stbl.
struct SampleBoxes {
  Mp4Payload stsz, stz2, stsc, stco, co64, stts;
  bool has_stsz = false, has_stz2 = false, has_stsc = false, has_stco = false, has_co64 = false,
       has_stts = false;
};

// An expandable descriptor length: 7 bits a byte, at most 4 bytes.
bool read_expandable(const uint8_t* p, uint64_t end, uint64_t* pos, uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (*pos >= end) return false;
    const uint8_t b = p[(*pos)++];
    v = v << 7 | (b & 0x7F);
    if (!(b & 0x80)) {
      *out = v;
      return true;
    }
  }
  *out = v;
  return true;
}

bool parse_esds(const uint8_t* p, uint64_t n, Mp4Track* t, const char** reason) {
  uint64_t pos = 4, len = 0;
  if (pos >= n || p[pos] != 3) return *reason = "esds: no ES descriptor", false;
  ++pos;
  if (!read_expandable(p, n, &pos, &len) || len > n - pos)
    return *reason = "esds: no ES descriptor", false;
  const uint64_t es_end = pos + len;
  const char* no_config = "esds: no decoder config";
  if (es_end - pos < 3) return *reason = no_config, false;
  pos += 2;  // ES ID
  const uint8_t flags = p[pos++];
  if (flags & 0x80) pos += 2;
  if (flags & 0x40) {
    if (pos >= es_end) return *reason = no_config, false;
    pos += 1 + uint64_t{p[pos]};
  }
  if (flags & 0x20) pos += 2;
  if (pos >= es_end || p[pos] != 4) return *reason = no_config, false;
  ++pos;
  if (!read_expandable(p, es_end, &pos, &len) || len < 13 || len > es_end - pos)
    return *reason = no_config, false;
  const uint64_t dc_end = pos + len;
  const uint8_t object_type = p[pos];
  if (object_type == 0x69 || object_type == 0x6B)
    return *reason = "MP3 in MP4 is not supported", false;
  if (object_type != 0x40 && object_type != 0x66 && object_type != 0x67 && object_type != 0x68)
    return *reason = "not AAC", false;
  pos += 13;
  const char* no_asc = "esds: no AudioSpecificConfig";
  if (pos >= dc_end || p[pos] != 5) return *reason = no_asc, false;
  ++pos;
  if (!read_expandable(p, dc_end, &pos, &len) || len < 1 || len > 64 || len > dc_end - pos)
    return *reason = no_asc, false;
  t->codec = kMp4CodecAac;
  std::memcpy(t->config, p + pos, len);
  t->config_len = len;
  return true;
}

// Finds the codec box among a sample entry's children; `wave` is entered one level deep.
bool find_codec_box(const uint8_t* p, uint64_t n, bool enter_wave, Mp4Track* t,
                    const char** reason) {
  Mp4BoxWalker walk(p, n);
  for (Mp4Box box; walk.next(&box);) {
    if (box.type == kEsds) return parse_esds(box.payload.data, box.payload.len, t, reason);
    if (box.type == kAlac && box.payload.len >= 28) {
      t->codec = kMp4CodecAlac;
      std::memcpy(t->config, box.payload.data + 4, 24);
      t->config_len = 24;
      return true;
    }
    if (box.type == kWave && enter_wave) {
      if (find_codec_box(box.payload.data, box.payload.len, false, t, reason)) return true;
      if (*reason) return false;
    }
  }
  return false;
}

bool parse_stsd(const uint8_t* p, uint64_t n, Mp4Track* t, const char** reason) {
  if (n <= 7 || be32(p + 4) == 0) return *reason = "stsd: no sample entry", false;
  const char* bad = "stsd: bad sample entry";
  if (n <= 15) return *reason = bad, false;
  const uint64_t room = n - 8;
  uint64_t size = be32(p + 8), header = 8;
  const uint32_t type = be32(p + 12);
  if (size == 1) {
    if (n < 24) return *reason = bad, false;
    size = be64(p + 16);
    header = 16;
  } else if (size == 0) {
    size = room;
  }
  if (size < header || size > room || size - header < 28) return *reason = bad, false;
  if (type == kEnca) return *reason = "encrypted (DRM) audio", false;
  if (type != kMp4a && type != kAlac) return *reason = "not AAC or ALAC", false;
  const uint8_t* body = p + 8 + header;
  const uint64_t body_len = size - header;
  const uint16_t version = be16(body + 8);
  t->channels = be16(body + 16);
  t->entry_rate = be16(body + 24);
  const uint64_t children = 28 + (version == 1 ? 16 : version == 2 ? 36 : 0);
  if (body_len < children) return *reason = bad, false;
  if (!find_codec_box(body + children, body_len - children, true, t, reason)) {
    if (!*reason) *reason = "no codec set-up in the sample entry";
    return false;
  }
  return true;
}

// Allocates a table of count entries (at least one); false when memory runs out.
template <typename T>
bool allocate(std::vector<T>& v, uint64_t count) {
  try {
    v.assign(std::max<uint64_t>(count, 1), T{});
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool build_sample_tables(const SampleBoxes& b, Mp4Track* t, const char** reason) {
  uint64_t count = 0;
  if (b.has_stsz && b.stsz.len > 11) {
    const uint8_t* p = b.stsz.data;
    const uint32_t fixed = be32(p + 4);
    count = be32(p + 8);
    if (count > kMp4MaxEntries || (fixed == 0 && b.stsz.len < 12 + 4 * count))
      return *reason = "stsz: bad", false;
    if (!allocate(t->sample_sizes, count)) return false;
    for (uint64_t i = 0; i < count; ++i) t->sample_sizes[i] = fixed ? fixed : be32(p + 12 + 4 * i);
  } else if (b.has_stz2 && b.stz2.len >= 12) {
    const uint8_t* p = b.stz2.data;
    const uint32_t field = p[7];
    count = be32(p + 8);
    if ((field != 4 && field != 8 && field != 16) || count > kMp4MaxEntries ||
        b.stz2.len < 12 + (field * count + 7) / 8)
      return *reason = "stz2: bad", false;
    if (!allocate(t->sample_sizes, count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* q = p + 12;
      t->sample_sizes[i] = field == 16  ? be16(q + 2 * i)
                           : field == 8 ? q[i]
                                        : (i & 1 ? q[i / 2] & 0x0F : q[i / 2] >> 4);
    }
  } else {
    return *reason = "no sample sizes", false;
  }
  if (count == 0) {
    t->sample_sizes.clear();
    return true;
  }

  if (!b.has_stsc || b.stsc.len < 8 || (!b.has_stco && !b.has_co64))
    return *reason = "no chunk tables", false;
  const uint64_t stsc_count = be32(b.stsc.data + 4);
  if (stsc_count == 0 || stsc_count > kMp4MaxEntries || b.stsc.len < 8 + 12 * stsc_count)
    return *reason = "stsc: bad", false;
  const bool wide = b.has_co64;
  const Mp4Payload& chunks = wide ? b.co64 : b.stco;
  const uint64_t chunk_count = chunks.len < 8 ? 0 : be32(chunks.data + 4);
  if (chunks.len >= 8 &&
      (chunk_count > kMp4MaxEntries || chunks.len < 8 + (wide ? 8 : 4) * chunk_count))
    return *reason = wide ? "co64: bad" : "stco: bad", false;

  if (!allocate(t->sample_offsets, count)) return false;
  const uint8_t* stsc = b.stsc.data + 8;
  uint64_t entry = 0, sample = 0;
  for (uint64_t k = 1; k <= chunk_count && sample < count; ++k) {
    while (entry + 1 < stsc_count && be32(stsc + 12 * (entry + 1)) <= k) ++entry;
    const uint64_t per_chunk = be32(stsc + 12 * entry + 4);
    uint64_t offset = wide ? be64(chunks.data + 8 + 8 * (k - 1)) : be32(chunks.data + 8 + 4 * (k - 1));
    for (uint64_t j = 0; j < per_chunk && sample < count; ++j, ++sample) {
      t->sample_offsets[sample] = offset;
      offset += t->sample_sizes[sample];
    }
  }
  if (sample < count) return *reason = "chunk tables cover fewer samples than stsz", false;

  uint64_t sum = 0, stts_count = 0;
  if (b.has_stts && b.stts.len >= 8) {
    stts_count = be32(b.stts.data + 4);
    if (stts_count > kMp4MaxEntries || b.stts.len < 8 + 8 * stts_count)
      return *reason = "stts: bad", false;
    if (stts_count > 0 && !allocate(t->stts, stts_count)) return false;
    for (uint64_t i = 0; i < stts_count; ++i) {
      const uint8_t* q = b.stts.data + 8 + 8 * i;
      t->stts[i] = {be32(q), be32(q + 4)};
      sum += uint64_t{t->stts[i].count} * t->stts[i].delta;
    }
  }
  t->sample_count = static_cast<uint32_t>(count);
  t->stts_count = static_cast<uint32_t>(stts_count);
  if (t->media_duration == 0) t->media_duration = sum;
  return true;
}

void parse_elst(const uint8_t* p, uint64_t n, Mp4Track* t) {
  if (n <= 7) return;
  const bool v1 = p[0] == 1;
  const uint64_t entry_len = v1 ? 20 : 12;
  const uint64_t entries = be32(p + 4);
  for (uint64_t i = 0, pos = 8; i < entries && n - pos >= entry_len; ++i, pos += entry_len) {
    const uint64_t duration = v1 ? be64(p + pos) : be32(p + pos);
    const int64_t media_time = v1 ? static_cast<int64_t>(be64(p + pos + 8))
                                  : int64_t{static_cast<int32_t>(be32(p + pos + 4))};
    if (media_time == -1) continue;
    t->has_edit = true;
    t->edit_media_time = media_time;
    t->edit_segment_duration = duration;
    return;
  }
}

bool parse_trak(const uint8_t* p, uint64_t n, Mp4Track* t, const char** reason) {
  Mp4Payload box, mdia, hdlr;
  if (find_box(p, n, kTkhd, &box)) {
    const uint64_t at = box.len > 0 && box.data[0] == 1 ? 20 : 12;
    if (box.len >= at + 4) t->track_id = be32(box.data + at);
  }
  if (!find_box(p, n, kMdia, &mdia) || !find_box(mdia.data, mdia.len, kHdlr, &hdlr) ||
      hdlr.len <= 11 || be32(hdlr.data + 8) != mp4_fourcc("soun"))
    return false;  // not an audio track
  if (find_box(mdia.data, mdia.len, kMdhd, &box)) {
    if (box.len >= 32 && box.data[0] == 1) {
      t->media_timescale = be32(box.data + 20);
      t->media_duration = be64(box.data + 24);
    } else if (box.len >= 20) {
      t->media_timescale = be32(box.data + 12);
      t->media_duration = be32(box.data + 16);
    }
  }
  if (t->media_timescale == 0) return *reason = "no timescale", false;
  Mp4Payload edts, elst;
  if (find_box(p, n, kEdts, &edts) && find_box(edts.data, edts.len, kElst, &elst))
    parse_elst(elst.data, elst.len, t);
  Mp4Payload minf, stbl;
  if (!find_box(mdia.data, mdia.len, kMinf, &minf) ||
      !find_box(minf.data, minf.len, kStbl, &stbl))
    return *reason = "no sample table", false;
  SampleBoxes b;
  Mp4BoxWalker walk(stbl.data, stbl.len);
  for (Mp4Box c; walk.next(&c);) {
    switch (c.type) {
      case kStsz: b.stsz = c.payload, b.has_stsz = true; break;
      case kStz2: b.stz2 = c.payload, b.has_stz2 = true; break;
      case kStsc: b.stsc = c.payload, b.has_stsc = true; break;
      case kStco: b.stco = c.payload, b.has_stco = true; break;
      case kCo64: b.co64 = c.payload, b.has_co64 = true; break;
      case kStts: b.stts = c.payload, b.has_stts = true; break;
      case kStsd:
        if (!parse_stsd(c.payload.data, c.payload.len, t, reason)) return false;
        break;
      default: break;
    }
  }
  if (t->codec == kMp4CodecNone) {
    if (!*reason) *reason = "no audio sample entry";
    return false;
  }
  return build_sample_tables(b, t, reason);
}

bool is_hex(uint8_t c, uint32_t* digit) {
  if (c >= '0' && c <= '9') return *digit = c - '0', true;
  if (c >= 'a' && c <= 'f') return *digit = c - 'a' + 10, true;
  if (c >= 'A' && c <= 'F') return *digit = c - 'A' + 10, true;
  return false;
}

}  // namespace

bool Mp4BoxWalker::next(Mp4Box* box) {
  if (pos_ > len_ || len_ - pos_ < 8) return false;
  const uint8_t* p = data_ + pos_;
  const uint64_t room = len_ - pos_;
  uint64_t size = be32(p), header = 8;
  if (size == 1) {
    if (room < 16) return false;
    size = be64(p + 8);
    header = 16;
  } else if (size == 0) {
    size = room;
  }
  if (size < header || size > room) return false;
  *box = {be32(p + 4), {p + header, size - header}, pos_};
  pos_ += size;
  return true;
}

bool find_box(const uint8_t* data, uint64_t len, uint32_t type, Mp4Payload* out) {
  Mp4BoxWalker walk(data, len);
  for (Mp4Box box; walk.next(&box);)
    if (box.type == type) return *out = box.payload, true;
  return false;
}

void free_track_tables(Mp4Track& track) {
  std::vector<uint32_t>().swap(track.sample_sizes);
  std::vector<uint64_t>().swap(track.sample_offsets);
  std::vector<Mp4TimeToSample>().swap(track.stts);
  track.sample_count = 0;
  track.stts_count = 0;
}

bool parse_moov(const uint8_t* data, uint64_t len, Mp4Track* track, const char** reason) {
  free_track_tables(*track);
  *track = Mp4Track{};
  *reason = nullptr;
  uint32_t movie_timescale = 0;
  bool accepted = false, has_mvex = false;
  Mp4Payload mvex;
  Mp4BoxWalker walk(data, len);
  for (Mp4Box box; walk.next(&box);) {
    if (box.type == kMvhd) {
      const uint64_t at = box.payload.len > 0 && box.payload.data[0] == 1 ? 20 : 12;
      if (box.payload.len >= at + 4) movie_timescale = be32(box.payload.data + at);
    } else if (box.type == kTrak && !accepted) {
      Mp4Track fresh;
      if (parse_trak(box.payload.data, box.payload.len, &fresh, reason)) {
        *track = std::move(fresh);
        accepted = true;
      } else if (*reason) {
        return false;
      }
    } else if (box.type == kMvex) {
      mvex = box.payload;
      has_mvex = true;
    }
  }
  if (!accepted) {
    if (!*reason) *reason = "no audio track";
    return false;
  }
  if (movie_timescale == 0) {
    Mp4Payload mvhd;
    if (find_box(data, len, kMvhd, &mvhd)) {
      const uint64_t at = mvhd.len > 0 && mvhd.data[0] == 1 ? 20 : 12;
      if (mvhd.len >= at + 4) movie_timescale = be32(mvhd.data + at);
    }
  }
  track->movie_timescale = movie_timescale;
  if (has_mvex) {
    Mp4BoxWalker children(mvex.data, mvex.len);
    for (Mp4Box box; children.next(&box);) {
      if (box.type != kTrex || box.payload.len <= 23) continue;
      if (be32(box.payload.data + 4) != track->track_id) continue;
      track->default_sample_duration = be32(box.payload.data + 12);
      track->default_sample_size = be32(box.payload.data + 16);
    }
    if (track->sample_count == 0) track->fragmented = true;
  }
  if (track->sample_count == 0 && !track->fragmented) {
    free_track_tables(*track);
    *reason = "the track has no samples";
    return false;
  }
  parse_itunsmpb(data, len, track);
  return true;
}

void parse_itunsmpb(const uint8_t* data, uint64_t len, Mp4Track* track) {
  static constexpr char kName[] = "iTunSMPB";
  const uint8_t* end = data + len;
  const uint8_t* name = std::search(data, end, kName, kName + 8);
  if (name == end) return;
  const uint8_t* window_end = name + 8 + std::min<uint64_t>(64, end - (name + 8));
  static constexpr char kData[] = "data";
  const uint8_t* type = std::search(name + 8, window_end, kData, kData + 4);
  if (type == window_end || type - data < 4) return;
  const uint64_t box_start = type - 4 - data;
  const uint64_t size = be32(type - 4);
  if (size < 16 || size > len - box_start) return;
  const uint8_t* text = type + 12;
  const uint8_t* text_end = data + box_start + size;
  uint64_t numbers[4] = {};
  int index = 0, separators = 0;
  bool in_number = false;
  for (const uint8_t* c = text; c < text_end; ++c) {
    uint32_t digit = 0;
    if (*c == ' ' || *c == '\t') {
      if (!in_number) continue;
      in_number = false;
      if (++separators == 4) break;
      ++index;
    } else if (is_hex(*c, &digit)) {
      numbers[index] = numbers[index] << 4 | digit;
      in_number = true;
    } else {
      break;
    }
  }
  if (separators < 3) return;
  track->encoder_delay = static_cast<uint32_t>(numbers[1]);
  track->end_padding = static_cast<uint32_t>(numbers[2]);
  track->valid_length = numbers[3];
  track->has_gapless = true;
}

int parse_moof(const uint8_t* data, uint64_t len, uint64_t moof_offset, const Mp4Track& track,
               FragmentSample* table, int capacity) {
  int stored = 0;
  Mp4BoxWalker trafs(data, len);
  for (Mp4Box traf; trafs.next(&traf);) {
    if (traf.type != kTraf) continue;
    uint32_t default_duration = track.default_sample_duration;
    uint32_t default_size = track.default_sample_size;
    uint64_t base = moof_offset;
    bool matched = false;
    Mp4BoxWalker children(traf.payload.data, traf.payload.len);
    for (Mp4Box box; children.next(&box);) {
      const uint8_t* p = box.payload.data;
      const uint64_t n = box.payload.len;
      if (box.type == kTfhd && n >= 8) {
        const uint32_t flags = be32(p) & 0xFFFFFF;
        matched = track.track_id == 0 || be32(p + 4) == track.track_id;
        uint64_t pos = 8;
        if (flags & 0x01) {
          if (n < 16) return kMoofMalformed;
          base = be64(p + 8);
          pos = 16;
        }
        if (flags & 0x02) pos += 4;
        if (flags & 0x08) {
          if (n < pos + 4) return kMoofMalformed;
          default_duration = be32(p + pos);
          pos += 4;
        }
        if (flags & 0x10) {
          if (n < pos + 4) return kMoofMalformed;
          default_size = be32(p + pos);
        }
      } else if (box.type == kTrun && n > 7 && matched) {
        const uint32_t flags = be32(p) & 0xFFFFFF;
        const uint64_t count = be32(p + 4);
        uint64_t pos = 8, offset = base;
        if (flags & 0x01) {
          if (n < 12) return kMoofMalformed;
          offset = base + static_cast<uint64_t>(int64_t{static_cast<int32_t>(be32(p + 8))});
          pos = 12;
        }
        if (flags & 0x04) pos += 4;
        const uint64_t record = 4 * uint64_t(__builtin_popcount(flags & 0xF00));
        if (count > kMp4MaxEntries || pos > n || (n - pos) < record * count) return kMoofMalformed;
        for (uint64_t i = 0; i < count; ++i, pos += record) {
          uint64_t at = pos;
          uint32_t duration = default_duration, size = default_size;
          if (flags & 0x100) duration = be32(p + at), at += 4;
          if (flags & 0x200) size = be32(p + at);
          if (size == 0) return kMoofMalformed;
          if (stored >= capacity) return kMoofTableFull;
          table[stored++] = {offset, size, duration};
          offset += size;
        }
      }
    }
  }
  return stored;
}

uint32_t aac_frequency(uint32_t index) {
  static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
  return index < 13 ? kRates[index] : 0;
}

bool parse_audio_specific_config(const uint8_t* data, uint64_t len, AudioSpecificConfig* out) {
  const uint64_t bytes = std::min<uint64_t>(len, 8);
  const uint64_t bits = 8 * bytes;
  if (bits < 16) return false;
  uint64_t v = 0;
  for (uint64_t i = 0; i < bytes; ++i) v = v << 8 | data[i];
  v <<= 64 - bits;  // left-justified
  uint64_t used = 0;
  auto take = [&](uint32_t n) {
    const uint32_t r = static_cast<uint32_t>((v << used) >> (64 - n));
    used += n;
    return r;
  };
  uint32_t object_type = take(5);
  if (object_type == 31) {
    if (used + 6 > bits) return false;
    object_type = 32 + take(6);
  }
  if (used + 4 > bits) return false;
  const uint32_t index = take(4);
  uint32_t frequency;
  if (index == 15) {
    if (used + 24 > bits) return false;
    frequency = take(24);
  } else if (index >= 13) {
    return false;
  } else {
    frequency = aac_frequency(index);
  }
  if (used + 4 > bits) return false;
  *out = {object_type, frequency, take(4)};
  return true;
}

uint64_t mp4_sample_duration(const Mp4Track& track, uint64_t i) {
  if (track.stts_count == 0) return 0;
  for (uint32_t e = 0; e < track.stts_count; ++e) {
    if (i < track.stts[e].count) return track.stts[e].delta;
    i -= track.stts[e].count;
  }
  return track.stts[track.stts_count - 1].delta;
}

uint64_t mp4_sample_time(const Mp4Track& track, uint64_t i) {
  uint64_t t = 0;
  for (uint32_t e = 0; e < track.stts_count && i > 0; ++e) {
    const uint64_t n = std::min<uint64_t>(i, track.stts[e].count);
    t += n * track.stts[e].delta;
    i -= n;
  }
  if (i > 0 && track.stts_count > 0) t += i * track.stts[track.stts_count - 1].delta;
  return t;
}
