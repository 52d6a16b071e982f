// Album building over indexes made in memory: disc folders, joins by disc tags, artists,
// labels, order, ids; and the helpers disc_number_of_folder and format_label.
#include "server/library/albums.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text_unicode.h"
#include "server/library/album_names.h"
#include "server/library/tests/library_builder.h"

using namespace library;
using library_testing::LibraryBuilder;
using library_testing::tags;

namespace {

// The albums in display order as "title [label] | artist | track names".
std::vector<std::string> album_lines(const Index& index) {
  std::vector<std::string> out;
  for (uint64_t id : index.albumOrder) {
    // at() throws when albumOrder names an id that albums lacks, so a mismatch between the two
    // fails the test.
    const Album& a = index.albums.at(id);
    // An album without an artist leaves two spaces between the bars, as in "Quiet |  | 01 a".
    std::string line = album_display_title(a) + " | " + a.artist + " |";
    // Names follow trackIds, so the line also checks the playing order.
    for (uint64_t t : a.trackIds) line += " " + index.entry_by_id(t)->name;
    out.push_back(line);
  }
  return out;
}

}  // namespace

// A marker is a disc word with its number, and rest is what remains of the name without it. A
// total such as "of 2" or "/3" goes with the marker; when no marker is found the number is 0 and
// rest is the whole name.
TEST(DiscNumberOfFolder, Markers) {
  struct Case {
    const char* name;
    uint32_t disc;
    const char* rest;
  } cases[] = {
      {"CD1", 1, ""},          {"Disc 2 - Live", 2, "Live"}, {"cd 1 of 2", 1, ""},
      {"Album (Disc 2)", 2, "Album"}, {"Album - CD2", 2, "Album"}, {"disk#3", 3, ""},
      {"Album [CD 12]", 12, "Album"}, {"CD 2/3", 2, ""},
      {"Discography", 0, "Discography"}, {"CD123", 0, "CD123"}, {"CD1_Live", 0, "CD1_Live"},
      {"Album CD", 0, "Album CD"}, {"", 0, ""},
      // Any letter case; names without a marker word or without a digit say nothing.
      {"DISK 4", 4, ""}, {"Album (dIsC 5)", 5, "Album"}, {"cD-7", 7, ""}, {"Album - DISC 11", 11, "Album"},
      {"Album disc", 0, "Album disc"}, {"Disco 2000", 0, "Disco 2000"}, {"Discs 1-3", 0, "Discs 1-3"},
      {"1999", 0, "1999"}, {"Kind of Blue", 0, "Kind of Blue"},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that a call that leaves rest untouched fails, even where an empty rest
    // is expected.
    std::string rest = "unset";
    EXPECT_EQ(disc_number_of_folder(c.name, &rest), c.disc) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

TEST(SortByPath, SameOrderAsTheWidePathsCompared) {
  // Units below and above 0x80 and 0x100, surrogate pairs, prefixes, separators, the same
  // path under two ids, and no shared folder at all.
  const std::u16string paths[] = {
      u"/m/a", u"/m/A", u"/m/\u00e9", u"/m/\u0100", u"/m/\U0001F3B5", u"/m/\uFF21", u"/m/a/b",
      u"/m/a b", u"/m/a-b", u"/m", u"/n", u"", u"/m/\u00ff", u"/m/\u01ff", u"/m/\ue000", u"/m/a/b/c",
      u"/m/\u0041\u0300", u"/m/\u00c0", u"/m/a", u"x"};
  // Filled completely before pointers into it are taken, because a growing vector may move its
  // entries.
  std::vector<Entry> entries;
  uint64_t id = 100;
  for (const std::u16string& p : paths) {
    Entry e;
    e.path = p;
    // Ids count down from 99, so the first "/m/a" gets 99 and the repeated one 81: the later entry
    // has to sort first.
    e.id = --id;  // the repeated path sorts by its ids
    entries.push_back(e);
  }
  // Entries are dropped from the end: skip 1 loses "x", skip 2 the second "/m/a" as well.
  for (size_t skip = 0; skip < 3; ++skip) {  // also without the entries that share nothing
    std::vector<const Entry*> ours, plain;
    for (size_t i = 0; i + skip < entries.size(); ++i) ours.push_back(&entries[i]);
    plain = ours;
    sort_by_path(ours);
    // The reference order compares UTF-16 units, not code points: U+1F3B5 begins with the
    // surrogate 0xD83C and so sorts before U+E000 and U+FF21.
    std::sort(plain.begin(), plain.end(), [](const Entry* x, const Entry* y) {
      const int c = x->path.compare(y->path);
      return c != 0 ? c < 0 : x->id < y->id;
    });
    // Compares pointers, so two entries with the same path must also stand in the same order.
    EXPECT_EQ(ours, plain) << skip;
  }
}

// One-bit streams are named by their multiple of 44100: 2822400 / 44100 = 64 gives DSD64.
// Otherwise bits and kHz appear only when both are known, with a decimal only where needed (88.2,
// but 96), and a codec name stands between extension and numbers.
TEST(FormatLabel, StreamProperties) {
  struct Case {
    const char* extension;
    AudioProps props;
    const char* label;
  } cases[] = {
      {"dsf", {.sampleRate = 2822400, .bitsPerSample = 1}, "DSF DSD64"},
      {"dff", {.sampleRate = 5644800, .bitsPerSample = 1}, "DFF DSD128"},
      {"wav", {.sampleRate = 88200, .bitsPerSample = 24}, "WAV 24/88.2"},
      {"flac", {.sampleRate = 96000, .bitsPerSample = 24}, "FLAC 24/96"},
      {"wav", {.sampleRate = 44100, .bitsPerSample = 16}, "WAV 16/44.1"},
      {"m4a", {.sampleRate = 44100, .bitsPerSample = 16, .codec = "ALAC"}, "M4A ALAC 16/44.1"},
      {"m4a", {.sampleRate = 44100, .codec = "AAC"}, "M4A AAC"},
      {"mp3", {.sampleRate = 44100}, "MP3"},
      {"flac", {.bitsPerSample = 16}, "FLAC"},
  };
  for (const Case& c : cases) {
    Entry e;
    e.extension = c.extension;
    e.props = c.props;
    EXPECT_EQ(format_label(e), c.label);
  }
}

TEST(AlbumHelpers, TextHelpers) {
  EXPECT_EQ(year_of_date("1999-05-01"), "1999");
  // Only four digits at the start count as a year, so a year at the end of the text gives nothing.
  EXPECT_EQ(year_of_date("May 1999"), "");
  EXPECT_EQ(year_of_date("199"), "");
  EXPECT_EQ(trim_separators(" -_,.:;()[]{}\tX{}"), "X");
  EXPECT_EQ(trim_separators("()"), "");
  // Both kinds of slash separate, and the empty parts from "//" and the closing backslash are
  // dropped.
  EXPECT_EQ(split_path_components("D:\\Music//Album\\"),
            (std::vector<std::string>{"D:", "Music", "Album"}));
  Album a;
  a.title = "Album";
  // Without a label there must be no empty brackets.
  EXPECT_EQ(album_display_title(a), "Album");
  a.label = "FLAC 24/96";
  EXPECT_EQ(album_display_title(a), "Album [FLAC 24/96]");
}

// Disc numbers from disc tags decide whether sibling folders of one title become one album.
TEST(BuildAlbumIndex, SiblingJoins) {
  struct Track {
    const char* folder;
    uint32_t disc;
  };
  // One set of sibling folders and the albums expected from it. Siblings join when their disc
  // numbers differ, and a single untagged folder counts as disc 1: 0, 2, 3 is read as 1, 2, 3. Two
  // untagged folders, or one beside a real disc 1, would claim the same number, so nothing joins.
  struct Case {
    const char* what;
    std::vector<Track> tracks;
    std::vector<std::string> albums;
  } cases[] = {
      {"disc tags 1 and 2 join", {{"Live 1", 1}, {"Live 2", 2}}, {"Live | A | 01 01"}},
      {"disc tags 1 and 1 stay two copies", {{"Live 1", 1}, {"Live 2", 1}},
       {"Live [1] | A | 01", "Live [2] | A | 01"}},
      {"no disc tags: no join", {{"Live 1", 0}, {"Live 2", 0}},
       {"Live [1] | A | 01", "Live [2] | A | 01"}},
      {"an untagged sibling joins as disc 1", {{"Live 1", 0}, {"Live 2", 2}, {"Live 3", 3}},
       {"Live | A | 01 01 01"}},
      {"... but not when a sibling has disc 1", {{"Live 1", 0}, {"Live 2", 1}},
       {"Live [1] | A | 01", "Live [2] | A | 01"}},
      {"two untagged siblings: no join", {{"Live 1", 0}, {"Live 2", 0}, {"Live 3", 2}},
       {"Live [1] | A | 01", "Live [2] | A | 01", "Live [3] | A | 01"}},
  };
  for (const Case& c : cases) {
    // A new library for each case, as the folder names repeat from case to case.
    LibraryBuilder b;
    b.root("/m");
    for (const Track& t : c.tracks) {
      // Title, artist and track number are the same everywhere, so only the disc tag can decide
      // the join.
      b.track(std::string("/m/A/") + t.folder + "/01.flac",
              tags({.album = "Live", .artists = {"A"}, .track = 1, .disc = t.disc}));
    }
    build_album_index(b.index());
    EXPECT_EQ(album_lines(b.index()), c.albums) << c.what;
  }
}

TEST(BuildAlbumIndex, JoinedAlbumKeepsTheFirstDiscsIdAndPlaysInDiscOrder) {
  LibraryBuilder b;
  b.root("/m");
  // Disc 2 is added first, and track 2 of disc 1 before track 1, so keeping the order of insertion
  // would fail.
  b.track("/m/A/Live 2/01 c.flac", tags({.album = "Live", .track = 1, .disc = 2}));
  b.track("/m/A/Live 1/02 b.flac", tags({.album = "Live", .track = 2, .disc = 1}));
  b.track("/m/A/Live 1/01 a.flac", tags({.album = "Live", .track = 1, .disc = 1}));
  build_album_index(b.index());
  ASSERT_EQ(b.index().albums.size(), 1u);
  // The id is made from the lower-case title, a 0x1F separator and the decimal id of the first
  // disc's folder. Changing any of these parts changes the ids of albums.
  const uint64_t expected =
      key_id(u"live\x1f" + wide_decimal(LibraryBuilder::id_of("/m/A/Live 1")));
  // Stops the test here, since the at() below would throw if the id were missing.
  ASSERT_EQ(b.index().albums.count(expected), 1u);
  EXPECT_EQ(album_lines(b.index()), (std::vector<std::string>{"Live |  | 01 a 02 b 01 c"}));
  EXPECT_EQ(b.index().albums.at(expected).folderPath, "/m/A/Live 1");
}

TEST(BuildAlbumIndex, ArtistsAndYear) {
  LibraryBuilder b;
  b.root("/m");
  // the first album artist compares case-insensitively; the first track's list is written
  b.track("/m/X/01 a.flac",
          tags({.album = "Shared", .date = "2001", .albumArtists = {"A", "Guest"}, .track = 1}));
  // "a" matches "A" of the first track, so the folder stays one album, written "A; Guest" after
  // the first track. The dates give 2001 and 1999, and the earlier year is expected.
  b.track("/m/X/02 b.flac",
          tags({.album = "Shared", .date = "1999-05-01", .albumArtists = {"a"}, .track = 2}));
  // "May 1998" has no year at its start; if it counted, the album's year would be 1998.
  b.track("/m/X/03 c.flac", tags({.album = "Shared", .date = "May 1998", .albumArtists = {"A"}, .track = 3}));
  // one track without album artist and differing first artists
  b.track("/m/Y/01 a.flac", tags({.album = "Mix", .artists = {"P"}, .albumArtists = {"Q"}, .track = 1}));
  // With no album artist here, the album tag "Q" of the other track is not enough; the first
  // artists P and R differ, which gives "Various Artists".
  b.track("/m/Y/02 b.flac", tags({.album = "Mix", .artists = {"R"}, .track = 2}));
  // no artist at all
  b.track("/m/Z/01 a.flac", tags({.album = "Quiet", .track = 1}));
  build_album_index(b.index());
  EXPECT_EQ(album_lines(b.index()),
            (std::vector<std::string>{"Mix | Various Artists | 01 a 02 b", "Quiet |  | 01 a",
                                      "Shared | A; Guest | 01 a 02 b 03 c"}));
  for (const auto& [id, a] : b.index().albums) {
    // The other albums have no dates, so their year must stay empty.
    EXPECT_EQ(a.year, a.title == "Shared" ? "1999" : "") << a.title;
  }
}

TEST(BuildAlbumIndex, TrackOrderAndTitles) {
  LibraryBuilder b;
  b.root("/m");
  // no track numbers: natural order of the paths
  b.track("/m/A/Album/Track 10.flac", tags({.album = "album"}));
  // Plain text order would put "Track 10" before "Track 2"; natural order compares the numbers as
  // numbers.
  b.track("/m/A/Album/Track 2.flac", tags({.album = "Album"}));
  // Added last but first in path order, so its spelling "ALBUM" becomes the title.
  b.track("/m/A/Album/Track 1.flac", tags({.album = "ALBUM"}));
  // the album tag's disc marker goes from the title, and gives no disc number
  b.track("/m/A/Symph/02 b.flac", tags({.album = "Symphonies CD2", .track = 2}));
  // Equal to the title before once the marker is gone, so both tracks land in one album.
  b.track("/m/A/Symph/01 a.flac", tags({.album = "Symphonies", .track = 1}));
  // an untagged disc folder without a parent is its own album folder
  b.track("/CD1/05 loose.flac");
  build_album_index(b.index());
  // The letter case of the title comes from the first track in path order.
  EXPECT_EQ(album_lines(b.index()),
            (std::vector<std::string>{"ALBUM |  | Track 1 Track 2 Track 10",
                                      "CD1 |  | 05 loose", "Symphonies |  | 01 a 02 b"}));
}

TEST(BuildAlbumIndex, TitlesAndArtistsCompareInAnyLetterCase) {
  LibraryBuilder b;
  b.root("/m");
  // The letters that differ in case lie outside ASCII, so lowering only A to Z would split the
  // album in two. The expected line has the spelling of the first track.
  b.track("/m/A/01.flac", tags({.album = "\xC3\x89t\xC3\xA9", .artists = {"\xC3\x85se"}, .track = 1}));  // Été, Åse
  b.track("/m/A/02.flac", tags({.album = "\xC3\x89T\xC3\x89", .artists = {"\xC3\xA5SE"}, .track = 2}));  // ÉTÉ, åSE
  build_album_index(b.index());
  EXPECT_EQ(album_lines(b.index()),
            (std::vector<std::string>{"\xC3\x89t\xC3\xA9 | \xC3\x85se | 01 02"}));
}

TEST(BuildAlbumIndex, SameEntriesSameResultWhateverTheOrderOfInsertion) {
  const auto build = [](bool reversed) {
    std::vector<std::pair<std::string, Tags>> tracks;
    // Folders repeat after 7 * 5 = 35 tracks, so tracks 0 to 4 share theirs with 35 to 39. 35 is
    // odd, so the two titles in such a folder differ in letter case, and the choice between them
    // must not depend on insertion.
    for (int i = 0; i < 40; ++i) {
      const std::string folder = "/m/Artist " + std::to_string(i % 7) + "/Album " + std::to_string(i % 5);
      tracks.push_back({folder + "/" + std::to_string(i) + ".flac",
                        tags({.album = i % 2 ? "Album" : "ALBUM", .artists = {i % 3 ? "x" : "X"},
                              .track = static_cast<uint32_t>(i % 4)})});
    }
    if (reversed) std::reverse(tracks.begin(), tracks.end());
    LibraryBuilder b;
    b.root("/m");
    for (auto& [path, t] : tracks) b.track(path, t);
    build_album_index(b.index());
    std::vector<std::string> lines = album_lines(b.index());
    // Ids are compared as well, because albums with equal lines could still have got different
    // ids.
    for (uint64_t id : b.index().albumOrder) lines.push_back(std::to_string(id));
    return lines;
  };
  EXPECT_EQ(build(false), build(true));
}
