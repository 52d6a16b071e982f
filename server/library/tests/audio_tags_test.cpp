// Tags by container: which source wins, where tags are searched, the item and comment rules.
#include "server/library/audio_tags.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/library/tests/track_files.h"

namespace library {
namespace {

using fixtures::Bytes;
using fixtures::concat;
using fixtures::id3_text;
using fixtures::make_id3v2;
using fixtures::mp4_item;
using librarytest::offset_of;

// One table case: file is probed as format, and the tags that come back must equal a default Tags
// after want has edited it. Fields that want leaves alone are compared too, so a row with an empty
// want demands that nothing at all was read.
struct Row {
  const char* name;
  AudioFormat format;
  Bytes file;
  std::function<void(Tags&)> want;
};

// The 3 here and the 3 in text() have to agree, since text frames are laid out for the version of
// the tag that holds them. A row that needs version 4 calls make_id3v2 itself and passes 4 to the
// frame builder as well.
Bytes id3(std::vector<fixtures::Id3Frame> frames) { return make_id3v2(3, frames); }
Bytes text(std::string_view s) { return id3_text(3, s); }
Bytes wav() { return fixtures::make_wav({.frames = 100}); }
Bytes flac() { return fixtures::make_flac({.frames = 4096}); }
// The result is eight bytes whatever is passed, because the loop also writes the zero defaults:
// u16be(3) gives 00 03 and six zero bytes, u16be(0, 2, 3) gives 00 00 00 02 00 03 00 00. In trkn
// and disk items the number sits in the second pair, so the latter reads as disc 2.
Bytes u16be(uint16_t a, uint16_t b = 0, uint16_t c = 0, uint16_t d = 0) {
  Bytes v;
  for (uint16_t x : {a, b, c, d}) fixtures::append_be(v, x, 2);
  return v;
}
Bytes mp4(const std::vector<Bytes>& items, fixtures::Mp4Layout layout = {}) {
  return fixtures::make_mp4(layout, items);
}
// A DSF whose metadata offset is replaced.
Bytes dsf_with_metadata_offset(uint64_t offset) {
  // The file really holds a tag with a title. A row that expects no tags therefore shows that the
  // offset was obeyed, not that there was nothing to find.
  Bytes b = fixtures::make_dsf({}, id3({{"TIT2", text("T")}}));
  // The offset is a 64-bit little-endian field at bytes 20 to 27 of the DSF header, lowest byte
  // first. Overwriting it in place leaves the file size as it was.
  for (int i = 0; i < 8; ++i) b[20 + i] = static_cast<uint8_t>(offset >> (8 * i));
  return b;
}

// Builds the table in two steps. Rows whose expected tags are plain constants go into the
// initializer; picture rows are pushed afterwards, because their expected offset can be computed
// only once the file bytes exist. Item names such as "\xA9" "alb" are split in two because a hex
// escape swallows the hex digits after it, and a is one; "\xA9nam" needs no split.
std::vector<Row> rows() {
  // The three images are requested in different sizes, so pictureLength also tells which one was
  // picked when a file carries two of them.
  const Bytes jpg = fixtures::jpeg_bytes(300), png = fixtures::png_bytes(100), png2 = fixtures::png_bytes(90);
  std::vector<Row> r = {
      {"WAV: ID3 chunk after the audio wins over INFO before it", kFormatWav,
       fixtures::append_chunk(
           fixtures::insert_chunk(wav(), "data", "LIST",
                                  fixtures::riff_info({{"INAM", "Info title"}, {"IART", "Info artist"},
                                                       {"IPRD", "Info album"}, {"IGNR", "Jazz"}})),
           "id3 ", id3({{"TIT2", text("Id3 title")}, {"TPE1", text("Id3 artist")}})),
       [](Tags& t) {
         // The sources are merged field by field: the ID3 chunk has no album or genre, so those
         // two still come from INFO although ID3 wins for title and artist.
         t.title = "Id3 title"; t.artists = {"Id3 artist"}; t.album = "Info album"; t.genres = {"Jazz"};
       }},
      {"WAV: INFO album fills nothing when the ID3 chunk has one", kFormatWav,
       fixtures::append_chunk(fixtures::insert_chunk(wav(), "data", "LIST", fixtures::riff_info({{"IPRD", "Info"}})),
                              "ID3 ", id3({{"TALB", text("Id3")}})),
       [](Tags& t) { t.album = "Id3"; }},
      {"WAV INFO: 0xE9 read as Latin-1, valid UTF-8 unchanged, the other ids", kFormatWav,
       fixtures::insert_chunk(wav(), "data", "LIST",
                              fixtures::riff_info({{"INAM", "Caf\xE9"}, {"IART", "Bj\xC3\xB6rk"}, {"ICRD", "2003"},
                                                   {"IMUS", "Comp"}, {"ICMT", "ignored"}})),
       [](Tags& t) {
         // A lone E9 opens a three-byte UTF-8 sequence that never follows, so the value is not
         // UTF-8 and is converted from Latin-1 to C3 A9. The artist's C3 B6 is valid and must not
         // be converted a second time. ICMT leaves no trace in the tags.
         t.title = "Caf\xC3\xA9"; t.artists = {"Bj\xC3\xB6rk"}; t.date = "2003"; t.composers = {"Comp"};
       }},
      {"WAV INFO: ITRK 7 before IPRT 8", kFormatWav,
       fixtures::insert_chunk(wav(), "data", "LIST", fixtures::riff_info({{"ITRK", "7"}, {"IPRT", "8"}})),
       [](Tags& t) { t.track = 7; }},
      {"WAV INFO: an entry larger than the list stops it", kFormatWav,
       [] {
         // INFO takes 4 bytes and the INAM entry 10: id 4, size 4, then "T" with one more byte.
         // IART's id starts at 14 and its size at 18.
         Bytes info = fixtures::riff_info({{"INAM", "T"}, {"IART", "A"}});
         // The size is little-endian, so this low byte makes it at least 64, far more than the few
         // bytes left in the list. INAM was read before that point and keeps its value.
         info[4 + 10 + 4] = 0x40;  // IART's size
         return fixtures::insert_chunk(wav(), "data", "LIST", info);
       }(),
       [](Tags& t) { t.title = "T"; }},
      {"WAV: a LIST that is not INFO is passed over", kFormatWav,
       fixtures::insert_chunk(wav(), "data", "LIST", concat(fixtures::bytes_of("adtl"), Bytes(12, 0))), [](Tags&) {}},
      {"RF64: data size 0xFFFFFFFF stepped over with ds64, ID3 after the audio found", kFormatWav,
       fixtures::append_chunk(fixtures::make_rf64({.frames = 101}), "id3 ", id3({{"TIT2", text("T")}})),
       [](Tags& t) { t.title = "T"; }},
      {"AIFF: two ID3 chunks, single fields from the first, lists from both", kFormatAiff,
       fixtures::append_chunk(
           fixtures::append_chunk(fixtures::make_aiff({.frames = 10}), "ID3 ",
                                  id3({{"TIT2", text("First")}, {"TPE1", text("A")}})),
           "id3 ", id3({{"TIT2", text("Second")}, {"TPE1", text("B")}, {"TALB", text("Album")}})),
       [](Tags& t) { t.title = "First"; t.artists = {"A", "B"}; t.album = "Album"; }},
      {"AIFC with an ID3 chunk before the sound data", kFormatAiff,
       fixtures::insert_chunk(fixtures::make_aiff({.frames = 10}, "NONE"), "SSND", "ID3 ", id3({{"TIT2", text("T")}})),
       [](Tags& t) { t.title = "T"; }},
      {"FLAC: Vorbis comment first, ID3v2 fills the gaps", kFormatFlac,
       concat(id3({{"TIT2", text("Id3 title")}, {"TCOM", text("Id3 composer")}}),
              fixtures::flac_with_blocks(flac(), {{4, fixtures::vorbis_comment({"TITLE=Vorbis title", "ARTIST=V"})}})),
       [](Tags& t) { t.title = "Vorbis title"; t.artists = {"V"}; t.composers = {"Id3 composer"}; }},
      {"Vorbis: repeated keys, a comment without =, DISCNUMBER 2/3, trailing NUL", kFormatFlac,
       fixtures::flac_with_blocks(
           flac(), {{4, fixtures::vorbis_comment({"ARTIST=A", "artist=B", "TITLE", "DISCNUMBER=2/3",
                                                  std::string("TITLE=Song\0", 11), "GENRE=Jazz;Pop",
                                                  "COMMENT=x", "ALBUM=x=y"})}}),
       [](Tags& t) {
         // Keys match in either case and repeated artists add up. "TITLE" without = is skipped, so
         // the later title is used, and its NUL (the 11th byte, kept by the explicit length) is
         // dropped. Only the first = separates key from value, which gives "x=y", and the
         // semicolon in the genre does not split it.
         t.artists = {"A", "B"}; t.disc = 2; t.title = "Song"; t.genres = {"Jazz;Pop"}; t.album = "x=y";
       }},
      {"Vorbis: invalid UTF-8 becomes U+FFFD", kFormatFlac,
       fixtures::flac_with_blocks(flac(), {{4, fixtures::vorbis_comment({"TITLE=Caf\xE9", "ARTIST=\xC3"})}}),
       [](Tags& t) { t.title = "Caf\xEF\xBF\xBD"; t.artists = {"\xEF\xBF\xBD"}; }},
      {"Vorbis: a count larger than the comments ends the parsing", kFormatFlac,
       [] {
         Bytes vc = fixtures::vorbis_comment({"TITLE=T"});
         // The vendor string comes first, a 4-byte length and 7 bytes of text, so the
         // little-endian count starts at 11. It now claims at least 255 comments where one exists;
         // the title read before the data runs out is kept.
         vc[4 + 7] = 0xFF;  // the comment count
         return fixtures::flac_with_blocks(flac(), {{4, vc}});
       }(),
       [](Tags& t) { t.title = "T"; }},
      {"Vorbis: a comment longer than the block ends the parsing", kFormatFlac,
       [] {
         Bytes vc = fixtures::vorbis_comment({"TITLE=T", "ARTIST=A"});
         // The terms are vendor length, vendor text, comment count, first comment's length and the
         // 7 bytes of "TITLE=T", which puts the second length at 26. It then claims at least 127
         // bytes, while "ARTIST=A" has 8.
         vc[4 + 7 + 4 + 4 + 7] = 0x7F;  // the second comment's length
         return fixtures::flac_with_blocks(flac(), {{4, vc}});
       }(),
       [](Tags& t) { t.title = "T"; }},
      {"FLAC without a leading tag keeps the encoder's comment", kFormatFlac,
       fixtures::make_flac({.frames = 100, .comment = true}), [](Tags& t) { t.title = "fixture"; }},
      {"MP4 text items and numbers", kFormatMp4,
       mp4({mp4_item("\xA9nam", fixtures::bytes_of("Title")), mp4_item("\xA9" "alb", fixtures::bytes_of("Album")),
            mp4_item("\xA9" "ART", fixtures::bytes_of("A1")), mp4_item("\xA9" "ART", fixtures::bytes_of("A2")),
            mp4_item("aART", fixtures::bytes_of("AA")), mp4_item("\xA9gen", fixtures::bytes_of("Jazz")),
            mp4_item("\xA9wrt", fixtures::bytes_of("C")), mp4_item("\xA9" "day", fixtures::bytes_of("2004")),
            mp4_item("\xA9wrk", fixtures::bytes_of("W")), mp4_item("\xA9mvn", fixtures::bytes_of("MN")),
            mp4_item("\xA9mvi", u16be(3), 21), mp4_item("disk", u16be(0, 2, 3), 0),
            mp4_item("\xA9too", fixtures::bytes_of("ignored"))}),
       [](Tags& t) {
         // Two artist items become two list entries instead of the later one replacing the
         // earlier, unlike trkn in the next row.
         t.title = "Title"; t.album = "Album"; t.artists = {"A1", "A2"}; t.albumArtists = {"AA"};
         t.genres = {"Jazz"}; t.composers = {"C"}; t.date = "2004"; t.work = "W"; t.movementName = "MN";
         // The movement number is stored as a binary integer in the file but kept as text in Tags,
         // whereas disc stays a number.
         t.movement = "3"; t.disc = 2;
       }},
      {"MP4 trkn 00 00 00 05 00 0C 00 00, then a later trkn overwrites", kFormatMp4,
       mp4({mp4_item("trkn", u16be(0, 5, 12, 0), 0), mp4_item("trkn", u16be(0, 7, 12, 0), 0)}),
       [](Tags& t) { t.track = 7; }},
      {"MP4 trkn 5 alone", kFormatMp4, mp4({mp4_item("trkn", u16be(0, 5, 12, 0), 0)}), [](Tags& t) { t.track = 5; }},
      {"MP4 gnre 18 gives Rock; 0 and 81 nothing", kFormatMp4,
       mp4({mp4_item("gnre", Bytes{0, 18}, 0), mp4_item("gnre", Bytes{0, 0}, 0),
            mp4_item("gnre", Bytes{0, 81}, 0)}),
       [](Tags& t) { t.genres = {"Rock"}; }},
      {"MP4 freeform CONDUCTOR; a name of 252 bytes is skipped", kFormatMp4,
       mp4({fixtures::mp4_freeform("CONDUCTOR", "Karajan"), fixtures::mp4_freeform(std::string(251, 'A'), "x"),
            fixtures::mp4_freeform("TITLE" + std::string(247, ' '), "long")}),
       [](Tags& t) { t.conductors = {"Karajan"}; }},
      {"MP4 meta without version and flags", kFormatMp4,
       mp4({mp4_item("\xA9nam", fixtures::bytes_of("T"))}, {.meta_full_box = false}), [](Tags& t) { t.title = "T"; }},
      {"MP4 meta directly under moov yields no tags", kFormatMp4,
       mp4({mp4_item("\xA9nam", fixtures::bytes_of("T"))}, {.meta_in_moov = true}), [](Tags&) {}},
      {"MP4 invalid UTF-8 becomes U+FFFD", kFormatMp4, mp4({mp4_item("\xA9nam", fixtures::bytes_of("Caf\xE9"))}),
       [](Tags& t) { t.title = "Caf\xEF\xBF\xBD"; }},
      {"MP4 with moov before mdat", kFormatMp4,
       mp4({mp4_item("\xA9nam", fixtures::bytes_of("T"))}, {.moov_first = true}), [](Tags& t) { t.title = "T"; }},
      {"DSF: the ID3v2 tag at the metadata offset", kFormatDsf,
       fixtures::make_dsf({}, id3({{"TIT2", text("T")}, {"TPE1", text("A")}})),
       [](Tags& t) { t.title = "T"; t.artists = {"A"}; }},
      {"DSF with metadata offset 0 yields no tags", kFormatDsf, dsf_with_metadata_offset(0), [](Tags&) {}},
      {"DSF whose metadata offset lies within 10 bytes of the end", kFormatDsf,
       [] {
         Bytes b = dsf_with_metadata_offset(0);
         // Nine bytes remain from this offset, one fewer than the 10-byte header of an ID3v2 tag,
         // so no header can be read there even though the offset lies inside the file.
         const uint64_t at = b.size() - 9;
         for (int i = 0; i < 8; ++i) b[20 + i] = static_cast<uint8_t>(at >> (8 * i));
         return b;
       }(),
       [](Tags&) {}},
      {"DSF metadata offset past the end", kFormatDsf, dsf_with_metadata_offset(~0ull), [](Tags&) {}},
      {"DSDIFF top-level ID3 chunk", kFormatDff, fixtures::make_dff({}, {}, id3({{"TIT2", text("T")}})),
       [](Tags& t) { t.title = "T"; }},
      {"DSDIFF DST with an ID3 chunk after the sound", kFormatDff,
       fixtures::make_dff({}, {.dst = true}, id3({{"TIT2", text("T")}})), [](Tags& t) { t.title = "T"; }},
  };
  // Pictures: where the image bytes landed decides the expected offset.
  const auto picture = [](const Bytes& file, const Bytes& image, const char* type) {
    // The offset is searched for in the finished file, so it is absolute from the file's start and
    // includes any leading ID3v2 tag.
    const size_t at = offset_of(file, image);
    // Captures by value, because the returned function is called after the blocks below have ended
    // and their local files are gone. This copies the image bytes too.
    return [=](Tags& t) {
      t.pictureOffset = at;
      t.pictureLength = static_cast<uint32_t>(image.size());
      t.pictureType = type;
    };
  };
  {
    // Block type 6 is PICTURE; picture type 4 is a back cover and 3 a front cover. The front cover
    // must win although it comes second, so taking the first picture found would fail here.
    const Bytes f = fixtures::flac_with_blocks(flac(), {{6, fixtures::flac_picture(4, "image/png", png)},
                                                         {6, fixtures::flac_picture(3, "image/jpeg", jpg)}});
    r.push_back({"FLAC pictures: back cover, then front cover", kFormatFlac, f, picture(f, jpg, "jpg")});
  }
  {
    // The odds favour the APIC: it comes first in the file and is marked as front cover (3), while
    // the PICTURE block has type 0. The block wins all the same.
    const Bytes f = concat(make_id3v2(3, {{"APIC", fixtures::id3_apic(3, 3, png2)}}),
                           fixtures::flac_with_blocks(flac(), {{6, fixtures::flac_picture(0, "image/png", png)}}));
    r.push_back({"FLAC PICTURE wins over an ID3v2 APIC", kFormatFlac, f, picture(f, png, "png")});
  }
  {
    // The same leading tag as in the row before, now without a PICTURE block to override it.
    const Bytes f = concat(make_id3v2(3, {{"APIC", fixtures::id3_apic(3, 3, png2)}}), flac());
    r.push_back({"FLAC without PICTURE takes the ID3v2 APIC", kFormatFlac, f, picture(f, png2, "png")});
  }
  {
    Bytes pic = fixtures::flac_picture(3, "image/png", png);
    // The image ends the block and its big-endian length stands right before it, so this is the
    // length's lowest byte. The length becomes png.size() + 1, and the picture is dropped whole,
    // not shortened to fit.
    pic[pic.size() - png.size() - 1] += 1;  // image length one byte past the block
    const Bytes f = fixtures::flac_with_blocks(flac(), {{6, pic}});
    r.push_back({"FLAC picture data running past its block is not recorded", kFormatFlac, f, [](Tags&) {}});
  }
  {
    // Data types 13 and 14 mark JPEG and PNG. Covers carry no front or back role here, so order
    // alone decides.
    const Bytes f = mp4({mp4_item("covr", jpg, 13), mp4_item("covr", png, 14)});
    r.push_back({"MP4 covr: the first cover counts as the front", kFormatMp4, f, picture(f, jpg, "jpg")});
  }
  {
    // Version 4 stores frame sizes with seven bits per byte, version 3 with eight. The two differ
    // from 128 upwards, and the 300-byte image puts the frame above that.
    const Bytes f = fixtures::make_dsf({}, make_id3v2(4, {{"APIC", fixtures::id3_apic(4, 3, jpg)}}));
    r.push_back({"DSF ID3 picture", kFormatDsf, f, picture(f, jpg, "jpg")});
  }
  return r;
}

// Rows are independent: a mismatch is reported under the row's name and the loop goes on. Only the
// tags are compared, not whether the probe reported success.
TEST(AudioTags, Table) {
  testsupport::TempDir dir;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Tags want;
    row.want(want);
    EXPECT_EQ(librarytest::probe_bytes(dir, row.file, row.format).tags, want);
  }
}

TEST(AudioTags, DsdiffId3OnlyAtTheTopLevel) {
  // An "ID3 " chunk inside PROP is not a top-level chunk.
  testsupport::TempDir dir;
  Bytes dff = fixtures::make_dff({});
  const Bytes tag = id3({{"TIT2", text("T")}});
  Bytes chunk = fixtures::bytes_of("ID3 ");
  // DSDIFF chunk sizes are 8-byte big-endian and do not count the 12 bytes of id and size.
  fixtures::append_be(chunk, tag.size(), 8);
  chunk = concat(chunk, tag);
  // PROP is the second chunk: FRM8 header 16, FVER 16; PROP's sub-chunks start at 32 + 16.
  const size_t prop = 32;
  // The first 16 bytes of PROP are its id, size and property type, so the new chunk becomes its
  // first sub-chunk, at offset 48.
  dff.insert(dff.begin() + prop + 16, chunk.begin(), chunk.end());
  // Adds to an 8-byte big-endian size in place: the first loop gathers the bytes highest first,
  // the second writes them back with shifts from 56 down to 0.
  const auto grow = [&](size_t at, uint64_t by) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | dff[at + i];
    v += by;
    for (int i = 0; i < 8; ++i) dff[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  };
  // Both FRM8 and PROP enclose the inserted chunk, so both sizes must grow. With PROP's left
  // alone, its end would fall too early and its last bytes would be read as top-level chunks. Both
  // fields lie before the insertion point, so their offsets still hold.
  grow(4, chunk.size());
  grow(prop + 4, chunk.size());
  const auto got = librarytest::probe_bytes(dir, dff, kFormatDff);
  // Without this check, empty tags could also mean that the file was rejected as broken.
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.tags, Tags{});
}

}  // namespace
}  // namespace library
