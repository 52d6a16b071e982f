// Library track fixtures (see media_fixtures.h).
#include "common/testing/media_fixtures.h"

#include <cstring>

namespace fixtures {

// --- bytes ---

void append_be(Bytes& b, uint64_t v, int bytes) {
  // The highest byte goes first: 0x1234 in two bytes gives 12 34. Bits above the requested width
  // are dropped without notice, and the width may be at most 8.
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_le(Bytes& b, uint64_t v, int bytes) {
  // Same rules as append_be with the lowest byte first, so 0x1234 gives 34 12.
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_text(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The filler depends on the position, so a shifted or cut picture compares unequal: byte 4 is 28,
// byte 37 is 259 mod 256 = 3. An n below the signature's length does not shorten the signature.
static Bytes image_bytes(const Bytes& signature, size_t n) {
  Bytes b = signature;
  for (size_t i = b.size(); i < n; ++i) b.push_back(static_cast<uint8_t>(i * 7));
  return b;
}

Bytes jpeg_bytes(size_t n) { return image_bytes({0xFF, 0xD8, 0xFF, 0xE0}, n); }
Bytes png_bytes(size_t n) { return image_bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, n); }

// --- ID3 ---

static void append_syncsafe(Bytes& b, uint32_t v) {
  // Each byte holds seven bits with the top bit clear, so a size can't look like an MPEG sync. 257
  // becomes 00 00 02 01. Four bytes carry 28 bits; higher ones are lost.
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>((v >> (7 * i)) & 0x7F));
}

Bytes id3_text(uint8_t encoding, std::string_view text) {
  Bytes b{encoding};
  append_text(b, text);
  return b;
}

Bytes utf16_bytes(std::u16string_view text, bool big_endian, bool bom) {
  Bytes b;
  const auto unit = [&](char16_t u) {
    if (big_endian)
      append_be(b, u, 2);
    else
      append_le(b, u, 2);
  };
  // The mark passes through the same writer as the text, so it comes out as FF FE in little-endian
  // and FE FF in big-endian.
  if (bom) unit(0xFEFF);
  for (char16_t u : text) unit(u);
  return b;
}

Bytes id3_apic(int version, uint8_t picture_type, const Bytes& image, std::string_view description,
               uint8_t encoding) {
  Bytes b{encoding};
  // The first byte alone decides the declared type; an image that does not start with 0x89 is
  // labelled JPEG.
  const bool png = image.size() >= 2 && image[0] == 0x89;
  if (version == 2) {
    append_text(b, png ? "PNG" : "JPG");
  } else {
    append_text(b, png ? "image/png" : "image/jpeg");
    // The MIME type has a variable length and needs this terminator; the three-letter format of
    // ID3v2.2 does not.
    b.push_back(0);
  }
  b.push_back(picture_type);
  append_text(b, description);
  b.push_back(0);
  // Encodings 1 and 2 are UTF-16, where the description ends with a two-byte NUL. The description
  // is written as given, so it must already be in that encoding.
  if (encoding == 1 || encoding == 2) b.push_back(0);
  return concat(b, image);
}

// The zero follows each 0xFF whatever comes next, also at the very end: FF D8 FF E0 becomes FF 00
// D8 FF 00 E0.
Bytes unsynchronised(const Bytes& in) {
  Bytes out;
  for (size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (in[i] == 0xFF) out.push_back(0);
  }
  return out;
}

// The body is built first because the tag header carries its final size, which unsynchronisation
// and padding both change.
Bytes make_id3v2(int version, const std::vector<Id3Frame>& frames, const Id3Options& o) {
  Bytes body;
  // The versions count this header differently: ID3v2.3 leaves out the four size bytes, ID3v2.4
  // includes them and writes the number syncsafe. A request for 6 bytes stores 2 or 6, followed by
  // two zero bytes. The value must be 0 or at least 4, as the resize subtracts 4.
  if (o.extended_header && version >= 3) {
    if (version == 3)
      append_be(body, o.extended_header - 4, 4);
    else
      append_syncsafe(body, o.extended_header);
    body.resize(body.size() + o.extended_header - 4, 0);
  }
  for (const Id3Frame& f : frames) {
    // In ID3v2.4 each frame is unsynchronised by itself, and its size counts the inserted zeros.
    // Older versions keep the plain size here and are treated as a whole further down.
    const Bytes data = (version == 4 && o.unsynchronise) ? unsynchronised(f.body) : f.body;
    append_text(body, f.id);
    if (version == 2) {
      // ID3v2.2 frames have a three-byte size and no flag bytes, so a frame's flags value is
      // ignored for them.
      append_be(body, data.size(), 3);
    } else {
      if (version == 3)
        append_be(body, data.size(), 4);
      else
        append_syncsafe(body, static_cast<uint32_t>(data.size()));
      body.push_back(0);
      body.push_back(f.flags);
    }
    body.insert(body.end(), data.begin(), data.end());
  }
  // This covers the frame headers and any extended header too, and must come before the tag size
  // is taken.
  if (o.unsynchronise && version < 4) body = unsynchronised(body);
  body.resize(body.size() + o.padding, 0);
  uint8_t flags = 0;
  if (o.unsynchronise) flags |= 0x80;
  if (o.extended_header && version >= 3) flags |= 0x40;
  if (o.footer && version == 4) flags |= 0x10;
  Bytes tag = bytes_of("ID3");
  tag.push_back(static_cast<uint8_t>(version));
  tag.push_back(0);
  tag.push_back(flags);
  // The size counts neither the ten header bytes nor the footer.
  append_syncsafe(tag, static_cast<uint32_t>(body.size()));
  Bytes out = concat(tag, body);
  if (flags & 0x10) {
    out.insert(out.end(), {'3', 'D', 'I'});
    // The footer is the header again under the reversed identifier: version, revision, flags and
    // size are copied from offset 3.
    out.insert(out.end(), tag.begin() + 3, tag.end());
  }
  return out;
}

Bytes make_id3v1(const Id3v1& t) {
  Bytes b = bytes_of("TAG");
  // Short text is filled with zeros and long text is cut, so the tag is 128 bytes for any input: 3
  // + 90 + 4 + 28 + 3.
  const auto field = [&](const std::string& s, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  };
  field(t.title, 30);
  field(t.artist, 30);
  field(t.album, 30);
  field(t.year, 4);
  field("", 28);
  // A zero here followed by a nonzero byte is how ID3v1.1 marks a track number; with track 0 both
  // bytes read as the end of an empty comment.
  b.push_back(0);
  b.push_back(t.track);
  b.push_back(t.genre);
  return b;
}

// --- RIFF and FORM files ---

Bytes append_chunk(Bytes bytes, const char* id, const Bytes& payload) {
  // The input must already hold a form header, since its first four bytes choose the byte order
  // and the size at offset 4 is rewritten.
  const bool be = std::memcmp(bytes.data(), "FORM", 4) == 0;
  append_text(bytes, std::string_view(id, 4));
  if (be)
    append_be(bytes, payload.size(), 4);
  else
    append_le(bytes, payload.size(), 4);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  // The pad byte keeps the next chunk on an even offset. It is left out of the chunk's own size
  // but counted in the form size below.
  if (payload.size() & 1) bytes.push_back(0);
  const uint32_t form = static_cast<uint32_t>(bytes.size() - 8);
  // RF64 and BW64 files match neither branch, so their 0xFFFFFFFF marker stays in place.
  if (be)
    put_be32(bytes, 4, form);
  else if (std::memcmp(bytes.data(), "RIFF", 4) == 0)
    put_le32(bytes, 4, form);
  return bytes;
}

Bytes riff_info(const std::vector<std::pair<std::string, std::string>>& entries) {
  Bytes b = bytes_of("INFO");
  for (const auto& [id, text] : entries) {
    append_text(b, id);
    // The size includes the NUL but not the pad: "A" stores 2 without a pad, "Ti" stores 3 and
    // gets one.
    append_le(b, text.size() + 1, 4);
    append_text(b, text);
    b.push_back(0);
    if ((text.size() + 1) & 1) b.push_back(0);
  }
  return b;
}

Bytes make_rf64(const PcmLayout& layout, bool bw64) {
  Bytes wav = make_wav(layout);
  const size_t data = find_chunk(wav, "data");
  // The real size has to be read before the marker overwrites it on the next line.
  const uint64_t data_size = uint32_t{wav[data + 4]} | uint32_t{wav[data + 5]} << 8 |
                             uint32_t{wav[data + 6]} << 16 | uint32_t{wav[data + 7]} << 24;
  put_le32(wav, data + 4, 0xFFFFFFFFu);
  Bytes ds64;
  // The new chunk adds 36 bytes to the file, 8 of header and 28 of payload, and a RIFF size leaves
  // out the first 8 bytes of the file.
  append_le(ds64, wav.size() + 36 - 8, 8);  // RIFF size
  append_le(ds64, data_size, 8);
  // The sample count is per channel: 600 bytes of stereo 24-bit audio give 600 / 6 = 100. Odd bit
  // depths are rounded up to whole bytes.
  append_le(ds64, data_size / (layout.channels * ((layout.bits + 7) / 8)), 8);
  append_le(ds64, 0, 4);  // no table
  Bytes out = bytes_of(bw64 ? "BW64" : "RF64");
  append_le(out, 0xFFFFFFFFu, 4);
  append_text(out, "WAVE");
  append_text(out, "ds64");
  append_le(out, ds64.size(), 4);
  out.insert(out.end(), ds64.begin(), ds64.end());
  // The first 12 bytes of the WAV, its form header, have been replaced by the ones written above.
  out.insert(out.end(), wav.begin() + 12, wav.end());
  return out;
}

// --- FLAC ---

Bytes vorbis_comment(const std::vector<std::string>& comments, std::string_view vendor) {
  Bytes b;
  // Lengths in a Vorbis comment are little-endian even inside FLAC, whose other fields are
  // big-endian. FLAC also omits the framing bit that Ogg Vorbis puts at the end.
  append_le(b, vendor.size(), 4);
  append_text(b, vendor);
  append_le(b, comments.size(), 4);
  for (const std::string& c : comments) {
    append_le(b, c.size(), 4);
    append_text(b, c);
  }
  return b;
}

Bytes flac_picture(uint32_t type, std::string_view mime, const Bytes& image) {
  Bytes b;
  append_be(b, type, 4);
  append_be(b, mime.size(), 4);
  append_text(b, mime);
  // This is the length of the description that follows and has to change with it. The dimensions
  // and depth after it are fixed and not taken from the image.
  append_be(b, 5, 4);
  append_text(b, "cover");
  append_be(b, 600, 4);
  append_be(b, 600, 4);
  append_be(b, 24, 4);
  append_be(b, 0, 4);
  append_be(b, image.size(), 4);
  return concat(b, image);
}

Bytes flac_with_blocks(const Bytes& flac, const std::vector<std::pair<uint8_t, Bytes>>& extra) {
  std::vector<std::pair<uint8_t, Bytes>> blocks;
  // The walk starts after the "fLaC" marker, so the input must not have a tag in front of it.
  size_t pos = 4;
  while (pos + 4 <= flac.size()) {
    // The top bit of a block header marks the last block, the other seven give the type, and three
    // bytes give the length. When the loop ends, pos is at the first audio frame.
    const bool last = flac[pos] & 0x80;
    const size_t len = size_t{flac[pos + 1]} << 16 | size_t{flac[pos + 2]} << 8 | flac[pos + 3];
    blocks.emplace_back(flac[pos] & 0x7F, Bytes(flac.begin() + pos + 4, flac.begin() + pos + 4 + len));
    pos += 4 + len;
    if (last) break;
  }
  // STREAMINFO must stay the first block, so the extra ones go in at index 1; the input needs at
  // least that one block.
  blocks.insert(blocks.begin() + 1, extra.begin(), extra.end());
  Bytes out = bytes_of("fLaC");
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The flags were stripped while reading, and are set anew here so that just the final block of
    // the new list carries one.
    out.push_back(static_cast<uint8_t>(blocks[i].first | (i + 1 == blocks.size() ? 0x80 : 0)));
    append_be(out, blocks[i].second.size(), 3);
    out.insert(out.end(), blocks[i].second.begin(), blocks[i].second.end());
  }
  out.insert(out.end(), flac.begin() + pos, flac.end());
  return out;
}

// --- DSD ---

// The layout's DSD bytes of channel c, byte i (silence beyond the data).
static uint8_t dsd_byte(const DsdLayout& l, uint32_t c, uint64_t i) {
  // A channel without data, or with less than the layout's length, is filled up with the silence
  // pattern.
  if (c >= l.data.size() || i >= l.data[c].size()) return 0x69;
  return l.data[c][i];
}

static uint8_t reversed_bits(uint8_t b) {
  uint8_t r = 0;
  // Bit 0 moves to bit 7, bit 1 to bit 6 and so on: 0x69 becomes 0x96.
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i)) r = static_cast<uint8_t>(r | 0x80 >> i);
  return r;
}

Bytes make_dsf(const DsdLayout& l, const Bytes& id3) {
  // With the default layout, 28224 samples take 3528 bytes, which fill one block of 4096 per
  // channel. The data chunk is then 12 + 8192 = 8204 bytes and the file 8284 without a tag. DSF
  // chunk sizes include their own headers, hence the 12.
  const uint64_t bytes = (l.samples + 7) / 8;
  const uint64_t block = l.block_size;
  const uint64_t per_channel = (bytes + block - 1) / block * block;
  const uint64_t data_size = 12 + per_channel * l.channels;
  const uint64_t total = 28 + 52 + data_size + id3.size();
  Bytes b = bytes_of("DSD ");
  append_le(b, 28, 8);
  append_le(b, total, 8);
  // The metadata offset is where the tag will start, right after the data chunk; zero says there
  // is none.
  append_le(b, id3.empty() ? 0 : 28 + 52 + data_size, 8);
  append_text(b, "fmt ");
  append_le(b, 52, 8);
  append_le(b, 1, 4);  // format version
  append_le(b, 0, 4);  // DSD raw
  append_le(b, l.channels == 2 ? 2 : l.channels == 1 ? 1 : 7, 4);
  append_le(b, l.channels, 4);
  append_le(b, l.rate, 4);
  append_le(b, l.bits, 4);
  append_le(b, l.samples, 8);
  append_le(b, l.block_size, 4);
  append_le(b, 0, 4);
  append_text(b, "data");
  append_le(b, data_size, 8);
  // Channels alternate by whole blocks: a full block of channel 0, then one of channel 1, and so
  // on.
  for (uint64_t start = 0; start < per_channel; start += block)
    for (uint32_t c = 0; c < l.channels; ++c)
      for (uint64_t i = start; i < start + block; ++i) {
        // the zero fill after the last sample, as writers do
        const uint8_t v = i < bytes ? dsd_byte(l, c, i) : (l.data.empty() ? 0x69 : 0);
        // The layout keeps the earliest bit on top, so the bytes are mirrored when the file
        // declares least significant bit first.
        b.push_back(l.bits == 1 ? reversed_bits(v) : v);
      }
  return concat(b, id3);
}

static void append_dff_chunk(Bytes& b, const char* id, const Bytes& payload) {
  append_text(b, std::string_view(id, 4));
  // Unlike in DSF, the size covers the payload alone, without the 12 header bytes or the pad.
  append_be(b, payload.size(), 8);
  b.insert(b.end(), payload.begin(), payload.end());
  if (payload.size() & 1) b.push_back(0);
}

Bytes make_dff(const DsdLayout& l, const DffOptions& o, const Bytes& id3) {
  static const char* const kChannelIds[] = {"SLFT", "SRGT", "MLFT", "MRGT", "LS  ", "RS  "};
  Bytes prop = bytes_of("SND ");
  Bytes fs;
  append_be(fs, l.rate, 4);
  append_dff_chunk(prop, "FS  ", fs);
  Bytes chnl;
  append_be(chnl, l.channels, 2);
  // Beyond six channels the names repeat, which keeps the list as long as the declared count.
  for (uint32_t c = 0; c < l.channels; ++c) append_text(chnl, kChannelIds[c % 6]);
  append_dff_chunk(prop, "CHNL", chnl);
  const std::string name = o.dst ? "DST Encoded" : "not compressed";
  Bytes cmpr = bytes_of(o.dst ? "DST " : "DSD ");
  // The name is stored with a leading count byte. "not compressed" makes a payload of 4 + 1 + 14 =
  // 19 bytes, so that chunk gets a pad byte.
  cmpr.push_back(static_cast<uint8_t>(name.size()));
  append_text(cmpr, name);
  append_dff_chunk(prop, "CMPR", cmpr);

  Bytes body = bytes_of("DSD ");
  Bytes fver;
  append_be(fver, 0x01050000, 4);
  append_dff_chunk(body, "FVER", fver);
  append_dff_chunk(body, "PROP", prop);
  if (o.dst) {
    Bytes dst;
    if (o.frte) {
      Bytes frte;
      append_be(frte, o.dst_frames, 4);
      append_be(frte, o.dst_rate, 2);
      append_dff_chunk(dst, "FRTE", frte);
    }
    // Three frames are written whatever dst_frames declares. Their odd length of 101 makes a
    // reader step over pad bytes.
    for (int i = 0; i < 3; ++i) append_dff_chunk(dst, "DSTF", Bytes(101, 0x5A));
    append_dff_chunk(body, "DST ", dst);
  } else {
    const uint64_t bytes = (l.samples + 7) / 8;
    Bytes sound;
    sound.reserve(bytes * l.channels);
    // DSDIFF alternates channels byte by byte with the first bit on top, so there is no mirroring
    // and block_size and bits play no part.
    for (uint64_t i = 0; i < bytes; ++i)
      for (uint32_t c = 0; c < l.channels; ++c) sound.push_back(dsd_byte(l, c, i));
    append_dff_chunk(body, "DSD ", sound);
  }
  if (!id3.empty()) append_dff_chunk(body, "ID3 ", id3);
  Bytes out = bytes_of("FRM8");
  append_be(out, body.size(), 8);
  return concat(out, body);
}

// --- MP3 ---

static uint32_t mp3_samples(const Mp3Layout& l) { return l.version == 1 ? 1152 : 576; }

uint32_t mp3_frame_length(const Mp3Layout& l) {
  // The multiplication comes before the division to keep precision: 144 * 128 * 1000 / 44100 gives
  // 417, rounded down. MPEG-2 at 64 kbps and 22050 Hz gives 208.
  return mp3_samples(l) / 8 * l.kbps * 1000 / l.rate;
}

Bytes make_mp3(const Mp3Layout& l, const Bytes& id3v2, const Bytes& id3v1) {
  // The position in the table is the index stored in the frame header, so the order matters; 128
  // kbps is index 9 for MPEG-1. A rate that is not listed leaves index 0, although the frame
  // length still follows kbps.
  static const uint32_t kV1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const uint32_t kV2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const uint32_t kRates[] = {44100, 48000, 32000};
  const uint32_t* table = l.version == 1 ? kV1 : kV2;
  uint8_t index = 0;
  for (uint8_t i = 1; i < 15; ++i)
    if (table[i] == l.kbps) index = i;
  // The lower versions halve and quarter the MPEG-1 sample rates: 44100 becomes 22050 and then
  // 11025, all with the same index.
  const int shift = l.version == 1 ? 0 : l.version == 2 ? 1 : 2;
  uint8_t rate_index = 0;
  for (uint8_t i = 0; i < 3; ++i)
    if (kRates[i] >> shift == l.rate) rate_index = i;
  const uint8_t version_bits = l.version == 1 ? 3 : l.version == 2 ? 2 : 0;
  // The default layout gives FF FB 90 00: sync, MPEG-1 Layer III without a checksum, index 9 at
  // 44100 Hz, stereo.
  const uint8_t header[4] = {0xFF, static_cast<uint8_t>(0xE0 | version_bits << 3 | 0x02 | 0x01),
                             static_cast<uint8_t>(index << 4 | rate_index << 2),
                             static_cast<uint8_t>(l.mono ? 0xC0 : 0x00)};
  const uint32_t length = mp3_frame_length(l);
  Bytes b = id3v2;
  for (uint32_t f = 0; f < l.frames; ++f) {
    Bytes frame(header, header + 4);
    frame.resize(length, 0);
    // The VBR header sits inside the first of the layout's frames and does not add one. Its count
    // comes from header_frames and may differ from the frames written.
    if (f == 0 && l.header != Mp3Header::kNone) {
      Bytes vbr;
      size_t at;
      if (l.header == Mp3Header::kVbri) {
        // VBRI has a fixed place, 32 bytes after the frame header, whatever the version and
        // channel mode.
        at = 36;
        vbr = bytes_of("VBRI");
        append_be(vbr, 1, 2);
        append_be(vbr, 0, 2);
        append_be(vbr, 75, 2);
        append_be(vbr, length * l.frames, 4);
        append_be(vbr, l.header_frames, 4);
      } else {
        // Xing and Info follow the side information, whose size depends on version and channels:
        // offset 36 for MPEG-1 stereo, 21 for MPEG-1 mono or MPEG-2 stereo, 13 for MPEG-2 mono.
        at = 4 + (l.version == 1 ? (l.mono ? 17 : 32) : (l.mono ? 9 : 17));
        vbr = bytes_of(l.header == Mp3Header::kXing ? "Xing" : "Info");
        // The flag value 1 announces a frame count and no other field.
        append_be(vbr, 1, 4);
        append_be(vbr, l.header_frames, 4);
      }
      // The frame must be long enough for the copy; a VBRI header ends at byte 54.
      std::memcpy(frame.data() + at, vbr.data(), vbr.size());
    }
    b.insert(b.end(), frame.begin(), frame.end());
  }
  return concat(b, id3v1);
}

// --- MP4 ---

Bytes mp4_box(const char* type, const Bytes& payload) {
  Bytes b;
  // A box size includes its own eight header bytes.
  append_be(b, payload.size() + 8, 4);
  append_text(b, std::string_view(type, 4));
  return concat(b, payload);
}

Bytes mp4_item(std::string_view type, const Bytes& value, uint32_t data_type) {
  Bytes data;
  append_be(data, data_type, 4);
  append_be(data, 0, 4);
  data.insert(data.end(), value.begin(), value.end());
  // A string_view need not end in NUL, so a temporary string supplies the pointer; it lives until
  // the call returns. The type must have four characters.
  return mp4_box(std::string(type).c_str(), mp4_box("data", data));
}

Bytes mp4_freeform(std::string_view name, std::string_view value) {
  // "mean" and "name" start with four zero bytes of version and flags, before their text.
  Bytes mean(4, 0), nm(4, 0), data;
  append_text(mean, "com.apple.iTunes");
  append_text(nm, name);
  append_be(data, 1, 4);
  append_be(data, 0, 4);
  append_text(data, value);
  return mp4_box("----", concat(concat(mp4_box("mean", mean), mp4_box("name", nm)), mp4_box("data", data)));
}

static Bytes full_box(const char* type, uint8_t version, const Bytes& payload) {
  Bytes b{version, 0, 0, 0};
  return mp4_box(type, concat(b, payload));
}

Bytes make_mp4(const Mp4Layout& l, const std::vector<Bytes>& items) {
  Bytes ftyp = bytes_of("M4A ");
  append_be(ftyp, 0, 4);
  append_text(ftyp, "M4A mp42isom");

  Bytes mdhd;
  // Version 1 widens the two times and the duration to 64 bits but keeps the timescale at 32. The
  // version passed to full_box further down must agree with this choice. In version 0 a longer
  // duration loses its upper bits.
  if (l.mdhd_v1) {
    append_be(mdhd, 0, 8);
    append_be(mdhd, 0, 8);
    append_be(mdhd, l.timescale, 4);
    append_be(mdhd, l.length, 8);
  } else {
    append_be(mdhd, 0, 4);
    append_be(mdhd, 0, 4);
    append_be(mdhd, l.timescale, 4);
    append_be(mdhd, l.length, 4);
  }
  // Three letters of five bits each, counted from 0x60: 21, 14 and 4 pack into 0x55C4.
  append_be(mdhd, 0x55C4, 2);  // "und"
  append_be(mdhd, 0, 2);
  Bytes hdlr;
  append_be(hdlr, 0, 4);
  append_text(hdlr, "soun");
  hdlr.resize(hdlr.size() + 12, 0);
  append_text(hdlr, "SoundHandler");
  hdlr.push_back(0);

  Bytes entry(6, 0);
  append_be(entry, 1, 2);  // data reference index
  append_be(entry, 0, 8);  // version, revision, vendor
  append_be(entry, l.channels, 2);
  append_be(entry, l.bits, 2);
  append_be(entry, 0, 4);
  // The field is 16.16 fixed point, so 44100 fits but 96000 does not and is written as 0. The ALAC
  // configuration below carries the full rate.
  append_be(entry, l.rate <= 0xFFFF ? l.rate << 16 : 0, 4);
  if (l.alac) {
    Bytes cfg;
    append_be(cfg, 4096, 4);
    cfg.insert(cfg.end(), {0, static_cast<uint8_t>(l.bits), 40, 10, 14, static_cast<uint8_t>(l.channels)});
    append_be(cfg, 255, 2);
    append_be(cfg, 0, 4);
    append_be(cfg, 0, 4);
    append_be(cfg, l.rate, 4);
    entry = concat(entry, full_box("alac", 0, cfg));
  } else {
    // These bytes are constant: another rate or channel count changes the sample entry around them
    // but not this descriptor.
    const Bytes es = {0x03, 0x19, 0x00, 0x01, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00,
                      0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02};
    entry = concat(entry, full_box("esds", 0, es));
  }
  Bytes stsd;
  append_be(stsd, 1, 4);
  stsd = concat(stsd, mp4_box(l.alac ? "alac" : "mp4a", entry));
  // The time-to-sample table has no entries, and the movie and track headers are zero too, so the
  // duration can be had from "mdhd" alone.
  Bytes stbl = concat(full_box("stsd", 0, stsd), full_box("stts", 0, Bytes(4, 0)));
  const Bytes minf = concat(full_box("smhd", 0, Bytes(4, 0)), mp4_box("stbl", stbl));
  const Bytes mdia = concat(concat(full_box("mdhd", l.mdhd_v1 ? 1 : 0, mdhd), full_box("hdlr", 0, hdlr)),
                            mp4_box("minf", minf));
  const Bytes trak = concat(full_box("tkhd", 0, Bytes(80, 0)), mp4_box("mdia", mdia));

  Bytes moov = concat(full_box("mvhd", 0, Bytes(96, 0)), mp4_box("trak", trak));
  // Without items there is no metadata box at all, not an empty one.
  if (!items.empty()) {
    Bytes ilst;
    for (const Bytes& item : items) ilst = concat(ilst, item);
    Bytes mhdlr;
    append_be(mhdlr, 0, 4);
    append_text(mhdlr, "mdirappl");
    mhdlr.resize(mhdlr.size() + 9, 0);
    const Bytes inner = concat(full_box("hdlr", 0, mhdlr), mp4_box("ilst", ilst));
    // Both forms occur in real files; without the version and flags the child boxes start four
    // bytes earlier.
    const Bytes meta = l.meta_full_box ? full_box("meta", 0, inner) : mp4_box("meta", inner);
    moov = concat(moov, l.meta_in_moov ? meta : mp4_box("udta", meta));
  }
  const Bytes moov_box = mp4_box("moov", moov);
  const Bytes mdat = mp4_box("mdat", Bytes(l.mdat_bytes, 0x21));
  Bytes out = mp4_box("ftyp", ftyp);
  // No chunk offset table is written, so the two boxes can change places without any offset to
  // correct.
  out = l.moov_first ? concat(concat(out, moov_box), mdat) : concat(concat(out, mdat), moov_box);
  return out;
}

// --- sample tracks ---

std::vector<SampleTrack> sample_tracks() {
  const auto frames = [](int version) {
    // The texts with NULs inside are given an explicit length, or they would stop at the first
    // one. The artist is UTF-16 with two values, A and B, in 8 bytes including the mark. Its
    // literal is split so that the A is not read as part of the hex escape.
    std::vector<Id3Frame> f = {
        {"TIT2", id3_text(3, "Title")},
        {"TPE1", id3_text(1, std::string("\xFF\xFE" "A\0\0\0" "B\0", 8))},
        {"TALB", id3_text(0, "Album")},
        {"TRCK", id3_text(0, "3/12")},
        {"TCON", id3_text(0, "(17)")},
        {"TXXX", id3_text(3, std::string("CONDUCTOR\0K", 11))},
        {"APIC", id3_apic(version, 3, jpeg_bytes(64))},
    };
    // ID3v2.2 needs three-letter frame names, and make_id3v2 writes names as given, so the list is
    // replaced.
    if (version == 2)
      f = {{"TT2", id3_text(0, "Title")}, {"TP1", id3_text(0, "A")}, {"PIC", id3_apic(2, 3, png_bytes(40))}};
    return f;
  };
  const Bytes v23 = make_id3v2(3, frames(3));
  const Bytes v24 = make_id3v2(4, frames(4), {.extended_header = 6, .footer = true});
  const Bytes v22 = make_id3v2(2, frames(2), {.padding = 16});
  // The byte order mark and the JPEG signature contain 0xFF, so this tag does differ from the
  // plain one.
  const Bytes unsync = make_id3v2(3, frames(3), {.unsynchronise = true});
  // The repeated ARTIST key is how a Vorbis comment holds several values.
  const Bytes vorbis = vorbis_comment({"TITLE=Title", "ARTIST=A", "ARTIST=B", "TRACKNUMBER=3", "DISCNUMBER=1/2"});
  const Bytes flac = make_flac({.frames = 2000});
  const PcmLayout cd{.frames = 200};
  // The order of calls matters for "flac-id3": the blocks are inserted first, as flac_with_blocks
  // expects the marker at offset 0, and the tag goes in front afterwards. In the MP4 items, "trkn"
  // holds track 3 of 9, and "gnre" counts from one, so 18 is the genre that "(17)" names in the
  // ID3 tags.
  return {
      {"wav", "wav",
       append_chunk(insert_chunk(make_wav(cd), "data", "LIST", riff_info({{"INAM", "T"}, {"IART", "A"}, {"ITRK", "2"}})),
                    "id3 ", v23)},
      {"rf64", "wav", append_chunk(make_rf64({.rate = 96000, .bits = 24, .frames = 100}), "ID3 ", v24)},
      {"aiff", "aiff", append_chunk(make_aiff(cd), "ID3 ", v22)},
      {"aifc", "aiff", append_chunk(make_aiff(cd, "sowt"), "ID3 ", unsync)},
      {"flac", "flac", flac_with_blocks(flac, {{4, vorbis}, {6, flac_picture(3, "image/png", png_bytes(50))}})},
      {"flac-id3", "flac", concat(v24, flac_with_blocks(flac, {{4, vorbis}}))},
      {"dsf", "dsf", make_dsf({.samples = 4096}, v23)},
      {"dff", "dff", make_dff({.samples = 4096}, {}, v24)},
      {"dff-dst", "dff", make_dff({}, {.dst = true}, v23)},
      {"mp3-xing", "mp3", make_mp3({.frames = 8, .header = Mp3Header::kXing, .header_frames = 8}, v23,
                                    make_id3v1({.title = "v1", .album = "v1 album", .genre = 8}))},
      {"mp3-vbri", "mp3", make_mp3({.version = 2, .kbps = 64, .rate = 22050, .frames = 8, .header = Mp3Header::kVbri,
                                    .header_frames = 8}, v22)},
      {"m4a-alac", "m4a",
       make_mp4({.rate = 96000, .bits = 24}, {mp4_item("\xA9nam", bytes_of("Title")), mp4_item("\xA9" "ART", bytes_of("A")),
                                              mp4_item("trkn", {0, 0, 0, 3, 0, 9, 0, 0}, 0), mp4_item("gnre", {0, 18}, 0),
                                              mp4_item("covr", jpeg_bytes(80), 13), mp4_freeform("CONDUCTOR", "K")})},
      {"m4a-aac", "m4a",
       make_mp4({.alac = false, .moov_first = true, .meta_full_box = false},
                {mp4_item("\xA9nam", bytes_of("Title")), mp4_item("disk", {0, 0, 0, 1, 0, 2}, 0)})},
  };
}

}  // namespace fixtures
