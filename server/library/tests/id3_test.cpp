// ID3v2.2/2.3/2.4 and ID3v1 as the library reads them from MP3 files.
#include "server/library/id3.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/library/tests/track_files.h"

namespace library {
namespace {

using fixtures::Bytes;
using fixtures::Id3Frame;
using fixtures::id3_text;
using fixtures::make_id3v2;
using librarytest::offset_of;

// One case of the table. Table writes the bytes out as a file, probes it as MP3 and compares the
// complete record with an empty one that want was applied to, so a field that want leaves alone
// has to come back at its default. A case may start with an empty want only if rows() fills it in
// before returning.
struct Row {
  const char* name;
  Bytes file;  // an MP3 file
  std::function<void(Tags&)> want;  // applied to an empty record
};

// The first tag goes in front of the four audio frames and the second behind them. With an empty
// v2 and a filled v1, the file carries an ID3v1 tag alone.
Bytes mp3(const Bytes& v2, const Bytes& v1 = {}) { return fixtures::make_mp3({.frames = 4}, v2, v1); }
// Encoding byte 3 is UTF-8. Several rows put such text into version 3 tags too, so the reader must
// accept it there as well as in version 4.
Bytes utf8(std::string_view s) { return id3_text(3, s); }
// The encoding byte, the byte order and the mark are set apart from each other, so a caller must
// combine them sensibly: encoding 1 goes with a mark in either order, encoding 2 with big-endian
// and no mark.
Bytes utf16(uint8_t encoding, std::u16string_view s, bool big, bool bom) {
  return fixtures::concat(Bytes{encoding}, fixtures::utf16_bytes(s, big, bom));
}

// Picture expectations: the offset of the image bytes inside the file.
std::function<void(Tags&)> picture_at(const Bytes& file, const Bytes& image, const char* type,
                                      std::function<void(Tags&)> more = {}) {
  // The search runs now, because file is only a reference and the returned function does not keep
  // it.
  const size_t at = offset_of(file, image);
  // Copies the offset and the image bytes into the function, so it outlives the caller's buffers.
  // The type is copied as a bare pointer and has to point to a string literal or something equally
  // long-lived.
  return [=](Tags& t) {
    t.pictureOffset = at;
    t.pictureLength = static_cast<uint32_t>(image.size());
    t.pictureType = type;
    // Runs last, so it can add to or override the picture fields. An empty function is skipped,
    // since calling one would throw.
    if (more) more(t);
  };
}

// Text rows state their expectation next to the file. Picture rows are entered with an empty one,
// because the offset of the image is known only when the file bytes exist; the loop at the end
// completes them.
std::vector<Row> rows() {
  // The two PNGs are built with different sizes, so the row with two front covers can tell which
  // of them was kept.
  const Bytes jpg = fixtures::jpeg_bytes(200), png = fixtures::png_bytes(120), png2 = fixtures::png_bytes(130);
  std::vector<Row> r = {
      {"UTF-8 TPE1 with the values A, B, A", mp3(make_id3v2(4, {{"TPE1", utf8(std::string("A\0B\0A", 5))}})),
       [](Tags& t) { t.artists = {"A", "B"}; }},
      {"UTF-16 TIT2 with FF FE decodes little-endian", mp3(make_id3v2(3, {{"TIT2", utf16(1, u"Caf\u00E9", false, true)}})),
       [](Tags& t) { t.title = "Caf\xC3\xA9"; }},
      {"UTF-16 TIT2 with FE FF decodes big-endian", mp3(make_id3v2(3, {{"TIT2", utf16(1, u"Caf\u00E9", true, true)}})),
       [](Tags& t) { t.title = "Caf\xC3\xA9"; }},
      {"UTF-16 values each with their own mark",
       mp3(make_id3v2(3, {{"TPE1", fixtures::concat(utf16(1, std::u16string(u"A\0", 2), false, true),
                                                    fixtures::utf16_bytes(u"B", true, true))}})),
       [](Tags& t) { t.artists = {"A", "B"}; }},
      {"UTF-16BE without a mark (encoding 2)", mp3(make_id3v2(4, {{"TALB", utf16(2, u"\u00C4rzte", true, false)}})),
       [](Tags& t) { t.album = "\xC3\x84rzte"; }},
      {"Latin-1 text", mp3(make_id3v2(3, {{"TPE1", id3_text(0, "Beyonc\xE9")}})),
       [](Tags& t) { t.artists = {"Beyonc\xC3\xA9"}; }},
      {"invalid UTF-8 (encoding 3) becomes U+FFFD", mp3(make_id3v2(4, {{"TIT2", utf8("Beyonc\xE9")}})),
       [](Tags& t) { t.title = "Beyonc\xEF\xBF\xBD"; }},
      {"unknown encoding is taken as UTF-8 and mended", mp3(make_id3v2(4, {{"TIT2", id3_text(7, "ok\xFF")}})),
       [](Tags& t) { t.title = "ok\xEF\xBF\xBD"; }},
      {"TCON references",
       mp3(make_id3v2(3, {{"TCON", id3_text(0, std::string("(13)\0(13)Synthpop\0RX\0(80)\0" "17", 28))}})),
       [](Tags& t) { t.genres = {"Pop", "Synthpop", "Remix", "(80)", "Rock"}; }},
      {"TRCK 5/12 then another TRCK", mp3(make_id3v2(3, {{"TRCK", id3_text(0, "5/12")}, {"TRCK", id3_text(0, "7")}})),
       [](Tags& t) { t.track = 5; }},
      {"TRCK 0 lets a later frame set the track",
       mp3(make_id3v2(3, {{"TRCK", id3_text(0, "0")}, {"TRCK", id3_text(0, "3")}, {"TPOS", id3_text(0, "2/2")}})),
       [](Tags& t) { t.track = 3; t.disc = 2; }},
      {"TXXX conductor (lower case) and an unknown description",
       mp3(make_id3v2(4, {{"TXXX", utf8(std::string("conductor\0Karajan", 17))},
                          {"TXXX", utf8(std::string("MOOD\0calm", 9))},
                          {"TXXX", utf8("ALBUMARTIST")}})),
       [](Tags& t) { t.conductors = {"Karajan"}; }},
      {"TIPL and TMCL pairs",
       mp3(make_id3v2(4, {{"TIPL", utf8(std::string("producer\0Ann\0mix\0Bob\0odd", 24))},
                          {"TMCL", utf8(std::string("piano\0Carl", 10))}})),
       [](Tags& t) {
         // Both frames feed one list in frame order, each pair joined as "role: name". The last
         // value of TIPL, "odd", has no partner and adds nothing.
         t.involvedPeople = {"producer: Ann", "mix: Bob", "piano: Carl"};
         // The roles of TMCL also count as instruments. Those of TIPL do not, so "producer" and
         // "mix" are absent here.
         t.instruments = {"piano"};
       }},
      {"ID3v2.3 IPLS", mp3(make_id3v2(3, {{"IPLS", id3_text(0, std::string("engineer\0Dan", 12))}})),
       [](Tags& t) { t.involvedPeople = {"engineer: Dan"}; }},
      {"the other single fields",
       mp3(make_id3v2(4, {{"TDRC", utf8("2001-02-03")}, {"TYER", utf8("1999")}, {"TPE2", utf8("AA")},
                          {"TCOM", utf8("C")}, {"TPE3", utf8("K")}, {"TPUB", utf8("P")}, {"TSST", utf8("S")},
                          {"MVNM", utf8("Allegro")}, {"MVIN", utf8("1/4")}, {"COMM", utf8("ignored")}})),
       [](Tags& t) {
         // TDRC comes first in the tag and is kept; the later TYER with "1999" must not replace
         // it.
         t.date = "2001-02-03";
         t.albumArtists = {"AA"};
         t.composers = {"C"};
         t.conductors = {"K"};
         t.publisher = "P";
         t.discSubtitle = "S";
         t.movementName = "Allegro";
         // The movement number stays text with its total, unlike TRCK, where "5/12" becomes the
         // number 5. The COMM frame of this row leaves no trace in the record.
         t.movement = "1/4";
       }},
      {"ID3v2.2 frames through the id table",
       mp3(make_id3v2(2, {{"TT2", id3_text(0, "T")}, {"TP1", id3_text(0, "A")}, {"TAL", id3_text(0, "Al")},
                          {"TP2", id3_text(0, "AA")}, {"TCO", id3_text(0, "(8)")}, {"TCM", id3_text(0, "C")},
                          {"TYE", id3_text(0, "1990")}, {"TRK", id3_text(0, "2")}, {"TPA", id3_text(0, "1")},
                          {"TXX", id3_text(0, std::string("WORK\0Op. 1", 10))}, {"TOA", id3_text(0, "x")}})),
       [](Tags& t) {
         // The three-letter ids lead to the same fields as their four-letter counterparts, and
         // "(8)" goes through the genre table to Jazz. TOA sets nothing.
         t.title = "T"; t.artists = {"A"}; t.album = "Al"; t.albumArtists = {"AA"}; t.genres = {"Jazz"};
         // The work comes from a TXX frame: its text before the zero byte, "WORK", picks the field
         // and the rest is the value.
         t.composers = {"C"}; t.date = "1990"; t.track = 2; t.disc = 1; t.work = "Op. 1";
       }},
      {"ID3v2.2 with the compression flag is not read",
       [] {
         Bytes tag = make_id3v2(2, {{"TT2", id3_text(0, "T")}});
         // Byte 5 of the tag header holds the flags, after "ID3" and two version bytes. In version
         // 2.2 bit 0x40 means that the tag as a whole is compressed, so even the plain TT2 frame
         // must not be read.
         tag[5] = 0x40;
         return mp3(tag);
       }(),
       [](Tags&) {}},
      {"ID3v2.3 extended header", mp3(make_id3v2(3, {{"TIT2", utf8("T")}}, {.extended_header = 10})),
       [](Tags& t) { t.title = "T"; }},
      {"ID3v2.4 extended header", mp3(make_id3v2(4, {{"TIT2", utf8("T")}}, {.extended_header = 6})),
       [](Tags& t) { t.title = "T"; }},
      {"ID3v2.4 data length indicator and grouping",
       mp3(make_id3v2(4, {{"TIT2", fixtures::concat(Bytes{0, 0, 0, 2}, utf8("T")), 0x01},
                          {"TALB", fixtures::concat(Bytes{9}, utf8("Al")), 0x40}})),
       [](Tags& t) { t.title = "T"; t.album = "Al"; }},
      {"ID3v2.4 frame unsynchronisation", mp3(make_id3v2(4, {{"TPE1", fixtures::unsynchronised(id3_text(0, "\xFF\xFE" "x")), 0x02}})),
       [](Tags& t) { t.artists = {"\xC3\xBF\xC3\xBEx"}; }},
      {"ID3v2.4 whole-tag unsynchronisation: text read, no picture",
       mp3(make_id3v2(4, {{"TIT2", id3_text(0, "\xFF\xE0")}, {"APIC", fixtures::id3_apic(4, 3, jpg)}},
                      {.unsynchronise = true})),
       [](Tags& t) { t.title = "\xC3\xBF\xC3\xA0"; }},
      {"ID3v2.3 whole-tag unsynchronisation: text read, no picture",
       mp3(make_id3v2(3, {{"TIT2", id3_text(0, "\xFF\xE0" "a")}, {"APIC", fixtures::id3_apic(3, 3, jpg)}},
                      {.unsynchronise = true})),
       [](Tags& t) { t.title = "\xC3\xBF\xC3\xA0" "a"; }},
      {"ID3v2.3 compressed and encrypted frames are skipped",
       mp3(make_id3v2(3, {{"TIT2", utf8("zipped"), 0x80}, {"TIT2", utf8("secret"), 0x40}, {"TIT2", utf8("T")}})),
       [](Tags& t) { t.title = "T"; }},
      {"ID3v2.4 compressed frame is skipped", mp3(make_id3v2(4, {{"TIT2", utf8("zipped"), 0x08}, {"TIT2", utf8("T")}})),
       [](Tags& t) { t.title = "T"; }},
      {"padding ends the walk", mp3(make_id3v2(3, {{"TIT2", utf8("T")}}, {.padding = 100})),
       [](Tags& t) { t.title = "T"; }},
      {"an empty frame body is skipped", mp3(make_id3v2(3, {{"TIT2", {}}, {"TIT2", utf8("T")}})),
       [](Tags& t) { t.title = "T"; }},
      {"a frame running past the tag ends the walk",
       [] {
         Bytes tag = make_id3v2(3, {{"TPE1", utf8("A")}, {"TIT2", utf8("T")}});
         // The tag header takes 10 bytes, the first frame header 10 and its body 2 (encoding byte
         // and "A"), so the second frame starts at 22. Its size field covers 26 to 29, and byte 29
         // is the lowest one: the size becomes 127 for a body of 2 bytes.
         tag[10 + 10 + 2 + 7] = 0x7F;  // the second frame's size
         // Audio follows the tag, so the 127 bytes claimed still lie inside the file. The reader
         // has to measure the frame against the end of the tag, not of the file.
         return mp3(tag);
       }(),
       [](Tags& t) { t.artists = {"A"}; }},
      {"a tag whose size runs past the file end is read up to the end",
       [] {
         Bytes tag = make_id3v2(3, {{"TIT2", utf8("T")}, {"TPE1", utf8("A")}});
         // Byte 6 is the top byte of the tag size, which carries 7 bits per byte. 0x7F there
         // claims 127 * 2^21 bytes, about 254 MiB.
         tag[6] = 0x7F;
         // Returned without audio behind it, so the file ends exactly where the last frame does
         // and both frames are complete.
         return tag;
       }(),
       [](Tags& t) { t.title = "T"; t.artists = {"A"}; }},
      {"APIC other, then front cover", [&] {
         // Picture type 0 is "other" and 3 the front cover. The front cover wins although it comes
         // second.
         return mp3(make_id3v2(3, {{"APIC", fixtures::id3_apic(3, 0, png)}, {"APIC", fixtures::id3_apic(3, 3, jpg, "front")}}));
       }(), {}},
      {"two front covers keep the first", [&] {
         return mp3(make_id3v2(4, {{"APIC", fixtures::id3_apic(4, 3, png)}, {"APIC", fixtures::id3_apic(4, 3, png2)}}));
       }(), {}},
      {"an APIC that is no image, then a JPEG", [&] {
         // The first frame is typed as a front cover, but its 50 bytes of 0x42 have no image
         // signature, so it must not block the JPEG behind it, which is only of type 4.
         return mp3(make_id3v2(3, {{"APIC", fixtures::id3_apic(3, 3, Bytes(50, 0x42))}, {"APIC", fixtures::id3_apic(3, 4, jpg)}}));
       }(), {}},
      {"APIC with a UTF-16 description", [&] {
         // The 11 bytes are the MIME type with its zero byte and picture type 3. The description
         // that follows holds its own mark and ends in a 16-bit zero. In little-endian order "d"
         // and the terminator are 64 00 00 00, so the end has to be sought in whole units: a
         // search byte by byte would stop one byte early and shift the image offset.
         return mp3(make_id3v2(3, {{"APIC", fixtures::concat(
             fixtures::concat(Bytes{1}, fixtures::bytes_of(std::string("image/png\0\x03", 11))),
             fixtures::concat(fixtures::utf16_bytes(std::u16string(u"\uFEFFd\0", 3), false, false), png))}}));
       }(), {}},
      {"ID3v2.2 PIC", [&] { return mp3(make_id3v2(2, {{"PIC", fixtures::id3_apic(2, 3, jpg)}})); }(), {}},
      {"both tags: title from ID3v2, album from ID3v1",
       mp3(make_id3v2(3, {{"TIT2", utf8("v2")}}), fixtures::make_id3v1({.title = "v1", .artist = "Art", .album = "Alb",
                                                                          .year = "1987", .track = 9, .genre = 17})),
       [](Tags& t) {
         // ID3v1 fills only what ID3v2 left empty: "v1" does not replace the title, while the
         // other fields come from the trailing tag, with genre 17 read as Rock.
         t.title = "v2"; t.artists = {"Art"}; t.album = "Alb"; t.date = "1987"; t.track = 9; t.genres = {"Rock"};
       }},
      {"ID3v1 genre 255 and Latin-1 text",
       mp3({}, fixtures::make_id3v1({.title = "Caf\xE9  ", .genre = 255})),
       [](Tags& t) { t.title = "Caf\xC3\xA9"; }},
      {"a tag not at offset 0 is not read",
       fixtures::concat(fixtures::make_mp3({.frames = 4}), make_id3v2(3, {{"TIT2", utf8("T")}})), [](Tags&) {}},
  };
  // Picture rows: the expectation follows from where the image landed in the file.
  for (Row& row : r) {
    // Rows that expect an empty record hold a function that does nothing, which is not the same as
    // an empty function, so they are passed over here.
    if (row.want) continue;
    // Rows are matched by their text. Renaming a picture row means changing it below too, or its
    // expectation stays empty and Table stops at it.
    const std::string name = row.name;
    if (name == "APIC other, then front cover") row.want = picture_at(row.file, jpg, "jpg");
    if (name == "two front covers keep the first") row.want = picture_at(row.file, png, "png");
    if (name == "an APIC that is no image, then a JPEG") row.want = picture_at(row.file, jpg, "jpg");
    if (name == "APIC with a UTF-16 description") row.want = picture_at(row.file, png, "png");
    if (name == "ID3v2.2 PIC") row.want = picture_at(row.file, jpg, "jpg");
  }
  return r;
}

// Runs each row through a real file in one temporary directory and compares complete records, so a
// value that lands in the wrong field fails as surely as a missing one.
TEST(Id3Tags, Table) {
  testsupport::TempDir dir;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Tags want;
    // Calling an empty std::function throws. The assertion ends the test at that row instead, with
    // its name in the trace.
    ASSERT_TRUE(row.want);
    row.want(want);
    EXPECT_EQ(librarytest::probe_bytes(dir, row.file, kFormatMp3).tags, want);
  }
}

TEST(Id3Tags, TagSize) {
  testsupport::TempDir dir;
  // Padding and footer are both present because the returned size must span them. The size stored
  // in an ID3v2 header leaves out the 10 bytes of the header and the 10 of the footer.
  const Bytes tag = make_id3v2(4, {{"TIT2", utf8("T")}}, {.padding = 5, .footer = true});
  const std::string path = dir.put("t.mp3", std::string(tag.begin(), tag.end()));
  const auto f = platform::file_open_random(path, nullptr);
  EXPECT_EQ(id3v2_tag_size(f, 0), tag.size());
  // One byte further on there is no "ID3" marker, and the answer is 0 rather than an error.
  EXPECT_EQ(id3v2_tag_size(f, 1), 0u);
  // The checks above are EXPECT, not ASSERT, so this line is reached and the handle closed even
  // when one of them fails.
  platform::file_close(f);
}

}  // namespace
}  // namespace library
