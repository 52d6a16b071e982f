// Track files of every container the media server's library reads, made in code byte for
// byte: RF64/BW64, DSF, DSDIFF (DSD and DST), MP3 frames with Xing/Info/VBRI headers, MP4
// with ALAC or AAC and an item list, and the tags inside them (ID3v2.2/2.3/2.4, ID3v1,
// RIFF INFO, FLAC Vorbis comments and pictures). WAV, AIFF and FLAC audio come from the
// builders of audio_fixtures.h; these add what the library needs around them. The audio
// payload is zero bytes of the declared length (the library never decodes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/testing/audio_fixtures.h"

namespace fixtures {

// --- bytes ---
void append_be(Bytes& b, uint64_t v, int bytes);
void append_le(Bytes& b, uint64_t v, int bytes);
void append_text(Bytes& b, std::string_view text);
Bytes bytes_of(std::string_view text);
Bytes concat(const Bytes& a, const Bytes& b);
// A fake image of n bytes (n >= 8) with the JPEG (FF D8 FF E0) or PNG signature.
Bytes jpeg_bytes(size_t n);
Bytes png_bytes(size_t n);

// --- ID3 ---
struct Id3Frame {
  std::string id;  // 3 letters for ID3v2.2, 4 otherwise
  Bytes body;
  uint8_t flags = 0;  // second format-flag byte (ID3v2.3/2.4)
};
// Text frame body: the encoding byte, then the text as given (already in that encoding).
Bytes id3_text(uint8_t encoding, std::string_view text);
// UTF-16 text with an optional byte order mark, little- or big-endian; NUL units separate
// values when the text holds u'\0'.
Bytes utf16_bytes(std::u16string_view text, bool big_endian, bool bom);
// APIC body (ID3v2.3/2.4: MIME type; ID3v2.2 "PIC": three-letter format) with a Latin-1
// description.
Bytes id3_apic(int version, uint8_t picture_type, const Bytes& image,
               std::string_view description = "", uint8_t encoding = 0);
struct Id3Options {
  bool unsynchronise = false;  // flag 0x80; the frames are unsynchronised in the bytes
  uint32_t extended_header = 0;  // bytes of an extended header (flag 0x40); 0 = none
  uint32_t padding = 0;
  bool footer = false;  // ID3v2.4 footer flag and footer
};
Bytes make_id3v2(int version, const std::vector<Id3Frame>& frames, const Id3Options& options = {});
// Inserts 0x00 after every 0xFF.
Bytes unsynchronised(const Bytes& b);
struct Id3v1 {
  std::string title, artist, album, year;
  uint8_t track = 0;  // 0: no ID3v1.1 track
  uint8_t genre = 255;
};
Bytes make_id3v1(const Id3v1& tag);

// --- RIFF and FORM files ---
// Appends a chunk (with its pad byte) and fixes the form size; the byte order follows the
// form type.
Bytes append_chunk(Bytes bytes, const char* id, const Bytes& payload);
// A "LIST" payload of type "INFO" with these (id, text) entries, each text NUL-terminated.
Bytes riff_info(const std::vector<std::pair<std::string, std::string>>& entries);
// The WAV of the layout as an RF64 (or BW64) file: "ds64" before "fmt ", the RIFF and data
// sizes 0xFFFFFFFF, the real data size in "ds64".
Bytes make_rf64(const PcmLayout& layout, bool bw64 = false);

// --- FLAC ---
// FLAC metadata block body of a Vorbis comment.
Bytes vorbis_comment(const std::vector<std::string>& comments, std::string_view vendor = "fixture");
// FLAC PICTURE block body.
Bytes flac_picture(uint32_t type, std::string_view mime, const Bytes& image);
// Native FLAC with extra metadata blocks (type, body) after STREAMINFO; the last-block flags
// are fixed.
Bytes flac_with_blocks(const Bytes& flac, const std::vector<std::pair<uint8_t, Bytes>>& blocks);

// --- DSD ---
struct DsdLayout {
  uint32_t rate = 2822400;
  uint32_t channels = 2;
  uint64_t samples = 28224;  // per channel
  // Per channel, the DSD bytes in time order, first bit most significant; empty = DSD
  // silence. samples still gives the length.
  std::vector<Bytes> data;
  uint32_t block_size = 4096;  // DSF bytes per channel per block
  uint32_t bits = 1;           // DSF bits per sample: 1 = least significant bit first, 8 = most
};
// DSF: DSD chunk, fmt chunk, data chunk; the ID3v2 tag (when given) at the metadata offset.
Bytes make_dsf(const DsdLayout& layout, const Bytes& id3 = {});
struct DffOptions {
  bool dst = false;          // a "DST " chunk with "FRTE" instead of "DSD " sound data
  uint32_t dst_frames = 75;  // FRTE frame count
  uint16_t dst_rate = 75;    // FRTE frames per second
  bool frte = true;
};
// DSDIFF: FRM8 / FVER / PROP (FS, CHNL, CMPR) / sound data, then an "ID3 " chunk when given.
Bytes make_dff(const DsdLayout& layout, const DffOptions& options = {}, const Bytes& id3 = {});

// --- MP3 ---
enum class Mp3Header { kNone, kXing, kInfo, kVbri };
struct Mp3Layout {
  int version = 1;      // 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5
  uint32_t kbps = 128;
  uint32_t rate = 44100;
  bool mono = false;
  uint32_t frames = 40;  // audio frames written
  Mp3Header header = Mp3Header::kNone;
  uint32_t header_frames = 0;  // the frame count in the Xing/Info/VBRI header
};
// Frame length in bytes of one frame of the layout (no padding).
uint32_t mp3_frame_length(const Mp3Layout& layout);
// ID3v2 tag, the frames (the first one carrying the VBR header when asked), ID3v1 tag.
Bytes make_mp3(const Mp3Layout& layout, const Bytes& id3v2 = {}, const Bytes& id3v1 = {});

// --- MP4 ---
Bytes mp4_box(const char* type, const Bytes& payload);
// An item-list entry with one "data" box (type indicator 1 text, 0 binary, 13 JPEG).
Bytes mp4_item(std::string_view type, const Bytes& value, uint32_t data_type = 1);
// A "----" freeform item with "mean", "name" and "data".
Bytes mp4_freeform(std::string_view name, std::string_view value);
struct Mp4Layout {
  bool alac = true;  // false: AAC ("mp4a")
  uint32_t rate = 44100;
  uint16_t channels = 2;
  uint16_t bits = 16;
  uint32_t timescale = 44100;
  uint64_t length = 441000;  // in timescale units
  bool mdhd_v1 = false;
  uint32_t mdat_bytes = 1000;
  bool moov_first = false;  // moov before mdat
  bool meta_full_box = true;  // "meta" with version and flags
  bool meta_in_moov = false;  // "meta" directly under "moov" instead of "udta"
};
// ftyp, mdat and moov (one sound track, udta/meta/ilst with the items when any).
Bytes make_mp4(const Mp4Layout& layout, const std::vector<Bytes>& items = {});

// --- one tagged track of every container ---
struct SampleTrack {
  std::string name;
  std::string extension;  // "wav", "flac", "aiff", "dsf", "dff", "mp3", "m4a"
  Bytes bytes;
};
// Small files with tags and a picture in each container's own way: seeds for the fuzzer,
// the damaged-file loop and the benchmark.
std::vector<SampleTrack> sample_tracks();

}  // namespace fixtures
