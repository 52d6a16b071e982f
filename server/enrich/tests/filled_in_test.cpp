// Filled-in tags in a library build: which fields are filled and marked, keys that differ
// in letter case only, folders left alone; and through the scanner, a change of the
// filled-in tags and their generation makes the next pass publish a new library.
#include "server/enrich/filled_in.h"

#include <gtest/gtest.h>

#include "common/testing/audio_fixtures.h"
#include "common/text_unicode.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "server/enrich/enrich_store.h"
#include "server/enrich/store_text.h"
#include "server/library/readers.h"
#include "server/library/scan.h"
#include "server/library/tests/library_builder.h"

namespace enrich {
namespace {

using library::Tags;
using library_testing::LibraryBuilder;

// Checks how stored tag records reach library entries. The first three tests build an index by
// hand, put records straight into the global filled_in_tags map under lower-case path keys and
// call apply_filled_in_tags themselves. The last one runs the scanner over a temporary folder and
// reads what it publishes, waiting for each pass to end before it looks at the update id or a
// snapshot. The map is shared by all tests, so the fixture empties the store before and after each
// of them.
class FilledIn : public ::testing::Test {
 protected:
  void SetUp() override { reset_enrich_store_for_tests(); }
  void TearDown() override { reset_enrich_store_for_tests(); }
};

TEST_F(FilledIn, EmptyFieldsAreFilledAndMarked) {
  const TagRecord full = {.title = "T", .album = "A", .date = "2001", .artists = {"Ar"},
                          .albumArtists = {"AA"}, .genres = {"Jazz"}, .composers = {"Co"}, .track = 4, .disc = 2};
  // The mask has one bit for each filled field, nine in all, hence 0x1FF. In the last case the
  // file already has artists, a track and a disc; their three bits make up 0x54, so 0x1FF & ~0x54
  // = 0x1AB is left for the other six.
  const struct {
    const char* name;
    Tags file;
    TagRecord record;
    uint16_t mask;
    Tags expected;
  } cases[] = {
      {"no tags: all nine", {}, full, 0x1FF,
       {.title = "T", .album = "A", .date = "2001", .artists = {"Ar"}, .albumArtists = {"AA"},
        .genres = {"Jazz"}, .composers = {"Co"}, .track = 4, .disc = 2}},
      {"title only: album alone", {.title = "Own"}, {.title = "T", .album = "A"}, 0x2,
       {.title = "Own", .album = "A"}},
      {"record track 0: number left alone", {}, {.genres = {"Rock", "Pop"}}, 0x80,
       {.genres = {"Rock", "Pop"}}},
      {"the file's lists and numbers win", {.artists = {"Me"}, .track = 9, .disc = 1}, full, 0x1FF & ~0x54,
       {.title = "T", .album = "A", .date = "2001", .artists = {"Me"}, .albumArtists = {"AA"},
        .genres = {"Jazz"}, .composers = {"Co"}, .track = 9, .disc = 1}},
  };
  for (const auto& c : cases) {
    reset_enrich_store_for_tests();
    LibraryBuilder b;
    b.root("/music");
    library::Entry& e = b.track("/music/Album/01 Track.wav", c.file);
    const uint64_t id = e.id;
    // The key is the lower-case form of the whole path; the entry itself keeps "Album" and "Track"
    // as written.
    filled_in_tags[u"/music/album/01 track.wav"] = c.record;
    apply_filled_in_tags(b.index());
    const library::Entry& after = b.index().entries.at(id);
    EXPECT_EQ(after.filledMask, c.mask) << c.name;
    EXPECT_EQ(after.tags, c.expected) << c.name;
    // Earlier bits stay.
    b.index().entries.at(id).filledMask |= 0x8000;
    // A second run over the same index must clear neither the bits of the first run nor the
    // foreign one: 0x1FF has become 0x81FF and must stay so.
    apply_filled_in_tags(b.index());
    EXPECT_EQ(b.index().entries.at(id).filledMask, c.mask | 0x8000) << c.name;
  }
}

TEST_F(FilledIn, KeysDifferOnlyInLetterCase) {
  LibraryBuilder b;
  b.root("/Music");
  const uint64_t upper = b.track("/Music/\u00c9T\u00c9/A.WAV").id;
  const uint64_t other = b.track("/Music/ete/a.wav").id;
  const uint64_t folder = LibraryBuilder::id_of("/Music/\u00c9T\u00c9");
  filled_in_tags[u"/music/\u00e9t\u00e9/a.wav"] = {.title = "Found"};
  // A record under the folder's own key shows that a matching key is not enough: the kind of entry
  // decides too.
  filled_in_tags[u"/music/\u00e9t\u00e9"] = {.title = "Folder"};
  apply_filled_in_tags(b.index());
  EXPECT_EQ(b.index().entries.at(upper).tags.title, "Found");
  EXPECT_EQ(b.index().entries.at(other).tags.title, "");
  EXPECT_EQ(b.index().entries.at(folder).tags.title, "");  // folders are never given tags
  EXPECT_EQ(b.index().entries.at(folder).filledMask, 0);
}

TEST_F(FilledIn, EmptyStoreChangesNothing) {
  LibraryBuilder b;
  b.root("/music");
  b.track("/music/a/1.wav", {.title = "x"});
  // A copy, because the tags are applied to the index in place and there would be nothing left to
  // compare with.
  const library::Index before = b.index();
  apply_filled_in_tags(b.index());
  for (const auto& [id, e] : before.entries) {
    EXPECT_EQ(b.index().entries.at(id).tags, e.tags);
    EXPECT_EQ(b.index().entries.at(id).filledMask, 0);
  }
}

// Waits until no pass runs or is asked for.
void wait_idle() {
  // Gives up after 3000 waits of 5 ms, about 15 seconds. The assertion below ends only this
  // helper, not the test that called it.
  for (int i = 0; i < 3000 && library::library_status().scanning; ++i) platform::sleep_ms(5);
  ASSERT_FALSE(library::library_status().scanning);
}

TEST_F(FilledIn, AGenerationChangeMakesTheNextPassPublishTheTags) {
  testsupport::TempDir dir;
  const fixtures::Bytes wav = fixtures::make_wav({.frames = 4410});
  const std::string path = dir.put("music/Untagged/01.wav", std::string(wav.begin(), wav.end()));
  library::start_library({dir.str("music")}, "", nullptr);
  wait_idle();
  const uint32_t first = library::system_update_id();
  const uint64_t id = library::path_id(utf8_to_wide(path));
  EXPECT_EQ(library::library_snapshot()->entry_by_id(id)->filledMask, 0);

  // The tags alone, without a new generation, are not a change: the pass is not published
  // as one (the control points' view stays).
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    PathKey key = utf8_to_wide(path);
    // The same lower-casing as the literal keys above, done by the function because the temporary
    // folder's path is known only at run time.
    filled_in_tags[lower_case_wide(key)] = {.title = "Filled", .album = "Kept", .track = 1};
  }
  library::request_incremental_scan();
  wait_idle();
  EXPECT_EQ(library::system_update_id(), first);

  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    ++filled_in_gen;
  }
  library::request_incremental_scan();
  wait_idle();
  // Exactly one step: the pass with the new generation publishes once, and the pass before it
  // added nothing.
  EXPECT_EQ(library::system_update_id(), first + 1);
  const auto snapshot = library::library_snapshot();
  const library::Entry* e = snapshot->entry_by_id(id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tags.title, "Filled");
  EXPECT_EQ(e->tags.album, "Kept");
  // The record has no artists, date or genres, so those empty fields get no bit although the file
  // lacks them too.
  EXPECT_EQ(e->filledMask, library::kFilledTitle | library::kFilledAlbum | library::kFilledTrack);
  ASSERT_EQ(snapshot->albums.size(), 1u);
  // The album is named by the filled-in tag, so the tags have to be in the entries before albums
  // are grouped.
  EXPECT_EQ(snapshot->albums.begin()->second.title, "Kept");
  // The fixture resets only the enrich store, so the library is reset here, while the temporary
  // folder still exists.
  library::reset_library_for_tests();
}

}  // namespace
}  // namespace enrich
