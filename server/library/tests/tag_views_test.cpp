// Tag views over indexes made in memory: which values a track gives, one value per name in
// any letter case, each album once, the order of values.
#include "server/library/tag_views.h"

#include <gtest/gtest.h>

#include "server/library/albums.h"
#include "server/library/tests/library_builder.h"

using namespace library;
using library_testing::LibraryBuilder;
using library_testing::tags;

namespace {

// The view as "name: album titles" lines in display order.
std::vector<std::string> view_lines(const Index& index, ViewNumber v) {
  std::vector<std::string> out;
  const View& view = index.views[v];
  // Together with the lookup by at(), which throws for an unknown id, this ties the order list to
  // the value table.
  EXPECT_EQ(view.order.size(), view.values.size());
  for (uint64_t id : view.order) {
    const ViewValue& value = view.values.at(id);
    // Each value must be filed under the id of the very name it shows.
    EXPECT_EQ(id, name_id(value.name));
    std::string line = value.name + ":";
    for (uint64_t a : value.albumIds) line += " " + index.albums.at(a).title;
    out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(ViewValues, FallbacksAndSingleValues) {
  Entry e;
  e.tags = tags({.date = "1999-05-01", .albumArtists = {"X"}, .composers = {}, .work = "Op. 1, No. 2; Finale"});
  // With no artist set, the album artists fill the artist view; the second entry below checks the
  // fallback the other way round.
  EXPECT_EQ(view_values(e, kViewArtists), (std::vector<std::string>{"X"}));
  EXPECT_EQ(view_values(e, kViewAlbumArtists), (std::vector<std::string>{"X"}));
  EXPECT_EQ(view_values(e, kViewYears), (std::vector<std::string>{"1999"}));
  // Commas and semicolons do not split a work into several values.
  EXPECT_EQ(view_values(e, kViewWorks), (std::vector<std::string>{"Op. 1, No. 2; Finale"}));
  EXPECT_TRUE(view_values(e, kViewComposers).empty());
  // The catalogue's numbers run from -1 to 10, so 11 is just past the end; -1 is listed there but
  // gives no values.
  EXPECT_TRUE(view_values(e, 11).empty());
  EXPECT_TRUE(view_values(e, -1).empty());
  e.tags = tags({.date = "May 1999", .artists = {"Y", "Y"}, .genres = {"Jazz"}});
  // Repeated names are passed on as they are here; merging them is left to the building of the
  // views.
  EXPECT_EQ(view_values(e, kViewArtists), (std::vector<std::string>{"Y", "Y"}));
  EXPECT_EQ(view_values(e, kViewAlbumArtists), (std::vector<std::string>{"Y", "Y"}));
  EXPECT_TRUE(view_values(e, kViewYears).empty());
  EXPECT_EQ(view_values(e, kViewGenres), (std::vector<std::string>{"Jazz"}));
}

TEST(NameId, IgnoresLetterCaseAndIsNeverZero) {
  EXPECT_EQ(name_id("ABBA"), name_id("abba"));
  EXPECT_NE(name_id("ABBA"), name_id("ABBA "));
  // Pins the id to the 64-bit FNV-1a hash of the lower-case UTF-16 text, so a change of hash or of
  // case folding shows up here.
  EXPECT_EQ(name_id("abba"), nonzero_id(fnv1a_64(u"abba")));
  EXPECT_NE(name_id(""), 0u);
}

// The five tracks form four albums. Arrival has two tracks that differ in the artist's letter
// case, in the date's precision and in repeated genres, so that each kind of merging has something
// to merge.
TEST(BuildTagViews, ValuesAlbumsAndOrder) {
  LibraryBuilder b;
  b.root("/m");
  b.track("/m/A/01.flac", tags({.album = "Arrival", .date = "1976", .artists = {"ABBA"},
                                .genres = {"Pop", "Jazz"}, .track = 1}));
  b.track("/m/A/02.flac", tags({.album = "Arrival", .date = "1976-10", .artists = {"Abba"},
                                .genres = {"Jazz", "Jazz"}, .track = 2}));
  b.track("/m/B/01.flac", tags({.album = "Blue", .date = "2021", .artists = {"Artist 10"}, .track = 1}));
  b.track("/m/C/01.flac", tags({.album = "Cold", .date = "1999-05-01", .artists = {"Artist 9"},
                                .albumArtists = {"Band"}, .track = 1}));
  b.track("/m/D/01.flac", tags({.album = "Dusk", .date = "May 1999", .albumArtists = {"Choir Guy"},
                                .genres = {"jazz"}, .track = 1, .choirs = {"Voices"}}));
  // Views are read only after this call, which fills them along with the albums.
  build_album_index(b.index());
  const Index& index = b.index();

  // "ABBA" and "Abba" share one value under the first track's spelling, and digits sort as
  // numbers, which puts Artist 9 before Artist 10. Choir Guy comes from the album artist fallback.
  EXPECT_EQ(view_lines(index, kViewArtists),
            (std::vector<std::string>{"ABBA: Arrival", "Artist 9: Cold", "Artist 10: Blue",
                                      "Choir Guy: Dusk"}));
  EXPECT_EQ(view_lines(index, kViewAlbumArtists),
            (std::vector<std::string>{"ABBA: Arrival", "Artist 10: Blue", "Band: Cold",
                                      "Choir Guy: Dusk"}));
  // Dusk's "jazz" joins "Jazz", and Arrival is listed once although both of its tracks carry the
  // genre.
  EXPECT_EQ(view_lines(index, kViewGenres),
            (std::vector<std::string>{"Jazz: Arrival Dusk", "Pop: Arrival"}));
  // Years run from newest to oldest. "1976" and "1976-10" meet in one value, and Dusk is absent
  // because "May 1999" does not start with a year.
  EXPECT_EQ(view_lines(index, kViewYears),
            (std::vector<std::string>{"2021: Blue", "1999: Cold", "1976: Arrival"}));
  EXPECT_EQ(view_lines(index, kViewChoirs), (std::vector<std::string>{"Voices: Dusk"}));
  EXPECT_TRUE(index.views[kViewComposers].order.empty());
  EXPECT_TRUE(index.views[kViewComposers].values.empty());
}

TEST(ViewCatalogue, LettersAndNumbers) {
  std::string letters;
  for (const ViewInfo& v : kViewCatalogue) letters += v.letter;
  EXPECT_EQ(letters, "ARPGCYDOSEHW");
  // The number is the position less one, so "Years" at position 5 has number 4.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(kViewCatalogue[i].number, static_cast<int32_t>(i) - 1);
  EXPECT_STREQ(kViewCatalogue[5].title, "Years");
}
