// The album report of libraries made in memory: the empty library, titles shown more than
// once (letter case, copies, a folder whose tracks disagree on the album tag), folders
// whose tracks carry several album titles, disc folders.
#include "server/library/album_report.h"

#include <gtest/gtest.h>

#include "server/library/albums.h"
#include "server/library/tests/library_builder.h"

using namespace library;
using library_testing::LibraryBuilder;
using library_testing::tags;

namespace {

// Compares the text of album_report_of with literal expectations. The libraries are put together
// by LibraryBuilder, and build_album_index has to run before the report, since it makes the albums
// the report lists. Head and explanation are shared by the tests that compare the whole text; the
// last test looks for single passages only.
const std::string kHead =
    "Orvel Dravik Media Server 0.4.4 - album report\n";
// Compared byte for byte, line breaks and the closing blank line included, so a change of wording
// in the report must be repeated here.
const std::string kExplanation =
    "An album is the tracks of one folder with the same album title (disc\n"
    "subfolders such as CD1/Disc 2 join their parent folder). The same title\n"
    "and artist in several folders - the same CD ripped more than once - is\n"
    "shown once per folder, with a [label] telling the copies apart.\n\n";

TEST(AlbumReport, EmptyLibrary) {
  // Both section headings are expected with a count of 0 even when there is nothing to list.
  EXPECT_EQ(album_report_of(Index{}),
            kHead + "0 tracks, 0 albums\n\n" + kExplanation +
                "== Titles shown more than once: 0\n\n"
                "== Folders whose tracks have different album tags (shown as one album per tag): 0\n\n");
}

TEST(AlbumReport, FixtureLibrary) {
  LibraryBuilder b;
  b.root("/m");
  // This title and the next differ only in letter case, so they share one group, yet remain two
  // albums in two folders.
  b.track("/m/A/Abbey Road/01 a.flac", tags({.album = "Abbey Road", .albumArtists = {"Beatles"}, .track = 1}));
  b.track("/m/B/abbey road/01 b.wav", tags({.album = "abbey road", .artists = {"Other"}, .track = 1}));
  // The disc markers are dropped from both album tags, which leaves one album "Live" with two
  // tracks. That is why this folder is missing from the section on different album tags, while its
  // raw tags are shown under the album.
  b.track("/m/Live/01 x.flac", tags({.album = "Live CD1", .albumArtists = {"Band"}, .track = 1}));
  b.track("/m/Live/02 y.flac", tags({.album = "Live CD2", .albumArtists = {"Band"}, .track = 2}));
  b.track("/m/Live 2/01 z.flac", tags({.album = "Live", .albumArtists = {"Band"}, .track = 1}));
  b.track("/m/Mixed/01 p.flac", tags({.album = "P", .track = 1}));
  b.track("/m/Mixed/02 q.flac", tags({.album = "Q", .track = 2}));
  // CD1 and CD2 join into one album "Set", and "Bonus" is an album of its own. With the two Abbey
  // Roads, the two Lives, P and Q that makes 8 albums.
  b.track("/m/Set/CD1/01 s.flac", tags({.album = "Set", .track = 1}));
  b.track("/m/Set/CD1/02 t.flac", tags({.album = "Bonus", .track = 2}));
  b.track("/m/Set/CD2/01 u.flac", tags({.album = "Set", .track = 1}));
  Index& index = b.index();
  build_album_index(index);
  // Inside a title group the albums come in display order ("Live [2]" before "Live [copy
  // 1]"); an album goes to the folder of its first track, a disc folder included.
  EXPECT_EQ(album_report_of(index),
            kHead + "10 tracks, 8 albums\n\n" + kExplanation +
                "== Titles shown more than once: 2\n\n"
                "\"Abbey Road\" - 2 albums\n"
                "  Abbey Road  |  Beatles  |  1 tracks, FLAC 16/44.1\n"
                "    folder: /m/A/Abbey Road\n"
                "  abbey road  |  Other  |  1 tracks, WAV 16/44.1\n"
                "    folder: /m/B/abbey road\n"
                "\n"
                "\"Live\" - 2 albums\n"
                "  Live [2]  |  Band  |  1 tracks, FLAC 16/44.1\n"
                "    folder: /m/Live 2\n"
                "  Live [copy 1]  |  Band  |  2 tracks, FLAC 16/44.1\n"
                "    folder: /m/Live\n"
                "    album tags: Live CD1 / Live CD2\n"
                "    album artist tags: Band\n"
                "\n"
                "== Folders whose tracks have different album tags (shown as one album per tag): 2\n\n"
                "/m/Mixed\n"
                "    album tag: P\n"
                "    album tag: Q\n"
                "/m/Set/CD1\n"
                "    album tag: Bonus\n"
                "    album tag: Set\n");
  std::vector<std::string> live_order;
  // The report's order inside a group must match the display order of the index. The title carries
  // no label, so comparing it with "Live" finds both copies.
  for (const uint64_t id : index.albumOrder) {
    if (index.albums.at(id).title == "Live") live_order.push_back(album_display_title(index.albums.at(id)));
  }
  EXPECT_EQ(live_order, (std::vector<std::string>{"Live [2]", "Live [copy 1]"}));
}

TEST(AlbumReport, NoArtistAndNoneTags) {
  LibraryBuilder b;
  b.root("/m");
  b.track("/m/X1/01 a.flac", tags({.album = "X", .track = 1}));
  b.track("/m/X2/01 b.flac", tags({.album = "X", .albumArtists = {"K"}, .track = 1}));
  // Same folder and title as the track before but no album artist: the two still form one album,
  // and the missing value is listed as "(none)".
  b.track("/m/X2/02 c.flac", tags({.album = "X", .track = 2}));
  Index& index = b.index();
  build_album_index(index);
  const std::string report = album_report_of(index);
  // Searches for a passage instead of comparing the whole, and prints the report on failure, as a
  // bare npos would not show what differs.
  EXPECT_NE(report.find("  X  |  (no artist)  |  1 tracks, FLAC 16/44.1\n    folder: /m/X1\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("    folder: /m/X2\n    album tags: X\n    album artist tags: (none) / K\n"),
            std::string::npos) << report;
}

}  // namespace
