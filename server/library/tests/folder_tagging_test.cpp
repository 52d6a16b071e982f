// Folder tagging over indexes made in memory: the three layouts, tag folder matching,
// filled-mask bits, format suffixes, a second pass.
#include "server/library/folder_tagging.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/tests/test_support.h"
#include "server/host/server_log.h"
#include "server/library/tests/library_builder.h"

using namespace library;
using library_testing::LibraryBuilder;
using library_testing::tags;

namespace {

// Every test leaves the process-wide table empty.
class FolderTagging : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a table set by one test cannot reach the next.
  // FormatSuffixes depends on this: it sets no table and expects a filled count of 0.
  void TearDown() override { set_tag_folders({}); }
};

constexpr FolderLayout kAlbum = FolderLayout::kArtistAlbum;
constexpr FolderLayout kYear = FolderLayout::kArtistAlbumYear;
constexpr FolderLayout kFile = FolderLayout::kFileName;

}  // namespace

// Each row tags one track alone in its index and compares the outcome whole. In the first row the
// path "/music/Artist/Album/CD2/03 Song.wav" gives disc 2 from "CD2", album and artist from the
// two folders above it, and track 3 and title "Song" from the file name.
TEST_F(FolderTagging, TracksGetTagsFromTheirNames) {
  struct Case {
    const char* what;
    std::vector<TagFolder> folders;
    const char* path;
    // Tags the track holds before the pass. Tagging must keep these values and fill only around
    // them; an empty set stands for an untagged file.
    Tags before;
    Tags after;
    // Bits of the fields that the pass itself must fill. A field already set in before has no bit
    // here, and 0 means the track is left alone.
    uint16_t mask;
  } cases[] = {
      {"artist-album with a disc folder", {{"/music", kAlbum}}, "/music/Artist/Album/CD2/03 Song.wav", {},
       tags({.title = "Song", .album = "Album", .artists = {"Artist"}, .track = 3, .disc = 2}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack | kFilledDisc},
      {"a fully tagged track gets nothing", {{"/music", kAlbum}}, "/music/Artist/Album/CD2/03 Song.wav",
       tags({.title = "T", .album = "A", .date = "2000", .albumArtists = {"P"}, .track = 9, .disc = 1}),
       tags({.title = "T", .album = "A", .date = "2000", .albumArtists = {"P"}, .track = 9, .disc = 1}), 0},
      {"... and only the disc when it has none", {{"/music", kAlbum}}, "/music/Artist/Album/CD2/03 Song.wav",
       tags({.title = "T", .album = "A", .date = "2000", .artists = {"P"}, .track = 9}),
       tags({.title = "T", .album = "A", .date = "2000", .artists = {"P"}, .track = 9, .disc = 2}), kFilledDisc},
      {"artists kept: no album artist either", {{"/music", kAlbum}}, "/music/Artist/Album/01 x.flac",
       tags({.artists = {"Own"}}), tags({.title = "x", .album = "Album", .artists = {"Own"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledTrack},
      {"artist-album keeps the album name whole", {{"/music", kAlbum}}, "/music/A/ Album (24-96) /01 x.flac", {},
       tags({.title = "x", .album = "Album (24-96)", .artists = {"A"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack},
      {"artist-album-year: artist, album and year in one name", {{"/music", kYear}},
       "/music/Other/Artist - Album - 1999/01 Song.flac", {},
       tags({.title = "Song", .album = "Album", .date = "1999", .artists = {"Artist"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack | kFilledDate},
      {"artist-album-year: year first, artist from the folder above", {{"/music", kYear}},
       "/music/Artist/1999 - Album/01 Song.flac", {},
       tags({.title = "Song", .album = "Album", .date = "1999", .artists = {"Artist"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack | kFilledDate},
      {"artist-album-year: a trailing year stays in the album", {{"/music", kYear}},
       "/music/X/Artist - Album (1999) [FLAC]/01 Song.flac", {},
       tags({.title = "Song", .album = "Album (1999)", .date = "1999", .artists = {"Artist"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack | kFilledDate},
      {"artist-album-year: quality notes go", {{"/music", kYear}},
       "/music/Miles Davis/Kind of Blue (24-96)/01 So What.flac", {},
       tags({.title = "So What", .album = "Kind of Blue", .artists = {"Miles Davis"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack},
      {"artist-album-year: a number is no artist", {{"/music", kYear}},
       "/music/Band/2 - Second/01 a.flac", {},
       tags({.title = "a", .album = "Second", .artists = {"Band"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack},
      {"a track in the library folder: nothing from folders", {{"/music", kAlbum}}, "/music/05 x.flac", {},
       tags({.title = "x", .track = 5}), kFilledTitle | kFilledTrack},
      {"file-name: only what the name says", {{"/music", kFile}},
       "/music/Folder/Artist - Album - 03 - Title.flac", {},
       tags({.title = "Title", .album = "Album", .artists = {"Artist"}, .track = 3}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack},
      {"file-name: disc from a disc folder", {{"/music", kFile}}, "/music/A/B/Disc 3/Title.flac", {},
       tags({.title = "Title", .disc = 3}), kFilledTitle | kFilledDisc},
      {"Various Artists folder", {{"/music", kAlbum}}, "/music/Various Artists/Hits/01 a.flac", {},
       tags({.title = "a", .album = "Hits", .albumArtists = {"Various Artists"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledAlbumArtists | kFilledTrack},
      {"VARIOUS folder", {{"/music", kAlbum}}, "/music/VARIOUS/Hits/01 a.flac", {},
       tags({.title = "a", .album = "Hits", .albumArtists = {"Various Artists"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledAlbumArtists | kFilledTrack},
      {"the longest prefix wins", {{"/music", kFile}, {"/music/Jazz", kAlbum}},
       "/music/Jazz/Miles/Blue/01 So What.flac", {},
       tags({.title = "So What", .album = "Blue", .artists = {"Miles"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack},
      {"... whatever the table order", {{"/music/Jazz", kAlbum}, {"/music", kFile}},
       "/music/Rock/Band/Album/Band - Album - 01 - Song.flac", {},
       tags({.title = "Song", .album = "Album", .artists = {"Band"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack},
      {"trailing separators", {{"/music///", kAlbum}}, "/music/A/B/01 x.flac", {},
       tags({.title = "x", .album = "B", .artists = {"A"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack},
      {"trailing backslash", {{"/music\\", kAlbum}}, "/music/A/B/01 x.flac", {},
       tags({.title = "x", .album = "B", .artists = {"A"}, .track = 1}),
       kFilledTitle | kFilledAlbum | kFilledArtists | kFilledTrack},
      {"a name that only starts alike is not held", {{"/mus", kAlbum}}, "/music/A/B/01 x.flac", {}, {}, 0},
      {"an empty folder holds nothing", {{"//", kAlbum}}, "/music/A/B/01 x.flac", {}, {}, 0},
      {"paths are case-sensitive", {{"/MUSIC", kAlbum}}, "/music/A/B/01 x.flac", {}, {}, 0},
      {"no tag folder", {}, "/music/A/B/01 x.flac", {}, {}, 0},
  };
  for (const Case& c : cases) {
    // Replaces the whole table, so folders of the row before do not linger. The last row passes an
    // empty table and relies on that.
    set_tag_folders(c.folders);
    LibraryBuilder b;
    b.root("/music");
    // A new builder for each row keeps this the only track, which is why the filled count below
    // can only be 1 or 0. The id is kept to find the entry again after the pass.
    const uint64_t id = b.track(c.path, c.before).id;
    const FolderTaggingCounts counts = apply_folder_tagging(b.index());
    const Entry& e = *b.index().entry_by_id(id);
    // Comparing the whole Tags also catches fields that should have stayed empty, such as an album
    // artist added next to the track's own artists.
    EXPECT_EQ(e.tags, c.after) << c.what << ": title=" << e.tags.title << " album=" << e.tags.album
                               << " date=" << e.tags.date << " track=" << e.tags.track
                               << " disc=" << e.tags.disc;
    // Equal tags cannot tell a filled value from one the track already had; the mask can.
    EXPECT_EQ(e.filledMask, c.mask) << c.what;
    // The count is of tracks, not fields: the first row fills five fields and still counts as 1.
    EXPECT_EQ(counts.filled, c.mask != 0 ? 1u : 0u) << c.what;
  }
}

// The index is tagged in place, so a second pass meets the values the first one filled in. It must
// treat them as its own earlier work and not as tags of the file, or the masks and counts would
// change.
TEST_F(FolderTagging, SecondPassGivesTheSameResult) {
  set_tag_folders({{"/music", kYear}});
  LibraryBuilder b;
  b.root("/music");
  b.track("/music/A/1999 - B/01 x.flac", tags({.genres = {"Rock"}}));
  b.track("/music/A/1999 - B/02 y.flac", tags({.title = "Own", .album = "Kept"}));
  // This track is set up as an earlier pass might have left it, with values that the names no
  // longer give.
  Entry& old = b.track("/music/A/1999 - B/03 z.flac");
  old.tags.title = "stale value of an earlier pass";
  // The mask marks title and genres as filled values, so the pass has to drop both. Without these
  // bits the stale title would pass for the file's own and be kept.
  old.filledMask = kFilledTitle | kFilledGenres;
  old.tags.genres = {"stale"};
  old.titleSuffix = " [stale]";

  const FolderTaggingCounts first = apply_folder_tagging(b.index());
  // A copy, not a reference, because the second pass changes b.index() itself.
  const Index once = b.index();
  const FolderTaggingCounts second = apply_folder_tagging(b.index());
  // All three tracks count: x and z get a title among other fields, and y, which has its own title
  // and album, still lacks artist, track and date.
  EXPECT_EQ(first.filled, 3u);
  EXPECT_EQ(second.filled, first.filled);
  EXPECT_EQ(second.suffixed, first.suffixed);
  for (const auto& [id, e] : b.index().entries) {
    EXPECT_EQ(e.tags, once.entries.at(id).tags);
    EXPECT_EQ(e.filledMask, once.entries.at(id).filledMask);
  }
  const Entry& z = *b.index().entry_by_id(LibraryBuilder::id_of("/music/A/1999 - B/03 z.flac"));
  EXPECT_EQ(z.tags.title, "z");
  // The folder and file names offer no genre, so the old filled value must be cleared and not
  // merely overwritten.
  EXPECT_TRUE(z.tags.genres.empty());
  EXPECT_EQ(z.titleSuffix, "");
  const Entry& y = *b.index().entry_by_id(LibraryBuilder::id_of("/music/A/1999 - B/02 y.flac"));
  EXPECT_EQ(y.tags.title, "Own");
  EXPECT_EQ(y.tags.album, "Kept");
  EXPECT_EQ(y.tags.date, "1999");
  // Title and album have no bit because they were the track's own. "A" gives the artist, "02" the
  // track and "1999 - B" the date.
  EXPECT_EQ(y.filledMask, kFilledArtists | kFilledTrack | kFilledDate);
}

// Tracks of one folder with the same track number and title get a format label when their formats
// differ. No tag folder is set here, so the suffixes must not depend on the table.
TEST_F(FolderTagging, FormatSuffixes) {
  // The label is made of extension, bits and kHz: 24 bits at 96000 Hz reads "24/96", and 16 bits
  // at 44100 Hz reads "16/44.1".
  const AudioProps hires{.sampleRate = 96000, .bitsPerSample = 24};
  const AudioProps cd{.sampleRate = 44100, .bitsPerSample = 16};
  LibraryBuilder b;
  b.root("/music");
  // one folder, two formats of track 1 "Intro"
  b.track("/music/A/01 Intro.flac", tags({.title = "Intro", .track = 1}), hires);
  // The lower-case title is deliberate: "intro" must still group with "Intro".
  b.track("/music/A/01 Intro.wav", tags({.title = "intro", .track = 1}), cd);
  // the same label twice: no suffix
  b.track("/music/B/01 x.flac", tags({.title = "x", .track = 1}), cd);
  // Both files would be labelled FLAC 16/44.1, which would not help to tell them apart.
  b.track("/music/B/01 x copy.flac", tags({.title = "x", .track = 1}), cd);
  // without a track number never grouped
  b.track("/music/C/x.flac", tags({.title = "x"}), hires);
  // The formats differ just as in folder A, so the missing track number is what keeps these two
  // apart.
  b.track("/music/C/x.wav", tags({.title = "x"}), cd);
  // untitled tracks group by name
  b.track("/music/D/Song.flac", tags({.track = 2}), hires);
  // With no title tag the names are compared without their extensions: "Song" equals "Song".
  b.track("/music/D/Song.wav", tags({.track = 2}), cd);
  // other folders are not grouped together
  b.track("/music/E/01 Intro.flac", tags({.title = "Intro", .track = 1}), cd);

  const FolderTaggingCounts counts = apply_folder_tagging(b.index());
  // Two tracks in folder A and two in folder D.
  EXPECT_EQ(counts.suffixed, 4u);
  EXPECT_EQ(counts.filled, 0u);
  // Looks the entry up on every call, so the last check reads what the second pass left.
  const auto suffix = [&](const char* path) {
    return b.index().entry_by_id(LibraryBuilder::id_of(path))->titleSuffix;
  };
  EXPECT_EQ(suffix("/music/A/01 Intro.flac"), " [FLAC 24/96]");
  EXPECT_EQ(suffix("/music/A/01 Intro.wav"), " [WAV 16/44.1]");
  EXPECT_EQ(suffix("/music/B/01 x.flac"), "");
  EXPECT_EQ(suffix("/music/C/x.flac"), "");
  EXPECT_EQ(suffix("/music/D/Song.wav"), " [WAV 16/44.1]");
  EXPECT_EQ(suffix("/music/E/01 Intro.flac"), "");
  // A repeated pass must count the same four and set the label anew, not append a second one to
  // the first.
  EXPECT_EQ(apply_folder_tagging(b.index()).suffixed, 4u);
  EXPECT_EQ(suffix("/music/A/01 Intro.flac"), " [FLAC 24/96]");
}

TEST_F(FolderTagging, TableLookupAndFingerprint) {
  // Taken before any folder is set, as the value that a filled table must differ from.
  const uint64_t empty = tag_folders_fingerprint();
  set_tag_folders({{"/music", kFile}, {"/music/Jazz/", kAlbum, true}});
  TagFolder found;
  // Both folders hold this path; the longer one must be found.
  ASSERT_TRUE(find_tag_folder(u"/music/Jazz/A/B/x.flac", &found));
  // The entry comes back as it was set, with its trailing slash, even though matching ignores that
  // slash.
  EXPECT_EQ(found.folder, "/music/Jazz/");
  EXPECT_TRUE(found.write);
  // "/music/Jazzy" starts with the letters of "/music/Jazz" but is a different folder, so the
  // match falls back to "/music".
  ASSERT_TRUE(find_tag_folder(u"/music/Jazzy/x.flac", &found));
  EXPECT_EQ(found.folder, "/music");
  // A tag folder holds what lies below it, not its own path.
  EXPECT_FALSE(find_tag_folder(u"/music", &found));
  EXPECT_FALSE(find_tag_folder(u"/other/x.flac", &found));

  const uint64_t two = tag_folders_fingerprint();
  EXPECT_NE(two, empty);
  set_tag_folders({{"/music", kFile}, {"/music/Jazz/", kAlbum, false}});
  EXPECT_EQ(tag_folders_fingerprint(), two);  // the write flag does not count
  set_tag_folders({{"/music", kFile}, {"/music/Jazz/", kYear, false}});
  // Only the layout of one folder changed, and that alone must change the fingerprint.
  EXPECT_NE(tag_folders_fingerprint(), two);
  // Three calls with two folders each leave two, since each call replaces the table.
  EXPECT_EQ(current_tag_folders().size(), 2u);
}

// The log goes to stderr, so the test points stderr at a file and reads back what each row wrote.
// One non-zero count is enough for the line to appear; with both at zero, or at level 0, nothing
// may be written.
TEST_F(FolderTagging, ResultLineAtInfoLevelOnly) {
  testsupport::TempDir dir;
  const std::string log = dir.file("server.log");
  // ASSERT, because without the redirect the reads below would say nothing about the log.
  ASSERT_TRUE(platform::reopen_stream_append(stderr, log));
  struct Case {
    int level;
    FolderTaggingCounts counts;
    bool written;
  } cases[] = {
      {1, {.filled = 3, .suffixed = 2}, true},
      {2, {.filled = 0, .suffixed = 1}, true},
      {1, {}, false},
      {0, {.filled = 3, .suffixed = 2}, false},
  };
  for (const Case& c : cases) {
    set_log_level(c.level, true);
    // Empties the file so that text holds the output of this row alone.
    platform::truncate_stream(stderr);
    log_folder_tagging_result(c.counts);
    const std::string text = platform::read_file(log).value_or("");
    const std::string line =
        "[INFO] [library] tags from folder and file names (Folder tagging): " +
        std::to_string(c.counts.filled) + " track(s) filled; " + std::to_string(c.counts.suffixed) +
        " track(s) in several formats got the format in the title\n";
    // A search and not an exact compare, so other text may stand around the line.
    EXPECT_EQ(text.find(line) != std::string::npos, c.written) << c.level << ": " << text;
    if (!c.written) {
      // Stricter than a missing line: a silent row must write nothing at all.
      EXPECT_EQ(text, "");
    }
  }
  set_log_level(1, true);
  // Moves stderr off server.log, to the Windows null device, before dir goes out of scope.
  platform::reopen_stream_append(stderr, "NUL");
}

TEST(FolderLayouts, Names) {
  struct Case {
    const char* text;
    bool ok;
    FolderLayout layout;
  } cases[] = {
      {"artist-album", true, kAlbum},
      {"artist-album-year", true, kYear},
      {"file-name", true, kFile},
      {"Artist-Album", false, kAlbum},
      {"", false, kAlbum},
  };
  for (const Case& c : cases) {
    // Starts as kAlbum, the value the refused rows expect to find afterwards.
    FolderLayout layout = kAlbum;
    EXPECT_EQ(parse_folder_layout(c.text, &layout), c.ok) << c.text;
    EXPECT_EQ(layout, c.layout) << c.text;
    if (c.ok) {
      // Only accepted texts must survive the way back from layout to name.
      EXPECT_STREQ(folder_layout_name(c.layout), c.text);
    }
  }
  // 7 is none of the named layouts; such a value must still give a usable name, that of
  // artist-album.
  EXPECT_STREQ(folder_layout_name(static_cast<FolderLayout>(7)), "artist-album");
}
