// ID3v2 and ID3v1 readers (see id3.h).
#include "server/library/id3.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/settings_file.h"
#include "common/text_unicode.h"
#include "server/library/bytes.h"
#include "server/library/tags.h"

namespace library {

namespace {

// Turns ID3 bytes into Tags. read_id3v2_tag checks the header, steps over an extended header and
// walks the frames, passing text bodies to apply_id3_text_frame and the place and length of image
// data to record_picture. ID3v2.2 ids are first mapped to their later names, so one set of field
// rules serves all versions. Single fields keep the first value they get, so the order in which
// tags are read decides which one wins. No state is kept between calls.
constexpr uint64_t kMaxUnsyncTag = 16u << 20;
// A longer text body is cut to this length and still used, not refused.
constexpr uint64_t kMaxTextBody = 65536;
// Enough for what precedes the image data. If the description does not end within these bytes,
// picture_data_start gives npos and the picture is passed over.
constexpr uint64_t kMaxPictureHead = 1024;
constexpr int kMaxFrames = 4096;

// ID3v2.2 three-letter ids and their ID3v2.3 names; others are not read.
const char* const kV22Ids[][2] = {
    {"TT2", "TIT2"}, {"TP1", "TPE1"}, {"TAL", "TALB"}, {"TP2", "TPE2"}, {"TCO", "TCON"},
    {"TCM", "TCOM"}, {"TYE", "TYER"}, {"TRK", "TRCK"}, {"TPA", "TPOS"}, {"TXX", "TXXX"},
    {"PIC", "APIC"},
};

const char* v23_id_of(const uint8_t* id) {
  for (const auto& row : kV22Ids)
    if (std::memcmp(id, row[0], 3) == 0) return row[1];
  return nullptr;
}

// The id must not be empty, since its first character is read; the frame loop skips empty ids
// before it gets here.
bool is_text_frame(std::string_view id) {
  return id[0] == 'T' || id == "MVNM" || id == "MVIN" || id == "IPLS";
}

// Adds role ": " name pairs to involvedPeople (and, for musicians, the role to instruments).
void add_pairs(Tags& tags, const std::vector<std::string>& values, bool musicians) {
  if (values.size() < 2) return;
  // Values alternate between role and name. A last role without a name is dropped: "producer",
  // "A", "mix" gives only "producer: A".
  for (size_t i = 0; i + 1 < values.size(); i += 2) {
    add_unique_value(tags.involvedPeople, values[i] + ": " + values[i + 1]);
    if (musicians) add_unique_value(tags.instruments, values[i]);
  }
}

// Where the image data of an APIC/PIC frame begins within its first bytes, or npos.
size_t picture_data_start(const std::string& head, int version, bool* isFront) {
  const size_t n = head.size();
  if (n < 4) return std::string::npos;
  const uint8_t encoding = static_cast<uint8_t>(head[0]);
  size_t typePos;
  if (version == 2) {
    typePos = 4;
  } else {
    const size_t nul = head.find('\0', 1);
    // Without a closing NUL this is n, which the next check turns into npos.
    typePos = nul == std::string::npos ? n : nul + 1;
  }
  if (typePos >= n) return std::string::npos;
  *isFront = static_cast<uint8_t>(head[typePos]) == 3;
  // For a 2.3 frame with encoding 0, "image/png" and an empty description, the NUL is at 10, the
  // type at 11, the description's NUL at 12 and the data at 13.
  size_t p = typePos + 1;
  // UTF-16 descriptions end with two zero bytes on a unit boundary. Stepping by two keeps zero
  // halves of neighbouring units from being taken for the end.
  if (encoding == 1 || encoding == 2) {
    while (p + 2 <= n && !(head[p] == 0 && head[p + 1] == 0)) p += 2;
    p += 2;
  } else {
    while (p < n && head[p] != 0) ++p;
    p += 1;
  }
  return p > n ? std::string::npos : p;
}

}  // namespace

uint64_t id3v2_tag_size(platform::FileHandle file, uint64_t offset) {
  uint8_t h[10];
  if (!platform::file_read_exact_at(file, offset, h, 10) || std::memcmp(h, "ID3", 3) != 0 ||
      (h[6] | h[7] | h[8] | h[9]) & 0x80)
    return 0;
  // Each size byte carries seven bits: 00 00 02 01 is 2 * 128 + 1 = 257, so the tag takes 267
  // bytes, or 277 with a footer.
  return 10 + uint64_t{syncsafe32(h + 6)} + ((h[5] & 0x10) ? 10 : 0);
}

void remove_unsynchronisation(std::string& b) {
  size_t out = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    // b[i - 1] is still the original byte, as out never passes i. FF 00 00 therefore becomes FF
    // 00: the second zero follows a zero, not FF.
    if (b[i] == '\0' && i > 0 && static_cast<uint8_t>(b[i - 1]) == 0xFF) continue;
    b[out++] = b[i];
  }
  b.resize(out);
}

std::string decode_utf16(std::string_view bytes, bool big) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // An odd byte at the end is ignored.
  for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
    const uint8_t a = static_cast<uint8_t>(bytes[i]), b = static_cast<uint8_t>(bytes[i + 1]);
    const char16_t u = big ? static_cast<char16_t>(a << 8 | b) : static_cast<char16_t>(b << 8 | a);
    if (u == 0xFEFF) continue;
    if (u == 0xFFFE) {
      // The bytes FE FF read as little-endian give FFFE, so the units after them are read as
      // big-endian. A mark in front of a later value works the same way.
      big = !big;
      continue;
    }
    units.push_back(u);
  }
  return wide_to_utf8(units);
}

std::vector<std::string> split_values(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal the size, which yields an empty piece that is dropped; end + 1 then exceeds
  // the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    std::string v = trim(text.substr(start, end - start));
    if (!v.empty()) out.push_back(std::move(v));
    start = end + 1;
  }
  return out;
}

void apply_id3_text_frame(Tags& tags, std::string_view id, std::string_view body) {
  if (body.empty()) return;
  const uint8_t encoding = static_cast<uint8_t>(body[0]);
  const std::string_view raw = body.substr(1);
  std::string text;
  if (encoding == 0)
    text = latin1_to_utf8(raw);
  else if (encoding == 1 || encoding == 2)
    text = decode_utf16(raw, encoding == 2);
  else
    text = std::string(raw);  // UTF-8; invalid sequences are mended when stored
  const std::vector<std::string> values = split_values(text);
  if (values.empty()) return;
  const std::string& first = values[0];
  const auto add_all = [&](std::vector<std::string>& list) {
    for (const std::string& v : values) add_unique_value(list, v);
  };
  if (id == "TXXX") {
    // The first value is the key and the second its content; further ones are ignored.
    // split_values drops empty pieces, so a frame with an empty description and one value has no
    // key and stores nothing.
    if (values.size() >= 2) set_tag_by_key(tags, values[0], values[1]);
  } else if (id == "TIT2") {
    set_if_empty(tags.title, first);
  } else if (id == "TALB") {
    set_if_empty(tags.album, first);
  } else if (id == "TPE1") {
    add_all(tags.artists);
  } else if (id == "TPE2") {
    add_all(tags.albumArtists);
  } else if (id == "TCOM") {
    add_all(tags.composers);
  } else if (id == "TCON") {
    for (const std::string& v : values) add_unique_value(tags.genres, resolve_id3_genre(v));
  } else if (id == "TDRC" || id == "TYER" || id == "TDOR" || id == "TORY") {
    // Four frames share the one date field, and whichever stands first in the tag wins.
    set_if_empty(tags.date, first);
  } else if (id == "TRCK") {
    if (tags.track == 0) tags.track = parse_leading_number(first);
  } else if (id == "TPOS") {
    if (tags.disc == 0) tags.disc = parse_leading_number(first);
  } else if (id == "TPE3") {
    add_all(tags.conductors);
  } else if (id == "TPUB") {
    set_if_empty(tags.publisher, first);
  } else if (id == "TSST") {
    set_if_empty(tags.discSubtitle, first);
  } else if (id == "MVNM") {
    set_if_empty(tags.movementName, first);
  } else if (id == "MVIN") {
    set_if_empty(tags.movement, first);
  } else if (id == "TIPL" || id == "IPLS") {
    add_pairs(tags, values, false);
  } else if (id == "TMCL") {
    add_pairs(tags, values, true);
  }
}

void read_id3v2_tag(platform::FileHandle file, uint64_t tagOffset, uint64_t fileSize, Tags& tags) {
  uint8_t h[10];
  if (tagOffset >= fileSize || !platform::file_read_exact_at(file, tagOffset, h, 10)) return;
  const int version = h[3];
  const uint8_t flags = h[5];
  // Bit 0x40 means compression in version 2, so such a tag is given up; in versions 3 and 4 it
  // announces the extended header handled below.
  if (std::memcmp(h, "ID3", 3) != 0 || version < 2 || version > 4 ||
      (h[6] | h[7] | h[8] | h[9]) & 0x80 || (version == 2 && (flags & 0x40)))
    return;
  uint64_t T = std::min<uint64_t>(10 + uint64_t{syncsafe32(h + 6)}, fileSize - tagOffset);

  // A whole-tag-unsynchronised 2.2/2.3 tag is read whole and its frames taken from memory.
  const bool wholeUnsync = (flags & 0x80) && version < 4;
  std::string tag;
  if (wholeUnsync) {
    if (T > kMaxUnsyncTag) return;
    tag.resize(T);
    if (!platform::file_read_exact_at(file, tagOffset, tag.data(), T)) return;
    // The ten header bytes are kept apart and put back, so positions still count from the tag's
    // start. T then becomes the shortened length, which the frame checks and read_at rely on.
    std::string frames = tag.substr(10);
    remove_unsynchronisation(frames);
    tag.resize(10);
    tag += frames;
    T = tag.size();
  }
  const auto read_at = [&](uint64_t pos, void* out, uint64_t n) {
    if (wholeUnsync) {
      // Compared by subtraction so that a large n cannot make the sum wrap.
      if (pos > T || n > T - pos) return false;
      std::memcpy(out, tag.data() + pos, n);
      return true;
    }
    return platform::file_read_exact_at(file, tagOffset + pos, out, n);
  };

  uint64_t pos = 10;
  if ((flags & 0x40) && version >= 3) {
    uint8_t s[4];
    if (!read_at(10, s, 4)) return;
    // The 2.3 size leaves out its own four bytes and the 2.4 size includes them: a size of 6 gives
    // position 20 in 2.3 and 16 in 2.4.
    pos = 10 + (version == 3 ? uint64_t{be32(s)} + 4 : uint64_t{syncsafe32(s)});
  }
  const uint64_t hl = version == 2 ? 6 : 10;
  bool haveFront = false;
  for (int frame = 0; frame < kMaxFrames && pos + hl <= T; ++frame) {
    uint8_t fh[10];
    // A zero in place of an id is padding, so no frames follow.
    if (!read_at(pos, fh, hl) || fh[0] == 0) break;
    char idText[5] = {};
    uint64_t size;
    uint8_t fflags = 0;
    if (version == 2) {
      const char* mapped = v23_id_of(fh);
      // An unmapped id becomes an empty one, so the frame is skipped while its size still leads to
      // the next frame.
      std::memcpy(idText, mapped ? mapped : "\0\0\0\0", 4);
      size = be24(fh + 3);
    } else {
      std::memcpy(idText, fh, 4);
      size = version == 3 ? be32(fh + 4) : syncsafe32(fh + 4);
      fflags = fh[9];
    }
    const uint64_t next = pos + hl + size;
    if (next > T) break;
    const std::string_view id(idText, std::strlen(idText));
    uint64_t start = pos + hl;
    // Signed, because the extra header bytes taken off below can bring a tiny frame under zero;
    // the len <= 0 test then drops it.
    int64_t len = static_cast<int64_t>(size);
    bool frameUnsync = false;
    bool skip = id.empty();
    if (version == 3) {
      // Compressed or encrypted frames are skipped; a grouping byte in front of the body is
      // stepped over.
      if (fflags & 0xC0) skip = true;
      if (fflags & 0x20) start += 1, len -= 1;
    } else if (version == 4) {
      if (fflags & 0x0C) skip = true;
      if (fflags & 0x40) start += 1, len -= 1;
      // The four-byte data length comes after the grouping byte, so both are taken off when both
      // flags are set.
      if (fflags & 0x01) start += 4, len -= 4;
      frameUnsync = (flags & 0x80) || (fflags & 0x02);
    }
    // Moved on before any continue, so a skipped or unreadable frame cannot hold up the loop.
    pos = next;
    if (skip || len <= 0) continue;
    const uint64_t length = static_cast<uint64_t>(len);
    if (is_text_frame(id)) {
      std::string body(std::min(length, kMaxTextBody), '\0');
      if (!read_at(start, body.data(), body.size())) continue;
      if (frameUnsync) remove_unsynchronisation(body);
      apply_id3_text_frame(tags, id, body);
    } else if (id == "APIC" && !wholeUnsync && !frameUnsync) {
      // Only pictures stored without unsynchronisation get here, because the recorded range must
      // hold the image bytes exactly as they lie in the file.
      std::string head(std::min(length, kMaxPictureHead), '\0');
      if (!read_at(start, head.data(), head.size())) continue;
      bool isFront = false;
      const size_t p = picture_data_start(head, version, &isFront);
      if (p == std::string::npos || p >= length) continue;
      record_picture(file, tags, haveFront, isFront, tagOffset + start + p, length - p);
    }
  }
}

void read_id3v1_tag(platform::FileHandle file, uint64_t fileSize, Tags& tags) {
  uint8_t t[128];
  if (fileSize < 128 || !platform::file_read_exact_at(file, fileSize - 128, t, 128) ||
      std::memcmp(t, "TAG", 3) != 0)
    return;
  const auto text = [&](size_t from, size_t n) {
    const char* p = reinterpret_cast<const char*>(t + from);
    // A full field has no closing NUL, so the length is bounded by the field's width.
    return trim(latin1_to_utf8(std::string_view(p, strnlen(p, n))));
  };
  Tags v1;
  set_if_empty(v1.title, text(3, 30));
  add_unique_value(v1.artists, text(33, 30));
  set_if_empty(v1.album, text(63, 30));
  set_if_empty(v1.date, text(93, 4));
  // A zero byte followed by a non-zero one at the end of the comment field marks a track number.
  if (t[125] == 0 && t[126] != 0) v1.track = t[126];
  if (const char* genre = id3v1_genre(t[127])) v1.genres.push_back(genre);
  fill_missing_tags(tags, v1);
}

}  // namespace library
