// Covers and counts over indexes built in memory, where a picture may claim bytes its file
// does not have (an old or damaged library.cache).
#include "server/library/readers.h"

#include <gtest/gtest.h>

#include "server/library/tests/library_fixtures.h"

namespace library {
namespace {

// Builds small indexes by hand, with no disk or scan behind them, and checks what the readers say
// about them: which entry supplies a cover and how many tracks count as tagged or as having art. A
// folder refers to its children by id, so each entry goes into the map under the id it carries.
// The last test reads the published snapshot instead, which has to be a valid but empty index
// before a scan has run.
TEST(Readers, EmbeddedPicturesMustLieInsideTheirFile) {
  const struct {
    const char* what;
    uint64_t size, offset;
    uint32_t length;
    bool fits;
  } rows[] = {
      {"inside", 1000, 100, 200, true},
      {"ends at the file's end", 1000, 800, 200, true},
      {"one byte beyond", 1000, 801, 200, false},
      {"offset beyond the file", 1000, 1001, 1, false},
      {"sum wraps around", 1000, ~0ull - 10, 100, false},
      {"no picture", 1000, 0, 0, false},
  };
  for (const auto& row : rows) {
    Index index;
    Entry folder;
    folder.isFolder = true;
    folder.id = 1;
    Entry track;
    track.id = 2;
    track.parentId = 1;
    track.fileSize = row.size;
    // The wrapping row has offset 2^64 - 11 and length 100: added in 64 bits they give 89, which
    // is below the size of 1000, so a plain offset + length comparison would accept it.
    track.tags.pictureOffset = row.offset;
    track.tags.pictureLength = row.length;
    track.tags.pictureType = "png";
    folder.childIds = {2};
    index.entries.emplace(1, folder);
    index.entries.emplace(2, track);
    EXPECT_EQ(embedded_picture_fits(track), row.fits) << row.what;
    // emplace stores a copy, so the owner is compared with the entry inside the index and not with
    // the local track.
    const Entry* stored = index.entry_by_id(2);
    EXPECT_EQ(cover_source(index, *stored).owner, row.fits ? stored : nullptr) << row.what;
    EXPECT_EQ(cover_source(index, *index.entry_by_id(1)).owner, row.fits ? stored : nullptr)
        << row.what;
    uint64_t tagged = 0, art = 0;
    count_tagged_tracks(index, &tagged, &art);
    EXPECT_EQ(art, row.fits ? 1u : 0u) << row.what;
  }
}

TEST(Readers, TaggedTracksAreCountedOnce) {
  Index index = librarytest::sample_library();
  uint64_t tagged = 0, art = 0;
  count_tagged_tracks(index, &tagged, &art);
  EXPECT_EQ(tagged, 2u);  // the bare track has nothing
  EXPECT_EQ(art, 2u);
  // Each of the four fields alone makes a track tagged.
  for (int field = 0; field < 4; ++field) {
    Index one;
    Entry t;
    t.id = 5;
    if (field == 0) t.tags.title = "t";
    if (field == 1) t.tags.album = "a";
    if (field == 2) t.tags.artists = {"x"};
    if (field == 3) t.tags.track = 1;
    one.entries.emplace(5, t);
    // tagged still holds the result of the call before, so expecting exactly 1 also checks that
    // the counts are set and not added to.
    count_tagged_tracks(one, &tagged, &art);
    EXPECT_EQ(tagged, 1u) << field;
  }
}

TEST(Readers, TheEmptyIndexAnswersNothing) {
  const auto index = library_snapshot();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->entry_by_id(1), nullptr);
  EXPECT_TRUE(index->rootFolderIds.empty());
  EXPECT_EQ(cover_source(*index, Entry{}).owner, nullptr);
}

}  // namespace
}  // namespace library
