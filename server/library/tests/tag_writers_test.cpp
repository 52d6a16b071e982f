// Tag writers: the ID3v2.4 and Vorbis comment bytes, the RIFF/FORM chunk with its
// alignment and pad bytes, the FLAC rewrite (blocks kept, one padding block, audio
// unchanged, accepted by the flac tools), refusals, size limits, and what the library's
// readers find in a written file.
#include "server/library/tag_writers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/testing/media_fixtures.h"
#include "common/text_unicode.h"
#include "platform/fs.h"
#include "platform/tests/test_support.h"
#include "server/library/probe.h"

namespace library {
namespace {

using fixtures::Bytes;

// A literal turned into a string_view ends at its first NUL, so expected bytes that hold zeros are
// joined from Bytes{...} lists instead of being written in the text.
Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes operator+(Bytes a, const Bytes& c) {
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

class TagWriters : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const Bytes& bytes) {
    return dir_.put(name, std::string(bytes.begin(), bytes.end()));
  }
  // A file that can't be read comes back as empty bytes, so a missing copy shows up as a failed
  // comparison in the test.
  static Bytes read(const std::string& path) {
    const auto text = platform::read_file(path);
    return text ? Bytes(text->begin(), text->end()) : Bytes{};
  }
  testsupport::TempDir dir_;
};

TEST(Id3v2Tag, FramesByteForByte) {
  TagRecord t;
  t.title = "T";
  t.artists = {"A", "", "B"};  // the empty item is skipped, one NUL between the others
  t.track = 3;
  // Each frame is a 10-byte header, one encoding byte (3 for UTF-8) and the text, and its size
  // leaves out the header: TPE1 holds 1 + 1 + 1 + 1 = 4 bytes. The tag's size leaves out its own
  // 10-byte header in the same way: 12 + 14 + 12 = 38.
  const Bytes expected = b("ID3") + Bytes{4, 0, 0, 0, 0, 0, 38} +           //
                         b("TIT2") + Bytes{0, 0, 0, 2, 0, 0, 3} + b("T") +  //
                         b("TPE1") + Bytes{0, 0, 0, 4, 0, 0, 3} + b("A") + Bytes{0} + b("B") +
                         b("TRCK") + Bytes{0, 0, 0, 2, 0, 0, 3} + b("3");
  EXPECT_EQ(build_id3v2_tag(t), expected);
}

TEST(Id3v2Tag, EveryFrameInOrderAndSyncsafeSizes) {
  TagRecord t{.title = std::string(200, 't'), .album = "Al", .date = "1999", .artists = {"A"},
              .albumArtists = {"P"}, .genres = {"Rock", "(17)"}, .composers = {"C"}, .track = 12, .disc = 2};
  const Bytes tag = build_id3v2_tag(t);
  // 200 + 1 = 201 = 1 * 128 + 73: the frame size in 7-bit groups.
  EXPECT_EQ(Bytes(tag.begin() + 14, tag.begin() + 18), (Bytes{0, 0, 1, 73}));
  std::vector<std::string> ids;
  // Walks the frames from just behind the tag header. Only the two low size bytes are read, which
  // is enough for frames below 128 * 128 = 16384 bytes. For the title they give 1 << 7 | 73 = 201,
  // so the next frame starts 211 bytes further on.
  for (size_t at = 10; at + 10 <= tag.size();) {
    ids.emplace_back(tag.begin() + at, tag.begin() + at + 4);
    at += 10 + (tag[at + 6] << 7 | tag[at + 7]);
  }
  // The frames don't follow the order of the record's fields: the date comes only after the
  // artists and the two numbers.
  EXPECT_EQ(ids, (std::vector<std::string>{"TIT2", "TALB", "TPE1", "TPE2", "TRCK", "TPOS", "TDRC", "TCON", "TCOM"}));
  const size_t body = tag.size() - 10;
  // Each size byte carries 7 bits, so a body below 16384 bytes leaves the first two at 0.
  EXPECT_EQ(Bytes(tag.begin() + 6, tag.begin() + 10),
            (Bytes{0, 0, static_cast<uint8_t>(body >> 7), static_cast<uint8_t>(body & 0x7F)}));
}

// A record with nothing to write still gives a bare header. An empty result stands for a tag that
// is too large, so the two cases stay distinct.
TEST(Id3v2Tag, EmptyRecordAndZeroNumbers) {
  EXPECT_EQ(build_id3v2_tag({}), (Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}));
  // A list of empty items gives no frame at all, and the number 0 counts as not set.
  EXPECT_EQ(build_id3v2_tag({.artists = {"", ""}, .track = 0, .disc = 0}).size(), 10u);
}

TEST(Id3v2Tag, BeyondTheSyncsafeSizeIsRefused) {
  TagRecord t;
  t.title.assign(kId3BodyLimit, 'x');  // with its frame header the body passes 2^28 - 1
  EXPECT_TRUE(build_id3v2_tag(t).empty());
  // The 11 bytes taken off are the frame header's 10 and the encoding byte.
  t.title.resize(kId3BodyLimit - 11);  // exactly fills the largest body
  const Bytes tag = build_id3v2_tag(t);
  ASSERT_EQ(tag.size(), 10 + kId3BodyLimit);
  // Four groups of seven set bits make 2^28 - 1 = 268435455, the largest size the header can
  // state.
  EXPECT_EQ(Bytes(tag.begin() + 6, tag.begin() + 10), (Bytes{0x7F, 0x7F, 0x7F, 0x7F}));
}

// Lays out a comment block independently of the writer: vendor length and text, the count, then
// each comment behind its own length, with all numbers little-endian in 4 bytes. The count is a
// separate parameter so that a case can claim more comments than follow. No framing bit closes the
// block, because FLAC stores it without one.
Bytes vc(std::string_view vendor, const std::vector<std::string>& comments, uint32_t count) {
  Bytes out;
  fixtures::append_le(out, vendor.size(), 4);
  fixtures::append_text(out, vendor);
  fixtures::append_le(out, count, 4);
  for (const std::string& c : comments) {
    fixtures::append_le(out, c.size(), 4);
    fixtures::append_text(out, c);
  }
  return out;
}

TEST(VorbisComment, OldCommentsKeptThenNewFields) {
  // An empty old block means the file had none. In the damaged cases the writer keeps what can be
  // read whole and counts again: a claimed 5 with one comment present becomes 2 after the album is
  // added, and "B=22" with its last byte gone is left out. A vendor length of 9 with only 4 bytes
  // behind it makes the old block unusable, so the result starts from our vendor.
  struct Case {
    const char* what;
    Bytes old;
    TagRecord tags;
    Bytes expected;
  } cases[] = {
      {"no old block: our vendor", {}, {.title = "New", .track = 4},
       vc("Orvel Dravik Media Server", {"TITLE=New", "TRACKNUMBER=4"}, 2)},
      {"an old TITLE stays, the new one follows", vc("v", {"TITLE=x"}, 1), {.title = "y"},
       vc("v", {"TITLE=x", "TITLE=y"}, 2)},
      {"a count that claims more than is there", vc("v", {"A=1"}, 5), {.album = "B"},
       vc("v", {"A=1", "ALBUM=B"}, 2)},
      {"a comment cut short is dropped", fixtures::cut(vc("v", {"A=1", "B=22"}, 2), 1), {},
       vc("v", {"A=1"}, 1)},
      {"a vendor longer than the block", Bytes{9, 0, 0, 0, 'v', 0, 0, 0}, {.title = "t"},
       vc("Orvel Dravik Media Server", {"TITLE=t"}, 1)},
      {"every field in order, empty ones skipped", {},
       {.title = "T", .album = "A", .date = "2001", .artists = {"X", "", "Y"}, .albumArtists = {"P"},
        .genres = {"G"}, .composers = {"C"}, .track = 1, .disc = 2},
       vc("Orvel Dravik Media Server",
          {"TITLE=T", "ALBUM=A", "ARTIST=X", "ARTIST=Y", "ALBUMARTIST=P", "TRACKNUMBER=1", "DISCNUMBER=2",
           "DATE=2001", "GENRE=G", "COMPOSER=C"},
          10)},
  };
  for (const Case& c : cases) EXPECT_EQ(build_vorbis_comment(c.tags, c.old), c.expected) << c.what;
}

// A WAV whose length is odd and matches its header: an odd chunk without its pad byte.
Bytes odd_wav() {
  Bytes wav = fixtures::make_wav({.bits = 16, .channels = 1, .frames = 10});
  // The chunk takes 8 + 3 = 11 bytes behind 20 bytes of samples, which makes the file's length
  // odd.
  wav = wav + b("note") + Bytes{3, 0, 0, 0, 'a', 'b', 'c'};
  // The size field must count the added chunk too, or the writer would refuse the file because its
  // size doesn't match its header.
  fixtures::put_le32(wav, 4, static_cast<uint32_t>(wav.size() - 8));
  return wav;
}

TEST_F(TagWriters, ChunkAppendedWithAlignmentAndPadBytes) {
  const Bytes even_tag = build_id3v2_tag({.title = "T"});  // 10 + 11 + 1 = 22
  const Bytes odd_tag = build_id3v2_tag({.title = "Ti"});  // 23
  ASSERT_EQ(even_tag.size() % 2, 0u);
  ASSERT_EQ(odd_tag.size() % 2, 1u);
  const Bytes wav = fixtures::make_wav({.frames = 10});
  const Bytes aiff = fixtures::make_aiff({.frames = 10});
  // The expected bytes of the even cases hold no alignment byte, so they are right only while the
  // fixture's length is even.
  ASSERT_EQ(wav.size() % 2, 0u);
  struct Case {
    const char* what;
    Bytes source;
    bool form;
    const Bytes& tag;
    // The chunk's size field gives the tag's length without the pad byte: 23 for an odd tag that
    // takes up 24 bytes. An alignment byte in front belongs to the chunk before it and is counted
    // only in the outer size.
    Bytes appendix;  // after the source bytes
  } cases[] = {
      {"even WAV, even tag", wav, false, even_tag, b("id3 ") + Bytes{22, 0, 0, 0} + even_tag},
      {"even WAV, odd tag: a pad byte", wav, false, odd_tag, b("id3 ") + Bytes{23, 0, 0, 0} + odd_tag + Bytes{0}},
      {"odd WAV: an alignment byte first", odd_wav(), false, odd_tag,
       Bytes{0} + b("id3 ") + Bytes{23, 0, 0, 0} + odd_tag + Bytes{0}},
      {"AIFF: upper-case id, big-endian", aiff, true, odd_tag, b("ID3 ") + Bytes{0, 0, 0, 23} + odd_tag + Bytes{0}},
  };
  for (const Case& c : cases) {
    const std::string source = put("source", c.source);
    // All cases share these two paths, so from the second case on the writer also has to replace
    // an existing copy.
    const std::string copy = dir_.file("copy");
    std::string error;
    ASSERT_TRUE(write_riff_id3_copy(source, copy, c.form, c.tag, &error)) << c.what << ": " << error;
    Bytes expected = c.source + c.appendix;
    // The outer size counts everything after the first 8 bytes, alignment and pad bytes included.
    // It is the only part of the source's bytes that differs in the copy, little-endian for RIFF
    // and big-endian for FORM.
    const uint32_t form_size = static_cast<uint32_t>(expected.size() - 8);
    if (c.form) {
      fixtures::put_be32(expected, 4, form_size);
    } else {
      fixtures::put_le32(expected, 4, form_size);
    }
    EXPECT_EQ(read(copy), expected) << c.what;
    EXPECT_EQ(read(source), c.source) << c.what << ": the source never changes";
  }
}

TEST_F(TagWriters, RiffFormRefusals) {
  const Bytes wav = fixtures::make_wav({.frames = 10});
  const Bytes aiff = fixtures::make_aiff({.frames = 10});
  const Bytes tag = build_id3v2_tag({.title = "T"});
  // Each case breaks one condition and expects its exact error text. An existing ID3 chunk is
  // found in either spelling, whichever one the format's own writer uses. The 11-byte file is one
  // byte short of the 12 that the id, the size and the form type need.
  struct Case {
    const char* what;
    Bytes source;
    bool form;
    const char* error;
  } cases[] = {
      {"WAV with an upper-case ID3 chunk", fixtures::insert_chunk(wav, "data", "ID3 ", tag), false,
       "already has an ID3 chunk"},
      {"AIFF with a lower-case id3 chunk", fixtures::append_chunk(aiff, "id3 ", tag), true, "already has an ID3 chunk"},
      {"one byte past the RIFF size", wav + Bytes{0}, false, "the file's size doesn't match its header"},
      {"RF64", fixtures::make_rf64({.frames = 10}), false, "not a plain RIFF/FORM file"},
      {"a WAV as a FORM file", wav, true, "not a plain RIFF/FORM file"},
      {"11 bytes", fixtures::cut(wav, wav.size() - 11), false, "too short"},
  };
  for (const Case& c : cases) {
    const std::string source = put("source", c.source);
    std::string error;
    EXPECT_FALSE(write_riff_id3_copy(source, dir_.file("copy"), c.form, tag, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // A refusal must leave the source as it was, just as a successful write does.
    EXPECT_EQ(read(source), c.source) << c.what;
  }
  std::string error;
  EXPECT_FALSE(write_riff_id3_copy(dir_.file("missing"), dir_.file("copy"), false, tag, &error));
  EXPECT_EQ(error, "can't open");
}

TEST_F(TagWriters, RiffSizeBeyond32BitsIsRefusedNotWrapped) {
  // A sparse file whose RIFF size is near the 32-bit end: the chunk cannot be added.
  const uint64_t length = 0xFFFFFFF8u;
  Bytes head = b("RIFF") + Bytes{0xF0, 0xFF, 0xFF, 0xFF} + b("WAVEdata");
  // The head is 20 bytes long with this field, so the data chunk claims all the rest of the file.
  fixtures::append_le(head, length - 20, 4);
  const std::string source = put("big.wav", head);
  // Extending the file adds zeros without writing them, so the test needs little disk space where
  // the file system supports sparse files.
  std::filesystem::resize_file(source, length);
  std::string error;
  EXPECT_FALSE(write_riff_id3_copy(source, dir_.file("copy"), false, build_id3v2_tag({.title = "T"}), &error));
  EXPECT_EQ(error, "the tagged file would be too large for its 32-bit RIFF/FORM size");
  // The size has to be checked before the copy is created, so that a refusal leaves nothing
  // behind.
  EXPECT_FALSE(platform::path_exists(dir_.file("copy")));
}

// Metadata blocks of a native FLAC file: (header byte, body).
std::vector<std::pair<uint8_t, Bytes>> flac_blocks(const Bytes& flac, size_t* audio) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  size_t at = 4;
  for (bool last = false; !last && at + 4 <= flac.size();) {
    // The length is 24 bits, big-endian, and doesn't count the block's 4-byte header.
    const size_t len = size_t{flac[at + 1]} << 16 | size_t{flac[at + 2]} << 8 | flac[at + 3];
    last = flac[at] & 0x80;
    // The header byte is kept whole, with the last flag in its top bit, so that comparisons also
    // show which block ends the metadata. When the loop is done, audio receives the offset just
    // past that block.
    out.push_back({flac[at], Bytes(flac.begin() + at + 4, flac.begin() + at + 4 + len)});
    at += 4 + len;
  }
  *audio = at;
  return out;
}

// The shell's "command -v" exits with 0 only when it finds the name. The name goes into the
// command unquoted, so pass plain program names.
bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A failed command is marked in the text itself, so it becomes visible wherever a test prints
    // the output.
    if (pclose(p) != 0) out += "\n(exit status not 0)";
  }
  return out;
}

TEST_F(TagWriters, FlacRewriteKeepsBlocksAndAudio) {
  const Bytes base = fixtures::make_flac({.frames = 20000, .seek_points = 4, .padding = 100, .comment = true});
  const Bytes picture = fixtures::flac_picture(3, "image/jpeg", fixtures::jpeg_bytes(300));
  // The source holds several paddings and an old comment among the blocks to keep, so the test
  // shows that the writer drops or merges them wherever they stand.
  const Bytes source_bytes = fixtures::flac_with_blocks(
      base, {{1, Bytes(17)}, {6, picture}, {4, fixtures::vorbis_comment({"TITLE=x"}, "enc")}, {1, Bytes(5)}});
  const std::string source = put("in.flac", source_bytes);
  const std::string copy = dir_.file("out.flac");
  std::string error;
  ASSERT_TRUE(write_flac_tags(source, copy, {.title = "New", .artists = {"A"}}, &error)) << error;
  const Bytes out = read(copy);
  ASSERT_EQ(Bytes(out.begin(), out.begin() + 4), b("fLaC"));

  size_t in_audio = 0, out_audio = 0;
  std::vector<std::pair<uint8_t, Bytes>> kept;
  Bytes old_comment;  // the last VORBIS_COMMENT block of the source
  for (auto& [head, body] : flac_blocks(source_bytes, &in_audio)) {
    // The mask removes the last flag and leaves the block type: 1 is PADDING, 4 is VORBIS_COMMENT.
    // Each comment block found overwrites the one before, so the last one wins.
    if ((head & 0x7F) == 4) old_comment = body;
    // Kept blocks are stored without the last flag, because in the copy only the new padding at
    // the end may carry it.
    if ((head & 0x7F) != 1 && (head & 0x7F) != 4) kept.push_back({static_cast<uint8_t>(head & 0x7F), body});
  }
  ASSERT_EQ(kept.size(), 3u);  // STREAMINFO, PICTURE, SEEKTABLE
  std::vector<std::pair<uint8_t, Bytes>> expected = kept;
  // The comment's bytes are checked in the VorbisComment test; here the same function shows that
  // the right old block went into it and that it follows the kept blocks.
  expected.push_back({4, build_vorbis_comment({.title = "New", .artists = {"A"}}, old_comment)});
  // 0x81 is the last flag 0x80 with type 1, so the fresh padding ends the metadata.
  expected.push_back({0x81, Bytes(8192, 0)});
  EXPECT_EQ(flac_blocks(out, &out_audio), expected);
  EXPECT_EQ(kept.front().first, 0) << "STREAMINFO stays first";
  // The audio starts at a different offset in each file, so each side is cut at its own end of
  // metadata.
  EXPECT_EQ(Bytes(out.begin() + out_audio, out.end()), Bytes(source_bytes.begin() + in_audio, source_bytes.end()));
  EXPECT_EQ(read(source), source_bytes);

  // The byte checks above have run by now, so a machine without the tools skips only the outside
  // check.
  if (!have_tool("flac") || !have_tool("metaflac")) GTEST_SKIP() << "flac tools not installed";
  EXPECT_EQ(std::system(("flac -t -s '" + copy + "'").c_str()), 0);
  const std::string listing = run("metaflac --list '" + copy + "'");
  size_t blocks = 0, paddings = 0;
  // Moving on by one after each hit keeps find from returning the same place forever.
  for (size_t at = 0; (at = listing.find("METADATA block #", at)) != std::string::npos; ++at) ++blocks;
  for (size_t at = 0; (at = listing.find("type: 1 (PADDING)", at)) != std::string::npos; ++at) ++paddings;
  EXPECT_EQ(paddings, 1u) << listing;
  const size_t last = listing.rfind("METADATA block #");
  ASSERT_NE(last, std::string::npos) << listing;
  // From here on only the final block's lines are searched, so the flag and length found must
  // belong to the padding.
  const std::string tail = listing.substr(last);
  EXPECT_NE(tail.find("type: 1 (PADDING)"), std::string::npos) << listing;
  EXPECT_NE(tail.find("is last: true"), std::string::npos) << listing;
  EXPECT_NE(tail.find("length: 8192"), std::string::npos) << listing;
  EXPECT_EQ(blocks, expected.size()) << listing;
}

TEST_F(TagWriters, FlacWithTwoPaddingsAndNoComment) {
  Bytes base = fixtures::make_flac({.frames = 1000});
  size_t audio = 0;
  // Only STREAMINFO, marked last, then two paddings added by the fixture.
  const auto blocks = flac_blocks(base, &audio);
  // 0x80 marks a STREAMINFO of 34 bytes as the last block. The writer has to clear that flag once
  // other blocks follow, which the check for a header byte of 0 shows.
  Bytes bare = b("fLaC") + Bytes{0x80, 0, 0, 34} + blocks.front().second + Bytes(base.begin() + audio, base.end());
  const Bytes source_bytes = fixtures::flac_with_blocks(bare, {{1, Bytes(10)}, {1, Bytes(20)}});
  const std::string source = put("in.flac", source_bytes);
  std::string error;
  ASSERT_TRUE(write_flac_tags(source, dir_.file("out.flac"), {}, &error)) << error;
  size_t out_audio = 0;
  const auto out = flac_blocks(read(dir_.file("out.flac")), &out_audio);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].first, 0);
  // An empty record still gets a comment block, with our vendor and a count of 0.
  EXPECT_EQ(out[1], (std::pair<uint8_t, Bytes>{4, vc("Orvel Dravik Media Server", {}, 0)}));
  EXPECT_EQ(out[2], (std::pair<uint8_t, Bytes>{0x81, Bytes(8192, 0)}));
}

TEST_F(TagWriters, FlacRefusals) {
  const Bytes flac = fixtures::make_flac({.frames = 1000});
  Bytes damaged = flac;
  // Byte 5 is the top byte of the 24-bit length behind "fLaC" and the block's first header byte.
  // The length becomes 0x7F0022 = 8323106 instead of 34.
  damaged[5] = 0x7F;  // STREAMINFO's length now reaches past the end
  struct Case {
    const char* what;
    Bytes source;
    const char* error;
  } cases[] = {
      {"an ID3v2 tag before fLaC", fixtures::make_id3v2(4, {{"TIT2", fixtures::id3_text(3, "x")}}) + flac,
       "no fLaC header"},
      {"a block past the end", damaged, "metadata damaged"},
      {"no block with the last flag", Bytes(flac.begin(), flac.begin() + 4 + 4 + 34) + Bytes{}, "metadata not readable"},
  };
  // The third source ends right after STREAMINFO. With its last flag cleared, the writer looks for
  // another block header and finds the end of the file, which has its own error text.
  cases[2].source[4] &= 0x7F;
  for (const Case& c : cases) {
    const std::string source = put("in.flac", c.source);
    std::string error;
    EXPECT_FALSE(write_flac_tags(source, dir_.file("out.flac"), {.title = "t"}, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  std::string error;
  EXPECT_FALSE(write_flac_tags(dir_.file("missing"), dir_.file("out.flac"), {}, &error));
  EXPECT_EQ(error, "can't open");
}

TEST_F(TagWriters, FlacCommentBeyond24BitsIsRefused) {
  const std::string source = put("in.flac", fixtures::make_flac({.frames = 1000}));
  std::string error;
  TagRecord t;
  // The title alone has as many bytes as the limit, so the vendor, the length fields and "TITLE="
  // push the block over it.
  t.title.assign(kFlacBlockLimit, 'x');
  EXPECT_FALSE(write_flac_tags(source, dir_.file("out.flac"), t, &error));
  EXPECT_EQ(error, "the tags are too large for a FLAC comment block");
}

TEST_F(TagWriters, WrittenTagsReadBackThroughTheLibrary) {
  const TagRecord record{.title = "Song", .album = "Album", .date = "1999", .artists = {"A", "B"},
                         .albumArtists = {"P"}, .genres = {"Jazz"}, .composers = {"C"}, .track = 7, .disc = 2};
  // The WAV source has an odd length, so the reader must find the chunk behind an alignment byte
  // as well.
  struct Case {
    const char* what;
    AudioFormat format;
    Bytes source;
  } cases[] = {
      {"WAV", kFormatWav, odd_wav()},
      {"AIFF", kFormatAiff, fixtures::make_aiff({.frames = 100})},
      {"FLAC", kFormatFlac, fixtures::make_flac({.frames = 1000})},
  };
  for (const Case& c : cases) {
    const std::string source = put("in", c.source);
    const std::string copy = dir_.file("out");
    std::string error;
    const bool ok = c.format == kFormatFlac
                        ? write_flac_tags(source, copy, record, &error)
                        : write_riff_id3_copy(source, copy, c.format == kFormatAiff, build_id3v2_tag(record), &error);
    ASSERT_TRUE(ok) << c.what << ": " << error;
    const Bytes out = read(copy);
    AudioProps props;
    Tags tags;
    // The size passed is that of the written copy, which differs from the source's once the tags
    // are in.
    ASSERT_TRUE(probe_audio_file(utf8_to_wide(copy), c.format, out.size(), props, tags)) << c.what;
    EXPECT_EQ(tag_record_of(tags).title, record.title) << c.what;
    EXPECT_EQ(tags.album, record.album) << c.what;
    EXPECT_EQ(tags.date, record.date) << c.what;
    EXPECT_EQ(tags.artists, record.artists) << c.what;
    EXPECT_EQ(tags.albumArtists, record.albumArtists) << c.what;
    EXPECT_EQ(tags.genres, record.genres) << c.what;
    EXPECT_EQ(tags.composers, record.composers) << c.what;
    EXPECT_EQ(tags.track, record.track) << c.what;
    EXPECT_EQ(tags.disc, record.disc) << c.what;
  }
}

}  // namespace
}  // namespace library
