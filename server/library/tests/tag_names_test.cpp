// File-name parsing and the folder-name helpers of folder tagging.
#include "server/library/tag_names.h"

#include <gtest/gtest.h>

using namespace library;

// A disc or track of 0 and an empty artist or album mean the name gave none. The part holding the
// track number divides the name: the first part before it is the artist, those between join into
// the album, and what follows is the title. So "A - B - C - 1-2 - T" gives artist A, album "B -
// C", disc 1, track 2 and title T. Without such a number nothing is guessed, and "Artist - Song"
// stays whole as the title.
TEST(ParseTrackFileName, ExampleNames) {
  struct Case {
    const char* name;
    const char* artist;
    const char* album;
    uint32_t disc;
    uint32_t track;
    const char* title;
  } cases[] = {
      {"03 - Song Title", "", "", 0, 3, "Song Title"},
      {"Artist - Album - 03 - Song Title", "Artist", "Album", 0, 3, "Song Title"},
      {"Artist - 07 - Song", "Artist", "", 0, 7, "Song"},
      {"1-03 - Song", "", "", 1, 3, "Song"},
      {"1-03 Song", "", "", 1, 3, "Song"},
      {"2-105 Track", "", "", 2, 105, "Track"},
      {"01_Song_Name", "", "", 0, 1, "Song Name"},
      {"07. Song (Live)", "", "", 0, 7, "Song (Live)"},
      {"12 Title", "", "", 0, 12, "Title"},
      {"Artist - 03 - Title - 24-96", "Artist", "", 0, 3, "Title"},
      {"Title - FLAC", "", "", 0, 0, "Title"},
      {"Artist - Song", "", "", 0, 0, "Artist - Song"},
      {"Song - 03", "", "", 0, 0, "Song - 03"},
      // a number as the only part before a format note is the last part: no track
      {"07 - FLAC", "", "", 0, 0, "07"},
      {"", "", "", 0, 0, ""},
      {"A - B - C - 1-2 - T", "A", "B - C", 1, 2, "T"},
  };
  for (const Case& c : cases) {
    const FileNameTags t = parse_track_file_name(c.name);
    EXPECT_EQ(t.artist, c.artist) << c.name;
    EXPECT_EQ(t.album, c.album) << c.name;
    EXPECT_EQ(t.disc, c.disc) << c.name;
    EXPECT_EQ(t.track, c.track) << c.name;
    EXPECT_EQ(t.title, c.title) << c.name;
  }
}

TEST(FolderNames, QualityBracketsAndYears) {
  struct Strip {
    const char* in;
    const char* out;
  } strips[] = {
      {"Kind of Blue (24-96)", "Kind of Blue"},
      {"Abbey Road [FLAC] (2019 Remaster)", "Abbey Road"},
      {"Album [24bit 96kHz]", "Album"},
      {"Album (HDtracks 24-192)", "Album"},
      {"Album (Remastered)", "Album"},
      {"Album (Deluxe Edition)", "Album (Deluxe Edition)"},
      {"Album (1999)", "Album (1999)"},  // a year is part of the title
      {"Album (1999) [FLAC]", "Album (1999)"},
      {"A (flac) (wav) (dsd) (sacd) (mqa)", "A (flac)"},  // at most four brackets go
  };
  // Brackets come off from the end, one at a time, until one is not a quality note: "Album (1999)
  // [FLAC]" loses [FLAC] and stops at (1999).
  for (const Strip& s : strips) EXPECT_EQ(strip_quality_brackets(s.in), s.out) << s.in;

  struct Year {
    const char* in;
    const char* rest;
    const char* year;
  } years[] = {
      {"1999 - Album", "Album", "1999"},
      {"Album - 1999", "Album", "1999"},
      {"Artist - Album (1999) Remaster", "Artist - Album Remaster", "1999"},
      {"Album 1999", "Album 1999", "untouched"},
      {"1899 - Album", "1899 - Album", "untouched"},
  };
  for (const Year& y : years) {
    // The start value shows whether split_year wrote to its output at all; where it finds no year
    // it must leave the string as it was, not clear it.
    std::string year = "untouched";
    EXPECT_EQ(split_year(y.in, &year), y.rest) << y.in;
    EXPECT_EQ(year, y.year) << y.in;
  }
  EXPECT_EQ(trailing_bracket_year("Album (1999)"), "1999");
  EXPECT_EQ(trailing_bracket_year("Album [2005]"), "2005");
  EXPECT_EQ(trailing_bracket_year("Album (1999) Live"), "");
}

TEST(FolderNames, Helpers) {
  // A dash at the end yields an empty last part, and an empty text yields one empty part, so the
  // result is never an empty list here.
  EXPECT_EQ(split_dash_parts(" a  -  b - "), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(split_dash_parts(""), (std::vector<std::string>{""}));
  // Empty parts are skipped, so no stray dash leads the result, and a last argument beyond the
  // list, such as 9 for three parts, is harmless.
  EXPECT_EQ(join_parts({"", "b", "c"}, 0, 3), "b - c");
  EXPECT_EQ(join_parts({"a", "b", "c"}, 1, 9), "b - c");
  EXPECT_EQ(clean_title_part("_Song_Name_."), "Song Name");
  // Underscores stand for spaces only in a text that has no real space.
  EXPECT_EQ(clean_title_part("Keep_this one"), "Keep_this one");
  EXPECT_EQ(trim_chars("--..--", "-."), "");
  for (const char* yes : {"FLAC", "[24-96]", "(DSD64)", "96kHz", "Hi-Res Audio", "24 bit", "cd"}) {
    EXPECT_TRUE(is_format_text(yes)) << yes;
  }
  for (const char* no : {"Song", "Live", "1999", ""}) EXPECT_FALSE(is_format_text(no)) << no;
  EXPECT_TRUE(is_various_artists("VARIOUS"));
  EXPECT_TRUE(is_various_artists("Various Artists"));
  EXPECT_FALSE(is_various_artists("Various Artists 2"));
}

// The patterns refuse texts that would exhaust the matcher's stack; a long name is just a
// title.
TEST(FolderNames, LongNamesAreTitles) {
  const std::string longName = "01 - " + std::string(200000, 'x') + " (24-96)";
  const FileNameTags t = parse_track_file_name(longName);
  EXPECT_EQ(t.track, 1u);
  // Only "01 - " is taken off; the 8 extra characters are " (24-96)", which stays in the title.
  EXPECT_EQ(t.title.size(), 200000u + 8u);
  const std::string longFolder = std::string(200000, 'y') + " (FLAC)";
  EXPECT_EQ(strip_quality_brackets(longFolder), longFolder);
}
