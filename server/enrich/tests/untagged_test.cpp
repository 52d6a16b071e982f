// Keyed albums, the untagged rule, format words, names and tagged copies, over indexes
// built in memory.
#include "server/enrich/untagged.h"

#include <gtest/gtest.h>

#include "common/text_unicode.h"
#include "server/enrich/tests/enrich_fixtures.h"
#include "server/library/folder_tagging.h"

namespace enrich {
namespace {

using enrich_testing::AlbumBuilder;

// Follows album matching from title clean-up to the search for tagged copies. The table tests call
// pure string functions, while the album tests build an index with AlbumBuilder, pass it through
// list_keyed_albums and question the result. Albums come back in the order they were added, so the
// tests address them by position. Tag folder rules live outside the builder, so the test that sets
// them also clears them.
TEST(FormatWords, Table) {
  const struct { const char16_t* title; const char16_t* stripped; } cases[] = {
      {u"Album (24-96) [FLAC]", u"Album"},
      {u"Album [24-96]", u"Album"},
      {u"Album (FLAC)", u"Album"},
      {u"Album - DSD64", u"Album"},
      {u"Album DSD 128", u"Album"},
      {u"Album (DSD)", u"Album"},
      {u"Album 24bit", u"Album"},
      {u"Album, 24 - Bits", u"Album"},
      {u"Album_hi-res", u"Album"},
      {u"Album [Hi Res]", u"Album"},
      {u"Album 24/192kHz", u"Album"},
      {u"Album (24-88.2 kHz)", u"Album"},
      {u"Album 24-96k", u"Album"},
      {u"Album wav flac dsd 24bit hires 24-96", u"Album"},  // six rounds
      {u"A b c d e f g wav wav wav wav wav wav wav", u"A b c d e f g wav"},  // and no more
      {u"FLAC", u"FLAC"},          // only a format word
      {u"(FLAC)", u"(FLAC)"},      // the head would be empty
      {u"Flacon", u"Flacon"},
      {u"Album wave", u"Album wave"},
      {u"Album 2496", u"Album 2496"},
      {u"Album 24-9600", u"Album 24-9600"},
      {u"Album 24-96.25", u"Album 24-96.25"},
      {u"Album 24-96 Live", u"Album 24-96 Live"},
      {u"Line\nbreak flac", u"Line\nbreak flac"},  // "." does not cross a line end
      {u"Album\u00a0FLAC", u"Album"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wide_to_utf8(strip_format_words(c.title)), wide_to_utf8(c.stripped)) << wide_to_utf8(c.title);
  }
  // A long title of separators and near-words is one pass, not a backtracking search.
  std::u16string long_title = u"x";
  // Each "24 - bi" looks like the start of "24 - bit" and is dropped after a few characters, so
  // the work grows with the length of the title and not with its square.
  for (int i = 0; i < 20000; ++i) long_title += u" - 24 - bi";
  EXPECT_EQ(strip_format_words(long_title), long_title);
}

TEST(NormaliseName, Table) {
  const struct { const char16_t* text; const char* normal; } cases[] = {
      {u"  The  Beatles!! ", "the beatles"}, {u"AC/DC", "ac dc"}, {u"\u00c9mile & Co.", "\u00e9mile co"},
      {u"---", ""}, {u"", ""}, {u"R.E.M.", "r e m"}, {u"Sigur R\u00f3s", "sigur r\u00f3s"},
  };
  // A run of other characters becomes one blank between words and nothing at either end, so "---"
  // gives an empty name.
  for (const auto& c : cases) EXPECT_EQ(normalise_name(c.text), c.normal) << wide_to_utf8(c.text);
}

TEST(KeyedAlbums, KeyOrderAndMissingTracks) {
  AlbumBuilder b;
  b.album("Disc set", "Artist",
          {b.track("/m/Set/b.wav", {.track = 2, .disc = 1}), b.track("/m/Set/A.wav", {.track = 1, .disc = 2}),
           b.track("/m/Set/c.wav", {.track = 1, .disc = 1}), b.track("/m/Set/d.wav", {.track = 1, .disc = 1})});
  b.album("Gone", "X", {12345});  // no track exists
  const auto albums = list_keyed_albums(b.index());
  // An album whose track ids all fail to resolve is left out rather than listed empty.
  ASSERT_EQ(albums.size(), 1u);
  // The key is the smallest lower-cased path, not the path of the first track: A.wav plays last
  // here and still gives the key.
  EXPECT_EQ(albums[0].key, "/m/set/a.wav");
  std::vector<std::string> names;
  for (const auto* t : albums[0].tracks) names.push_back(t->name);
  // c and d tie on disc 1, track 1 and are ordered by name; b is track 2 of that disc, and A
  // follows because disc 2 outranks its track number 1.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "d", "b", "A"}));
  EXPECT_EQ(albums[0].folderIds.size(), 1u);
  // The literal is split because "d" is a hex digit and would otherwise be read as part of the
  // \x1f escape.
  EXPECT_EQ(albums[0].matchKey, "artist\x1f" "disc set");
}

TEST(KeyedAlbums, OwnTagsAndTheUntaggedRule) {
  library::Entry e;
  EXPECT_TRUE(has_no_own_tags(e));
  e.tags.disc = 3;  // a disc number alone does not count
  EXPECT_TRUE(has_no_own_tags(e));
  e.tags.title = "Filled";
  // With its bit in the mask a non-empty title still counts as not the file's own; the genres
  // below have no such bit and turn the answer.
  e.filledMask = library::kFilledTitle;
  EXPECT_TRUE(has_no_own_tags(e));
  e.tags.genres = {"Own"};
  EXPECT_FALSE(has_no_own_tags(e));

  AlbumBuilder b;
  b.album("Folder", "", {b.track("/m/Untagged/1.wav"), b.track("/m/Untagged/2.wav")});
  b.album("Tagged", "", {b.track("/m/Tagged/1.wav", {.title = "t"})});
  b.album("Rules", "", {b.track("/m/Rules/x/1.wav")});
  // The rule names /m/Rules while the track lies in /m/Rules/x, so this also covers folders below
  // the tagged one.
  library::set_tag_folders({{.folder = "/m/Rules"}});
  const auto albums = list_keyed_albums(b.index());
  ASSERT_EQ(albums.size(), 3u);
  EXPECT_TRUE(is_untagged_album(albums[0]));
  EXPECT_FALSE(is_untagged_album(albums[1]));
  EXPECT_FALSE(is_untagged_album(albums[2]));  // inside a tag folder
  // The rules outlast this test and would change the answers of later ones.
  library::set_tag_folders({});
}

TEST(KeyedAlbums, TaggedCopies) {
  AlbumBuilder b;
  std::vector<uint64_t> untagged, tagged, longer, offby;
  for (int i = 1; i <= 10; ++i) {
    const std::string n = std::to_string(i);
    // Track i lasts 100 + i seconds here; the tagged set is one second longer throughout, and the
    // last set differs in track 5 alone, 108.5 against 105.
    untagged.push_back(b.track("/m/u/" + n + ".wav", {}, 100 + i));
    tagged.push_back(b.track("/m/t/" + n + ".flac", {.title = "T" + n, .album = "Album"}, 101 + i));
    longer.push_back(b.track("/m/l/" + n + ".flac", {.title = "T" + n, .album = "Album"}, 100 + i));
    offby.push_back(b.track("/m/o/" + n + ".flac", {.title = "T" + n, .album = "Album"}, 100 + i + (i == 5 ? 3.5 : 0)));
  }
  // An eleventh track makes the counts differ, which rules this album out although its first ten
  // durations agree exactly.
  longer.push_back(b.track("/m/l/11.flac", {.title = "T11", .album = "Album"}, 100));
  b.album("Album [24-96]", "Artist", untagged);
  b.album("Album (FLAC)", "ARTIST", tagged);
  b.album("Album", "Artist", longer);
  b.album("Album", "Artist", offby);
  const auto albums = list_keyed_albums(b.index());
  ASSERT_EQ(albums.size(), 4u);
  // Format words and letter case drop out of the match key, so the track checks alone must tell
  // these four apart.
  for (const auto& a : albums) EXPECT_EQ(a.matchKey, albums[0].matchKey);
  const auto copies = tagged_copies(albums[0], albums);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], &albums[1]);
  // The untagged one has no titles; the one 3.5 s off the untagged copy is 2.5 s off this.
  EXPECT_EQ(tagged_copies(albums[1], albums), std::vector<const KeyedAlbum*>{&albums[3]});
}

}  // namespace
}  // namespace enrich
