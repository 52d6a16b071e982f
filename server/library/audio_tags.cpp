// Tag reading by container (see audio_tags.h).
#include "server/library/audio_tags.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "common/text_unicode.h"
#include "server/library/bytes.h"
#include "server/library/id3.h"
#include "server/library/tags.h"

namespace library {

namespace {

// These caps end a walk even when a file holds countless tiny chunks or boxes, since each step
// costs at least one read.
constexpr int kMaxChunks = 1024;
constexpr int kMaxFlacBlocks = 1024;
constexpr int kMaxBoxes = 4096;
constexpr int kMaxItems = 4096;
// A tag body over 4,194,304 bytes is stepped over whole, while an MP4 value over its limit below
// is cut to its first 65,536 bytes.
constexpr uint64_t kMaxTagBody = 4u << 20;
constexpr uint64_t kMaxMp4Value = 65536;

// The ID3 tags of every chunk with one of the two ids; chunks have a 4-byte id and a
// u32 BE (AIFF) or u64 BE (DSDIFF) size.
void read_id3_chunks(platform::FileHandle file, uint64_t fileSize, uint64_t first, bool wide,
                     const char* id, const char* id2, Tags& tags) {
  const uint64_t header = wide ? 12 : 8;
  uint64_t offset = first;
  for (int n = 0; n < kMaxChunks && offset + header <= fileSize; ++n) {
    uint8_t h[12];
    if (!platform::file_read_exact_at(file, offset, h, header)) break;
    const uint64_t size = wide ? be64(h + 4) : be32(h + 4);
    // The tag is read before the size check below, so a tag chunk with an overlong size can still
    // give its tags.
    if (is_id(h, id) || (id2 && is_id(h, id2))) read_id3v2_tag(file, offset + header, fileSize, tags);
    // Ends the walk before the addition below could wrap on a huge 64-bit size.
    if (size > fileSize) break;
    // An odd size is followed by a pad byte that it does not count: size 5 at offset 12 with an
    // 8-byte header moves on to 12 + 8 + 5 + 1 = 26.
    offset += header + size + (size & 1);
  }
}

// A DSF file gives the position of its ID3 tag in the last 8 bytes of its 28-byte first chunk, so
// no walk is needed. Zero means no tag.
void read_dsf_tags(platform::FileHandle file, uint64_t fileSize, Tags& tags) {
  uint8_t h[28];
  if (!platform::file_read_exact_at(file, 0, h, 28) || !is_id(h, "DSD ")) return;
  const uint64_t metadata = le64(h + 20);
  if (metadata != 0 && metadata <= fileSize && fileSize - metadata >= 10)
    read_id3v2_tag(file, metadata, fileSize, tags);
}

// Maps an INFO id to the key that set_tag_by_key takes, or null for an id to be skipped.
const char* riff_info_key(const uint8_t* id) {
  static const char* const kIds[][2] = {
      {"INAM", "TITLE"}, {"IART", "ARTIST"},      {"IPRD", "ALBUM"},       {"IGNR", "GENRE"},
      {"ICRD", "DATE"},  {"ITRK", "TRACKNUMBER"}, {"IPRT", "TRACKNUMBER"}, {"IMUS", "COMPOSER"},
  };
  for (const auto& row : kIds)
    if (is_id(id, row[0])) return row[1];
  return nullptr;
}

// Reads up to `limit` bytes at offset; empty when the read fails.
std::string read_text(platform::FileHandle file, uint64_t offset, uint64_t length, uint64_t limit) {
  std::string text(std::min(length, limit), '\0');
  if (!platform::file_read_exact_at(file, offset, text.data(), text.size())) return {};
  return text;
}

// Steps through the block by its length words: picture type, MIME type, description, 16 bytes of
// dimensions and colours, data length. The image itself is not loaded here; its position and
// length go to record_picture. Type 3 is the front cover.
void read_flac_picture(platform::FileHandle file, uint64_t body, uint64_t length, bool& haveFront,
                       Tags& tags) {
  // The fixed fields alone take 8 + 4 + 16 + 4 = 32 bytes.
  if (length < 32) return;
  const uint64_t end = body + length;
  uint8_t b[8];
  if (!platform::file_read_exact_at(file, body, b, 8)) return;
  const uint32_t type = be32(b);
  // With a 10-byte MIME type the description length lies at body + 18, and with an empty
  // description the data length lies at body + 18 + 4 + 16 = body + 38. The sums are 64-bit, so
  // 32-bit lengths cannot wrap them.
  const uint64_t descAt = body + 8 + be32(b + 4);
  if (descAt + 4 > end || !platform::file_read_exact_at(file, descAt, b, 4)) return;
  const uint64_t lengthAt = descAt + 4 + be32(b) + 16;
  if (lengthAt + 4 > end || !platform::file_read_exact_at(file, lengthAt, b, 4)) return;
  const uint64_t dataLength = be32(b);
  if (lengthAt + 4 + dataLength > end) return;
  record_picture(file, tags, haveFront, type == 3, lengthAt + 4, dataLength);
}

// The value bytes of an MP4 item's first "data" box: after its type indicator and locale.
std::optional<BoxRange> item_value(platform::FileHandle file, uint64_t begin, uint64_t end) {
  const auto data = find_box_in_file(file, begin, end, "data");
  if (!data || data->end - data->payload <= 7) return std::nullopt;
  return BoxRange{data->payload + 8, data->end};
}

// Takes one child of ilst, with [begin, end) as its payload. A "----" item names its key in a box
// of its own; the others are known by their type. Unknown types are ignored.
void read_mp4_item(platform::FileHandle file, const uint8_t* type, uint64_t begin, uint64_t end,
                   bool& haveFront, Tags& tags) {
  if (is_id(type, "----")) {
    const auto name = find_box_in_file(file, begin, end, "name");
    const auto data = find_box_in_file(file, begin, end, "data");
    if (!name || !data) return;
    const uint64_t nameLength = name->end - name->payload;
    // The name begins with 4 bytes of version and flags, so 5 is the least that leaves a key. The
    // data box must hold its 8 leading bytes, or the subtraction below would wrap.
    if (nameLength < 5 || nameLength > 255 || data->end - data->payload < 8) return;
    std::string key(nameLength - 4, '\0');
    std::string value(std::min(data->end - data->payload - 8, kMaxMp4Value), '\0');
    if (!platform::file_read_exact_at(file, name->payload + 4, key.data(), key.size()) ||
        !platform::file_read_exact_at(file, data->payload + 8, value.data(), value.size()))
      return;
    set_tag_by_key(tags, key, value);
    return;
  }
  // Each row sets either text or list, which decides how the value is stored. Some literals are
  // split after \xA9 because a hex escape takes in every hex digit that follows, such as the "a"
  // of "alb".
  static const struct {
    const char* type;
    std::string Tags::*text;
    std::vector<std::string> Tags::*list;
  } kTextItems[] = {
      {"\xA9nam", &Tags::title, nullptr},      {"\xA9" "alb", &Tags::album, nullptr},
      {"\xA9" "ART", nullptr, &Tags::artists}, {"aART", nullptr, &Tags::albumArtists},
      {"\xA9gen", nullptr, &Tags::genres},     {"\xA9wrt", nullptr, &Tags::composers},
      {"\xA9" "day", &Tags::date, nullptr},    {"\xA9wrk", &Tags::work, nullptr},
      {"\xA9mvn", &Tags::movementName, nullptr},
  };
  const auto value = item_value(file, begin, end);
  if (!value) return;
  const uint64_t length = value->end - value->payload;
  for (const auto& row : kTextItems) {
    if (!is_id(type, row.type)) continue;
    const std::string text = read_text(file, value->payload, length, kMaxMp4Value);
    if (row.text)
      set_if_empty(tags.*row.text, text);
    else
      add_unique_value(tags.*row.list, text);
    return;
  }
  uint8_t b[4];
  if (is_id(type, "\xA9mvi")) {
    if (length < 2 || !platform::file_read_exact_at(file, value->payload, b, 2)) return;
    if (const uint16_t n = be16(b)) set_if_empty(tags.movement, std::to_string(n));
  } else if (is_id(type, "gnre")) {
    if (length < 2 || !platform::file_read_exact_at(file, value->payload, b, 2)) return;
    const uint16_t n = be16(b);
    // gnre counts from 1 and the ID3v1 genres from 0, so a stored 18 asks for genre 17.
    if (n >= 1 && n <= 80) add_unique_value(tags.genres, id3v1_genre(n - 1u));
  } else if (is_id(type, "trkn") || is_id(type, "disk")) {
    // The number is the second 16-bit word: 00 00 00 07 gives 7.
    if (length < 4 || !platform::file_read_exact_at(file, value->payload, b, 4)) return;
    (is_id(type, "trkn") ? tags.track : tags.disc) = be16(b + 2);
  } else if (is_id(type, "covr")) {
    record_picture(file, tags, haveFront, true, value->payload, length);
  }
}

}  // namespace

void read_audio_tags(platform::FileHandle file, AudioFormat format, uint64_t fileSize, Tags& tags) {
  switch (format) {
    case kFormatWav:
      read_wav_tags(file, fileSize, tags);
      break;
    case kFormatFlac:
      read_flac_tags(file, fileSize, tags);
      break;
    case kFormatAiff:
      read_id3_chunks(file, fileSize, 12, false, "ID3 ", "id3 ", tags);
      break;
    case kFormatDsf:
      read_dsf_tags(file, fileSize, tags);
      break;
    case kFormatDff:
      read_id3_chunks(file, fileSize, 16, true, "ID3 ", nullptr, tags);
      break;
    case kFormatMp3:
      read_id3v2_tag(file, 0, fileSize, tags);
      read_id3v1_tag(file, fileSize, tags);
      break;
    case kFormatMp4:
      read_mp4_tags(file, fileSize, tags);
      break;
    default:
      break;
  }
  // Runs after whichever reader was chosen, so none of them has to strip padding NULs itself.
  remove_trailing_nuls(tags);
}

// One walk sends ID3 tags straight into tags and INFO values into info. Merging info only after
// the walk gives ID3 priority whichever chunk comes first.
void read_wav_tags(platform::FileHandle file, uint64_t fileSize, Tags& tags) {
  uint8_t h[16];
  if (!platform::file_read_exact_at(file, 0, h, 12) || !is_id(h + 8, "WAVE")) return;
  Tags info;
  uint64_t dataSize64 = 0;
  uint64_t offset = 12;
  for (int n = 0; n < kMaxChunks && offset + 8 <= fileSize; ++n) {
    if (!platform::file_read_exact_at(file, offset, h, 8)) break;
    uint64_t size = le32(h + 4);
    if (is_id(h, "ds64")) {
      uint8_t body[16];
      // The second 64-bit field of ds64 is the real data size. It stands in when the data chunk
      // announces 0xFFFFFFFF, which works because ds64 comes earlier in the file.
      if (platform::file_read_exact_at(file, offset + 8, body, 16)) dataSize64 = le64(body + 8);
    } else if (is_id(h, "data") && size == 0xFFFFFFFFu) {
      size = dataSize64;
    } else if (is_id(h, "id3 ") || is_id(h, "ID3 ")) {
      read_id3v2_tag(file, offset + 8, fileSize, tags);
    } else if (is_id(h, "LIST") && size >= 4 && size <= kMaxTagBody && size <= fileSize) {
      std::vector<uint8_t> body(size);
      if (platform::file_read_exact_at(file, offset + 8, body.data(), size) &&
          is_id(body.data(), "INFO"))
        read_riff_info(body.data(), body.size(), info);
    }
    if (size > fileSize) break;
    offset += 8 + size + (size & 1);
  }
  fill_missing_tags(tags, info);
}

// Entries follow the 4-byte INFO id, each with an id, a little-endian size and padding to an even
// length. One that runs past the body ends the list; those before it are kept.
void read_riff_info(const uint8_t* body, size_t length, Tags& tags) {
  if (length < 12) return;
  size_t pos = 4;
  while (pos + 8 <= length) {
    const uint32_t size = le32(body + pos + 4);
    if (size > length - pos - 8) break;
    const char* text = reinterpret_cast<const char*>(body + pos + 8);
    std::string_view value(text, strnlen(text, size));
    // Declared outside the if because value may point into it until set_tag_by_key returns. Bytes
    // that are not valid UTF-8, such as a lone E9, are taken as Latin-1.
    std::string converted;
    if (!value.empty() && !is_valid_utf8(value)) {
      converted = latin1_to_utf8(value);
      value = converted;
    }
    if (const char* key = riff_info_key(body + pos)) set_tag_by_key(tags, key, value);
    pos += 8 + size + (size & 1);
  }
}

// FLAC's own comments go into tags and a leading ID3 tag into id3, which is merged last and so
// only fills gaps. Without the fLaC mark after it, the ID3 tag is the only source.
void read_flac_tags(platform::FileHandle file, uint64_t fileSize, Tags& tags) {
  uint8_t h[10];
  uint64_t start = 0;
  Tags id3;
  if (platform::file_read_exact_at(file, 0, h, 10) && std::memcmp(h, "ID3", 3) == 0 &&
      !((h[6] | h[7] | h[8] | h[9]) & 0x80)) {
    // The ID3 size leaves out the 10-byte header and the 10-byte footer that flag 0x10 announces.
    // Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, so without a footer the FLAC data starts at
    // 267.
    start = 10 + uint64_t{syncsafe32(h + 6)} + ((h[5] & 0x10) ? 10 : 0);
    read_id3v2_tag(file, 0, fileSize, id3);
  }
  if (platform::file_read_exact_at(file, start, h, 4) && is_id(h, "fLaC")) {
    bool haveFront = false;
    uint64_t block = start + 4;
    for (int n = 0; n < kMaxFlacBlocks; ++n) {
      if (!platform::file_read_exact_at(file, block, h, 4)) break;
      // The top bit marks the last metadata block and the other seven give the type: 4 for Vorbis
      // comments, 6 for a picture.
      const bool last = h[0] & 0x80;
      const uint8_t type = h[0] & 0x7F;
      const uint64_t length = be24(h + 1);
      if (type == 4 && length <= kMaxTagBody) {
        std::vector<uint8_t> body(length);
        if (platform::file_read_exact_at(file, block + 4, body.data(), length))
          read_vorbis_comments(body.data(), body.size(), tags);
      } else if (type == 6) {
        read_flac_picture(file, block + 4, length, haveFront, tags);
      }
      block += 4 + length;
      if (last || block >= fileSize) break;
    }
  }
  fill_missing_tags(tags, id3);
}

// With a 5-byte vendor string the count lies at offset 9 and the first comment at 13. A count that
// promises more than the body holds ends at the last whole comment.
void read_vorbis_comments(const uint8_t* body, size_t length, Tags& tags) {
  if (length < 8) return;
  const uint64_t vendor = le32(body);
  if (vendor + 8 > length) return;
  const uint32_t count = le32(body + vendor + 4);
  uint64_t pos = vendor + 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (pos + 4 > length) break;
    const uint64_t n = le32(body + pos);
    pos += 4;
    if (n > length - pos) break;
    const std::string_view comment(reinterpret_cast<const char*>(body + pos), n);
    pos += n;
    // Only the first equals sign splits, so a value may contain more of them. A comment without
    // one is skipped.
    const size_t eq = comment.find('=');
    if (eq != std::string_view::npos)
      set_tag_by_key(tags, comment.substr(0, eq), comment.substr(eq + 1));
  }
}

// Moves from box to box by size without entering them; callers descend by passing the payload
// range of the box they found.
std::optional<BoxRange> find_box_in_file(platform::FileHandle file, uint64_t begin, uint64_t end,
                                         const char* type) {
  uint64_t offset = begin;
  for (int n = 0; n < kMaxBoxes && offset + 8 <= end; ++n) {
    uint8_t h[16];
    if (!platform::file_read_exact_at(file, offset, h, 8)) break;
    uint64_t size = be32(h);
    uint64_t header = 8;
    // Size 1 means that a 64-bit size follows the type, and size 0 that the box runs to the end of
    // the range.
    if (size == 1) {
      if (offset + 16 > end || !platform::file_read_exact_at(file, offset, h, 16)) break;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = end - offset;
    }
    // A size below its own header could stop the walk from advancing, and one past the end would
    // leave the enclosing box.
    if (size < header || size > end - offset) break;
    if (is_id(h + 4, type)) return BoxRange{offset + header, offset + size};
    offset += size;
  }
  return std::nullopt;
}

// Descends through moov, udta, meta and ilst, then hands the children of ilst to read_mp4_item. A
// missing level ends the read with tags unchanged.
void read_mp4_tags(platform::FileHandle file, uint64_t fileSize, Tags& tags) {
  const auto moov = find_box_in_file(file, 0, fileSize, "moov");
  if (!moov) return;
  const auto udta = find_box_in_file(file, moov->payload, moov->end, "udta");
  if (!udta) return;
  const auto meta = find_box_in_file(file, udta->payload, udta->end, "meta");
  if (!meta) return;
  uint64_t from = meta->payload;
  uint8_t h[8];
  // meta may begin with 4 bytes of version and flags or directly with its first child. When hdlr
  // stands where that child's type would be, there is nothing to skip.
  if (platform::file_read_exact_at(file, from, h, 8) && !is_id(h + 4, "hdlr")) from += 4;
  const auto ilst = find_box_in_file(file, from, meta->end, "ilst");
  if (!ilst) return;
  bool haveFront = false;
  uint64_t item = ilst->payload;
  for (int n = 0; n < kMaxItems && item + 8 <= ilst->end; ++n) {
    if (!platform::file_read_exact_at(file, item, h, 8)) break;
    const uint64_t size = be32(h);
    if (size < 8 || size > ilst->end - item) break;
    read_mp4_item(file, h + 4, item + 8, item + size, haveFront, tags);
    item += size;
  }
}

}  // namespace library
