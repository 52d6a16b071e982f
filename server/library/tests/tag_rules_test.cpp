// The field rules every tag reader shares: numbers, genres, the key table, gap filling.
#include "server/library/tags.h"

#include <gtest/gtest.h>

#include "server/library/id3.h"

namespace library {
namespace {

// Leading spaces are skipped but a tab is not, and reading stops at the first other character or
// after six digits, so "1234567" gives 123456 and cannot overflow. A result of 0 means either no
// number or a real 0.
TEST(ParseLeadingNumber, Table) {
  const struct {
    const char* in;
    uint32_t out;
  } rows[] = {{"3/12", 3}, {" 07", 7}, {"A1", 0}, {"1234567", 123456}, {"", 0},
              {"  ", 0},   {"99999", 99999}, {"100000", 100000}, {"\t5", 0}, {"0", 0}};
  for (const auto& r : rows) EXPECT_EQ(parse_leading_number(r.in), r.out) << r.in;
}

// Text after a bracketed number wins over the number, so "(13)Synthpop" is Synthpop and not Pop. A
// number outside the table, even one too long for an integer, comes back as the text it was, and
// the short forms RX and CR count in capitals only.
TEST(ResolveId3Genre, Table) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"(17)", "Rock"},     {"17", "Rock"},           {"(13)", "Pop"},  {"(13)Synthpop", "Synthpop"},
      {"(4) Disco-Funk", "Disco-Funk"}, {"RX", "Remix"}, {"CR", "Cover"}, {"rx", "rx"},
      {"(80)", "(80)"},     {"80s", "80s"},           {"(200)", "(200)"}, {"200", "200"},
      {" (0) ", "Blues"},   {"(79)", "Hard Rock"},    {"(017)", "Rock"}, {"()", "()"},
      {"(12", "(12"},       {"Jazz", "Jazz"},         {"(x)", "(x)"},
      {"(99999999999999999999)", "(99999999999999999999)"},
  };
  for (const auto& r : rows) EXPECT_EQ(resolve_id3_genre(r.in), r.out) << r.in;
}

TEST(SetTagByKey, KeyTable) {
  Tags t;
  const std::pair<const char*, const char*> values[] = {
      {"title", "T"},          {"TITLE", "ignored"},   {"Album", "Al"},        {"ARTIST", "A1"},
      {"artist", "A2"},        {"artist", "A1"},       {"ALBUM ARTIST", "AA"}, {"album_artist", "AB"},
      {"ALBUMARTIST", "AC"},   {"genre", "(17)"},      {"COMPOSER", "C"},      {"YEAR", "1999"},
      {"DATE", "2000"},        {"TRACKNUMBER", "0"},   {"TRACK", "4/9"},       {"TRACKNUMBER", "5"},
      {"DISC", "2/3"},         {"CONDUCTOR", "K"},     {"ORCHESTRA", "O"},     {"SOLOIST", "S1"},
      {"SOLOISTS", "S2"},      {"ENSEMBLE", "E"},      {"CHOIR", "Ch"},        {"PRODUCER", "P"},
      {"ENGINEER", "En"},      {"INVOLVED PEOPLE", "I"}, {"INSTRUMENT", "In"}, {"WORK--NAME", "W"},
      {"WORK", "W2"},          {"MOVEMENTNUMBER", "3"}, {"MOVEMENT NAME", "MN"}, {"SETSUBTITLE", "DS"},
      {"STYLE", "St"},         {"PERIOD", "Pe"},       {"ORGANIZATION", "L"},  {"PUBLISHER", "Pu"},
      {"RECORDINGDATE", "RD"}, {"LOCATION", "RL"},     {"COMMENT", "x"},       {"TITLE ", "x"},
      {"ALBUMARTISTSORT", "x"}, {"\xC3\xA9", "x"},
  };
  // The order of the rows matters, because a single-valued field keeps the first usable value. For
  // the track, "0" counts as no value, "4/9" then sets 4, and the later "5" is ignored.
  for (const auto& [k, v] : values) set_tag_by_key(t, k, v);
  // None of the "x" values may turn up in this record: their keys are unknown, and "TITLE " with
  // its trailing space is not the title key.
  Tags want;
  want.title = "T";
  want.album = "Al";
  // YEAR and DATE fill the same field, and YEAR came first.
  want.date = "1999";
  // Lists keep the order of arrival and drop the second "A1".
  want.artists = {"A1", "A2"};
  want.albumArtists = {"AA", "AB", "AC"};
  want.genres = {"(17)"};  // no genre-number resolution for free-form keys
  want.composers = {"C"};
  want.track = 4;
  want.disc = 2;
  want.conductors = {"K"};
  want.orchestras = {"O"};
  want.soloists = {"S1", "S2"};
  want.ensembles = {"E"};
  want.choirs = {"Ch"};
  want.producers = {"P"};
  want.engineers = {"En"};
  want.involvedPeople = {"I"};
  want.instruments = {"In"};
  want.work = "W";
  // The movement number is kept as text, unlike track and disc.
  want.movement = "3";
  want.movementName = "MN";
  want.discSubtitle = "DS";
  want.style = "St";
  want.period = "Pe";
  want.label = "L";
  want.publisher = "Pu";
  want.recordingDate = "RD";
  want.recordingLocation = "RL";
  EXPECT_EQ(t, want);
}

TEST(FieldRules, TrimAndUniqueness) {
  Tags t;
  set_if_empty(t.title, " \t Song \r\n");
  set_if_empty(t.title, "Other");
  EXPECT_EQ(t.title, "Song");
  set_if_empty(t.album, "   ");
  set_if_empty(t.album, "Album");  // a value trimmed to nothing leaves the field empty
  EXPECT_EQ(t.album, "Album");
  // Values are trimmed before they are compared, so " A " repeats "A", while "a" differs by letter
  // case and is kept.
  for (const char* v : {"A", " A ", "", "a", "B"}) add_unique_value(t.artists, v);
  EXPECT_EQ(t.artists, (std::vector<std::string>{"A", "a", "B"}));
}

// Each of the three ways to store a value has to replace broken bytes with U+FFFD (EF BF BD). In
// "\xC3(x" the bracket cannot continue the sequence, so only C3 is replaced and the bracket
// survives; the cut-off three-byte start of a four-byte character becomes a single mark.
TEST(FieldRules, InvalidUtf8IsMendedWhenStored) {
  Tags t;
  set_if_empty(t.title, "Beyonc\xE9");
  add_unique_value(t.artists, "\xC3(x");
  set_tag_by_key(t, "ALBUM", "\xF0\x9F\x8E");
  EXPECT_EQ(t.title, "Beyonc\xEF\xBF\xBD");
  EXPECT_EQ(t.artists, std::vector<std::string>{"\xEF\xBF\xBD(x"});
  EXPECT_EQ(t.album, "\xEF\xBF\xBD");
}

TEST(FillMissingTags, OnlyGapsAndPictureFieldsTogether) {
  Tags target, source;
  target.title = "Mine";
  target.artists = {"A"};
  target.track = 3;
  source.title = "Theirs";
  source.album = "Album";
  source.artists = {"B", "C"};
  source.genres = {"G1", "G2"};
  source.track = 9;
  source.disc = 2;
  source.pictureOffset = 100;
  source.pictureLength = 50;
  source.pictureType = "png";
  source.work = "W";
  // A list that has entries is left alone rather than merged: artists stays {"A"} although the
  // source offers B and C.
  fill_missing_tags(target, source);
  EXPECT_EQ(target.title, "Mine");
  EXPECT_EQ(target.album, "Album");
  EXPECT_EQ(target.artists, std::vector<std::string>{"A"});
  EXPECT_EQ(target.genres, (std::vector<std::string>{"G1", "G2"}));
  EXPECT_EQ(target.track, 3u);
  EXPECT_EQ(target.disc, 2u);
  EXPECT_EQ(target.pictureOffset, 100u);
  EXPECT_EQ(target.pictureLength, 50u);
  EXPECT_EQ(target.pictureType, "png");
  EXPECT_EQ(target.work, "W");
  Tags withPicture;
  withPicture.pictureOffset = 7;
  withPicture.pictureLength = 8;
  withPicture.pictureType = "jpg";
  // The target's own picture stays as a set. An offset from one record with a length or type from
  // another would describe bytes that are not a picture.
  fill_missing_tags(withPicture, source);
  EXPECT_EQ(withPicture.pictureOffset, 7u);
  EXPECT_EQ(withPicture.pictureType, "jpg");
}

TEST(Id3Text, Utf16AndSplitting) {
  const auto le = [](std::u16string_view s) {
    std::string b;
    // Writes the low byte of each unit first by arithmetic, so the test data is the same on a host
    // of either byte order.
    for (char16_t c : s) b += {char(c & 0xFF), char(c >> 8)};
    return b;
  };
  EXPECT_EQ(decode_utf16(le(u"\uFEFFA\u00E9"), false), "A\xC3\xA9");
  // The explicit length 4 keeps the zero byte inside the string, and the literal is split so that
  // A is not read as another hex digit of \x00.
  EXPECT_EQ(decode_utf16(std::string("\xFE\xFF\x00" "A", 4), false), "A");  // BE mark read as LE swaps
  EXPECT_EQ(decode_utf16(le(u"\U0001F3B5"), false), "\xF0\x9F\x8E\xB5");
  // A lone surrogate becomes U+FFFD, and the final "x", half a unit, is dropped.
  EXPECT_EQ(decode_utf16(le(u"a") + le(std::u16string(1, char16_t(0xD800))) + "x", false), "a\xEF\xBF\xBD");
  // The eight bytes hold " A ", an empty value, "B" and a single space; trimming leaves two of
  // them with text.
  EXPECT_EQ(split_values(std::string(" A \0\0B\0 ", 8)), (std::vector<std::string>{"A", "B"}));
  // One zero is removed after each FF, so FF 00 00 becomes FF 00 and the second zero survives as
  // data.
  std::string u("\xFF\x00\xE0\xFF\x00\x00", 6);
  remove_unsynchronisation(u);
  EXPECT_EQ(u, std::string("\xFF\xE0\xFF\x00", 4));
}

}  // namespace
}  // namespace library
