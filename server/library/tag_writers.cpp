// Tag writers (see tag_writers.h).
#include "server/library/tag_writers.h"

#include <algorithm>
#include <cstring>

#include "platform/file_write.h"
#include "platform/fs.h"
#include "server/library/bytes.h"

namespace library {

namespace {

constexpr std::string_view kDefaultVendor = "Orvel Dravik Media Server";
constexpr uint32_t kPaddingLength = 8192;
// One MiB: bounds the buffer of the audio copy and keeps each write's count well within 32 bits.
constexpr size_t kCopyPiece = 1u << 20;

void append(ByteString& out, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}
void append(ByteString& out, std::string_view text) { append(out, text.data(), text.size()); }
void append(ByteString& out, const ByteString& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Writes four bytes of seven bits each, highest first, with the top bit clear: 300 = 2 * 128 + 44
// becomes 00 00 02 2C. Bits above the 28th are dropped, so the caller has to keep v within
// kId3BodyLimit.
void append_syncsafe(ByteString& out, uint32_t v) {
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back(static_cast<uint8_t>((v >> shift) & 0x7F));
}

// Writes the low 24 bits, highest byte first: 8192 becomes 00 20 00. A larger value would lose its
// top byte silently, hence the kFlacBlockLimit check before a comment's size gets here.
void append_be24(ByteString& out, uint32_t v) {
  for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Closes the handle on every path out.
struct Handle {
  platform::FileHandle fd = platform::kInvalidFile;
  ~Handle() { platform::file_close(fd); }
  // Resets fd so that the destructor does not close the same handle a second time.
  void close() {
    platform::file_close(fd);
    fd = platform::kInvalidFile;
  }
};

bool fail(std::string* error, const char* text) {
  *error = text;
  return false;
}

}  // namespace

TagRecord tag_record_of(const Tags& t) {
  // The values are matched to TagRecord's fields by position. Several neighbours have the same
  // type, so a changed field order there would still compile and put texts under the wrong tags.
  return {t.title, t.album, t.date, t.artists, t.albumArtists, t.genres, t.composers, t.track, t.disc};
}

ByteString u32_be_bytes(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

ByteString u32_le_bytes(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

bool write_at_offset(platform::FileHandle file, uint64_t offset, const uint8_t* data, uint32_t count) {
  return platform::file_write_at(file, offset, data, count, nullptr);
}

void id3v2_text_frame(ByteString& body, const char* id, const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& v : values) {
    if (v.empty()) continue;
    // The separator goes in only once there is text before it, so {"A", "", "B"} gives A, 0x00, B
    // with no doubled or trailing zero.
    if (!text.empty()) text.push_back('\0');
    text += v;
  }
  if (text.empty()) return;
  append(body, id, 4);
  // A text beyond 28 bits makes the whole tag too large; build_id3v2_tag refuses it.
  append_syncsafe(body, static_cast<uint32_t>(std::min<uint64_t>(text.size() + 1, kId3BodyLimit)));
  // Two zero flag bytes end the frame header. The encoding byte 3 already belongs to the content
  // and is the +1 in the size: the text "AC" gives a frame size of 3.
  body.push_back(0);
  body.push_back(0);
  body.push_back(3);
  append(body, text);
}

ByteString build_id3v2_tag(const TagRecord& t) {
  ByteString body;
  id3v2_text_frame(body, "TIT2", {t.title});
  id3v2_text_frame(body, "TALB", {t.album});
  id3v2_text_frame(body, "TPE1", t.artists);
  id3v2_text_frame(body, "TPE2", t.albumArtists);
  if (t.track != 0) id3v2_text_frame(body, "TRCK", {std::to_string(t.track)});
  if (t.disc != 0) id3v2_text_frame(body, "TPOS", {std::to_string(t.disc)});
  id3v2_text_frame(body, "TDRC", {t.date});
  id3v2_text_frame(body, "TCON", t.genres);
  id3v2_text_frame(body, "TCOM", t.composers);
  // A frame whose size was clamped is itself longer than the limit, so this check also keeps a
  // clamped, untrue size from ever being returned.
  if (body.size() > kId3BodyLimit) return {};
  ByteString tag = {'I', 'D', '3', 4, 0, 0};
  append_syncsafe(tag, static_cast<uint32_t>(body.size()));
  append(tag, body);
  return tag;
}

void add_vorbis_field(std::vector<std::string>& comments, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  std::string c(name);
  c.push_back('=');
  c.append(value);
  comments.push_back(std::move(c));
}

// Reads the old block as vendor length, vendor, comment count, then length and text of each
// comment. The vendor is a view into old, not a copy, so old has to stay unchanged until the
// output is built.
ByteString build_vorbis_comment(const TagRecord& t, const ByteString& old) {
  std::string_view vendor = kDefaultVendor;
  std::vector<std::string> comments;
  const size_t size = old.size();
  if (size >= 8) {
    // Held in 64 bits so that 4 + n and 8 + n cannot wrap for a huge length in a damaged block.
    // The vendor needs only 4 + n bytes; the count after it needs four more, so the vendor can be
    // kept even when the count is cut off.
    const uint64_t n = le32(old.data());
    if (4 + n <= size) vendor = std::string_view(reinterpret_cast<const char*>(old.data()) + 4, n);
    if (8 + n <= size) {
      const uint32_t count = le32(old.data() + 4 + n);
      size_t at = 8 + n;
      for (uint32_t i = 0; i < count; ++i) {
        // The subtraction cannot underflow: at starts no greater than size and moves only past
        // comments that were found to fit. The first one that does not fit ends the loop, whatever
        // count says, and those before it are kept.
        if (size - at < 4) break;
        const uint64_t len = le32(old.data() + at);
        if (len > size - at - 4) break;
        comments.emplace_back(reinterpret_cast<const char*>(old.data()) + at + 4, len);
        at += 4 + len;
      }
    }
  }
  // New fields go after the old ones without replacing any of the same name: an old "ARTIST=X" and
  // a new artist Y leave both entries in the block.
  add_vorbis_field(comments, "TITLE", t.title);
  add_vorbis_field(comments, "ALBUM", t.album);
  for (const std::string& a : t.artists) add_vorbis_field(comments, "ARTIST", a);
  for (const std::string& a : t.albumArtists) add_vorbis_field(comments, "ALBUMARTIST", a);
  if (t.track != 0) add_vorbis_field(comments, "TRACKNUMBER", std::to_string(t.track));
  if (t.disc != 0) add_vorbis_field(comments, "DISCNUMBER", std::to_string(t.disc));
  add_vorbis_field(comments, "DATE", t.date);
  for (const std::string& g : t.genres) add_vorbis_field(comments, "GENRE", g);
  for (const std::string& c : t.composers) add_vorbis_field(comments, "COMPOSER", c);

  ByteString out;
  append(out, u32_le_bytes(static_cast<uint32_t>(vendor.size())));
  append(out, vendor);
  // Counts the comments really collected, which may be fewer than the old block declared plus the
  // new fields.
  append(out, u32_le_bytes(static_cast<uint32_t>(comments.size())));
  for (const std::string& c : comments) {
    // A comment past 32 bits cannot be told; its block would be far past the 24-bit limit.
    append(out, u32_le_bytes(static_cast<uint32_t>(std::min<uint64_t>(c.size(), kFormSizeLimit))));
    append(out, c);
  }
  return out;
}

bool write_riff_id3_copy(const std::string& source, const std::string& destination, bool form,
                         const ByteString& tag, std::string* error) {
  Handle in;
  in.fd = platform::file_open_read(source, false, nullptr);
  if (in.fd == platform::kInvalidFile) return fail(error, "can't open");
  uint64_t length = 0;
  uint8_t head[12];
  if (!platform::file_size(in.fd, &length, nullptr) || length <= 11 ||
      !platform::file_read_exact_at(in.fd, 0, head, sizeof head)) {
    return fail(error, "too short");
  }
  if (!is_id(head, form ? "FORM" : "RIFF")) return fail(error, "not a plain RIFF/FORM file");
  const uint32_t declared = form ? be32(head + 4) : le32(head + 4);
  // The declared size leaves out the eight bytes of form id and size, so a 1000-byte file has to
  // declare 992. Data after the form or a cut-off file is refused here, because the new chunk is
  // placed at the end of the file.
  if (uint64_t{declared} + 8 != length) return fail(error, "the file's size doesn't match its header");
  // Walks the chunk headers only, starting after the 12-byte form header. The unsigned length - at
  // holds because at is at most length here: the check above ensures it at the start, the break
  // below afterwards.
  for (uint64_t at = 12; length - at >= 8;) {
    uint8_t chunk[8];
    if (!platform::file_read_exact_at(in.fd, at, chunk, sizeof chunk)) return fail(error, "read failed");
    if (is_id(chunk, "id3 ") || is_id(chunk, "ID3 ")) return fail(error, "already has an ID3 chunk");
    const uint64_t size = form ? be32(chunk + 4) : le32(chunk + 4);
    // Chunk data is padded to an even length and the pad byte is not in the size: a size of 5
    // moves on by 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
    if (at > length) break;
  }
  in.close();

  ByteString appendix;
  // A chunk has to start at an even offset, so a file of odd length first gets a pad byte.
  if (length & 1) appendix.push_back(0);
  append(appendix, form ? "ID3 " : "id3 ");
  append(appendix, form ? u32_be_bytes(static_cast<uint32_t>(tag.size()))
                        : u32_le_bytes(static_cast<uint32_t>(tag.size())));
  append(appendix, tag);
  if (tag.size() & 1) appendix.push_back(0);
  // Counts all of the appendix, pads included, less the eight bytes outside the form size. A
  // 1000-byte file and a 101-byte tag give an appendix of 4 + 4 + 101 + 1 = 110 bytes, a form size
  // of 1102 and a file of 1110 bytes.
  const uint64_t new_size = length + appendix.size() - 8;
  // Checked before the destination is made, so sizes cut to 32 bits in the appendix never reach a
  // file.
  if (tag.size() > kFormSizeLimit || new_size > kFormSizeLimit)
    return fail(error, "the tagged file would be too large for its 32-bit RIFF/FORM size");

  uint32_t code = 0;
  if (!platform::copy_file(source, destination, &code)) {
    *error = "can't copy (error " + std::to_string(code) + ")";
    return false;
  }
  Handle out;
  out.fd = platform::file_open_read_write(destination, nullptr);
  if (out.fd == platform::kInvalidFile) return fail(error, "can't open the copy");
  const ByteString size_bytes =
      form ? u32_be_bytes(static_cast<uint32_t>(new_size)) : u32_le_bytes(static_cast<uint32_t>(new_size));
  // The chunk is written first at the old end of the file, then the form size at offset 4 is
  // raised to include it. Success is reported only after the flush, since the caller may then
  // replace the original.
  if (!write_at_offset(out.fd, length, appendix.data(), static_cast<uint32_t>(appendix.size())) ||
      !write_at_offset(out.fd, 4, size_bytes.data(), 4) || !platform::file_flush(out.fd, nullptr)) {
    return fail(error, "write failed");
  }
  return true;
}

bool write_flac_tags(const std::string& source, const std::string& destination, const TagRecord& tags,
                     std::string* error) {
  Handle in;
  in.fd = platform::file_open_read(source, false, nullptr);
  if (in.fd == platform::kInvalidFile) return fail(error, "can't open");
  uint8_t magic[4];
  if (!platform::file_read_exact_at(in.fd, 0, magic, 4) || !is_id(magic, "fLaC"))
    return fail(error, "no fLaC header");
  uint64_t length = 0;
  if (!platform::file_size(in.fd, &length, nullptr)) return fail(error, "metadata not readable");

  ByteString meta = {'f', 'L', 'a', 'C'};
  ByteString old_comment;
  uint64_t at = 4;
  for (;;) {
    uint8_t head[4];
    if (!platform::file_read_exact_at(in.fd, at, head, 4)) return fail(error, "metadata not readable");
    const bool last = (head[0] & 0x80) != 0;
    const uint8_t type = head[0] & 0x7F;
    const uint32_t size = be24(head + 1);
    const uint64_t end = at + 4 + size;
    // Checked before the block's buffer is allocated, so a damaged length cannot ask for more
    // memory than the file has bytes.
    if (end > length) return fail(error, "metadata damaged");
    // Type 1 is PADDING: it is skipped without being read, as one new padding block is written at
    // the end.
    if (type != 1) {
      ByteString data(size);
      if (size > 0 && !platform::file_read_exact_at(in.fd, at + 4, data.data(), size))
        return fail(error, "metadata not readable");
      if (type == 4) {
        // Kept aside for build_vorbis_comment instead of being copied. If a file has several such
        // blocks, the last one read is used.
        old_comment = std::move(data);
      } else {
        // Writes the type without its "last block" bit, because the comment and the padding still
        // follow. Blocks keep their source order, so a leading STREAMINFO block stays first, as
        // FLAC requires.
        meta.push_back(type);
        append(meta, head + 1, 3);
        append(meta, data);
      }
    }
    at = end;
    if (last) break;
  }
  const uint64_t audio_start = at;

  const ByteString comment = build_vorbis_comment(tags, old_comment);
  if (comment.size() > kFlacBlockLimit) return fail(error, "the tags are too large for a FLAC comment block");
  meta.push_back(4);
  append_be24(meta, static_cast<uint32_t>(comment.size()));
  append(meta, comment);
  // 0x80 marks the last metadata block and 1 is PADDING. No other block written here carries the
  // mark, so a decoder finds the audio directly after this one.
  meta.push_back(0x81);
  append_be24(meta, kPaddingLength);
  meta.resize(meta.size() + kPaddingLength, 0);

  // Created only now, so a source with unreadable metadata or tags that are too large is refused
  // without touching the destination.
  Handle out;
  out.fd = platform::file_create_write(destination, nullptr);
  if (out.fd == platform::kInvalidFile) return fail(error, "can't create the copy");
  // Written in pieces: the metadata of a file with large pictures passes 32 bits only in
  // theory, but a count of that width is what one write takes.
  for (size_t done = 0; done < meta.size();) {
    const uint32_t n = static_cast<uint32_t>(std::min(meta.size() - done, kCopyPiece));
    if (!write_at_offset(out.fd, done, meta.data() + done, n)) return fail(error, "write failed");
    done += n;
  }
  // Sized to the smaller of one piece and the audio. Without audio bytes it is empty and the loop
  // below does not run.
  ByteString buffer(static_cast<size_t>(std::min<uint64_t>(kCopyPiece, length - audio_start)));
  for (uint64_t done = 0; done < length - audio_start;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kCopyPiece, length - audio_start - done));
    // Reading and writing use different bases because the metadata changed its length: with audio
    // at 5000 in the source and 13000 bytes of new metadata, each piece moves up by 8000 bytes.
    if (!platform::file_read_exact_at(in.fd, audio_start + done, buffer.data(), n) ||
        !write_at_offset(out.fd, meta.size() + done, buffer.data(), n)) {
      return fail(error, "copy failed");
    }
    done += n;
  }
  if (!platform::file_flush(out.fd, nullptr)) return fail(error, "write failed");
  return true;
}

}  // namespace library
