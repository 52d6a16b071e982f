// The untagged-albums document as golden JSON over albums built in memory: the empty
// document, an album never looked up (with a tagged copy), a preview with write and why
// per file, escaping, and the albums that are not listed.
#include "server/enrich/untagged_json.h"

#include <gtest/gtest.h>

#include "server/enrich/enrich_store.h"
#include "server/enrich/store_text.h"
#include "server/enrich/tests/enrich_fixtures.h"
#include "server/library/scan.h"

namespace enrich {
namespace {

using enrich_testing::AlbumBuilder;

// Fixture for the document built from two global states, the published library and the enrichment
// store. Both are cleared after each test, because leftover albums or records would change the
// exact text compared here.
class UntaggedJson : public ::testing::Test {
 protected:
  void SetUp() override { reset_enrich_store_for_tests(); }
  void TearDown() override {
    library::reset_library_for_tests();
    reset_enrich_store_for_tests();
  }
  AlbumBuilder b_;
};

TEST_F(UntaggedJson, EmptyDocument) {
  b_.publish();
  // With nothing to list the arrays are still present and empty, so a reader of the document needs
  // no check for missing members.
  EXPECT_EQ(untagged_albums_json(), "{\"local\":[],\"albums\":[],\"queue\":0,\"busy\":false}");
}

TEST_F(UntaggedJson, AlbumNeverLookedUpWithATaggedCopy) {
  // Neither file has tags, which puts the album on the list; its key comes from 1.wav, in lower
  // case.
  b_.album("Kind", "Miles", {b_.track("/m/Kind/1.wav", {}, 60), b_.track("/m/Kind/noext", {}, 60)});
  // The same title and artist make this album a copy of the one above. Being tagged, it appears
  // under "copies" and not as an album of its own.
  b_.album("Kind", "Miles",
           {b_.track("/m/Kind FLAC/1.flac", {.title = "So What", .album = "Kind", .track = 1}, 60),
            b_.track("/m/Kind FLAC/2.flac", {.title = "Blue", .album = "Kind", .track = 2}, 61)});
  // One tagged track keeps an album off the list.
  b_.album("Mixed", "X", {b_.track("/m/Mixed/1.wav", {}, 60), b_.track("/m/Mixed/2.wav", {.title = "Own"}, 60)});
  b_.publish();
  // No record exists for the album, so the status is "none" and the candidates and files are
  // empty. A copy's id is "lib:" plus its key; keys are in lower case while folders keep their
  // case.
  EXPECT_EQ(untagged_albums_json(),
            "{\"local\":[],\"albums\":[{\"key\":\"/m/kind/1.wav\",\"folder\":\"/m/Kind\",\"hasCover\":false,"
            "\"hasFolderImg\":false,\"title\":\"Kind\",\"artist\":\"Miles\",\"tracks\":2,\"format\":\"WAV 16/44.1\","
            "\"status\":\"none\",\"note\":\"\",\"chosen\":\"\",\"lengthsOk\":false,\"copies\":[{\"id\":"
            "\"lib:/m/kind flac/1.flac\",\"folder\":\"/m/Kind FLAC\",\"title\":\"Kind\",\"artist\":\"Miles\","
            "\"format\":\"FLAC 16/44.1\"}],\"cands\":[],\"files\":[]}],\"queue\":0,\"busy\":false}");
}

TEST_F(UntaggedJson, PreviewListsEveryFileWithWriteAndWhy) {
  b_.album("Quote \" back \\ tab \t", "",
           {b_.track("/m/P/1.wav", {.track = 1}, 60), b_.track("/m/P/2.flac", {}, 60), b_.track("/m/P/3.wav", {}, 60)});
  // The mask marks the track number as filled in by the server rather than read from the file,
  // which shows as "guess":true beside the current value.
  b_.entry("/m/P/1.wav").filledMask = library::kFilledTrack;
  b_.entry("/m/P/3.wav").tags.genres = {"Jazz"};
  b_.entry("/m/P/3.wav").filledMask = library::kFilledGenres;
  b_.publish();
  {
    // The block releases the mutex before the document is built; a std::mutex must not be locked
    // twice by one thread.
    std::lock_guard<std::mutex> lock(enrich_mutex);
    // operator[] creates the record. It reaches the document only if this key equals the album's
    // own, hence the lower case.
    EnrichAlbum& a = enrich_albums["/m/p/1.wav"];
    a.state = kAlbumPreview;
    a.message = "the release's tracks agree with the files";
    a.chosen = "89ad4ac3-39f7-470e-963a-56509c546377";
    a.lengthsAgree = true;
    // The candidate has the id given in `chosen`. Its track count of -1 is passed on unchanged.
    a.candidates = {{.id = "89ad4ac3-39f7-470e-963a-56509c546377", .title = "T", .artist = "A", .year = "2001",
                     .country = "GB", .label = "L", .how = "name", .trackCount = -1, .barcode = "9"}};
    // Plans are stored per file under the store's form of the path. Several artists are joined as
    // "A; B", and the date fills the "Year" field.
    a.planned[store_key_of_path("/m/P/1.wav")] = {.title = "One", .album = "T", .date = "2001",
                                                  .artists = {"A", "B"}, .albumArtists = {"A"},
                                                  .composers = {"C"}, .track = 1, .disc = 2};
    // This file has a plan but isn't a WAV, so its new values are shown while "write" stays false.
    // 3.wav gets no plan at all.
    a.planned[store_key_of_path("/m/P/2.flac")] = {.title = "Two", .genres = {"Rock"}, .track = 2};
  }
  // The seven fields from Title to Year, all empty, as expected for 3.wav; Genre and Composer are
  // added separately because that file has a genre.
  const std::string field_none =
      "\"Title\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"},\"Album\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"},"
      "\"Artist\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"},\"Album Artist\":{\"cur\":\"\",\"guess\":false,\"new\":"
      "\"\"},\"Track\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"},\"Disc\":{\"cur\":\"\",\"guess\":false,\"new\":"
      "\"\"},\"Year\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"},";
  // Files without a current track number come first, so 1.wav is last; the planned 2 of 2.flac
  // doesn't affect the order. 3.wav has no plan, so its filled-in Jazz appears as both current and
  // new value.
  EXPECT_EQ(
      untagged_albums_json(),
      "{\"local\":[],\"albums\":[{\"key\":\"/m/p/1.wav\",\"folder\":\"/m/P\",\"hasCover\":false,\"hasFolderImg\":false,"
      "\"title\":\"Quote \\\" back \\\\ tab \\u0009\",\"artist\":\"\",\"tracks\":3,\"format\":\"FLAC 16/44.1\","
      "\"status\":\"preview\",\"note\":\"the release's tracks agree with the files\",\"chosen\":"
      "\"89ad4ac3-39f7-470e-963a-56509c546377\",\"lengthsOk\":true,\"copies\":[],\"cands\":[{\"id\":"
      "\"89ad4ac3-39f7-470e-963a-56509c546377\",\"title\":\"T\",\"artist\":\"A\",\"year\":\"2001\",\"country\":"
      "\"GB\",\"label\":\"L\",\"tracks\":-1,\"how\":\"name\",\"barcode\":\"9\"}],\"files\":["
      "{\"folder\":\"/m/P\",\"file\":\"2.flac\",\"write\":false,\"why\":\"not WAV\",\"fields\":{\"Title\":{\"cur\":"
      "\"\",\"guess\":false,\"new\":\"Two\"},\"Album\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"},\"Artist\":{"
      "\"cur\":\"\",\"guess\":false,\"new\":\"\"},\"Album Artist\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"},"
      "\"Track\":{\"cur\":\"\",\"guess\":false,\"new\":\"2\"},\"Disc\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"},"
      "\"Year\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"},\"Genre\":{\"cur\":\"\",\"guess\":false,\"new\":"
      "\"Rock\"},\"Composer\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"}}},"
      "{\"folder\":\"/m/P\",\"file\":\"3.wav\",\"write\":true,\"why\":\"\",\"fields\":{" +
          field_none +
          "\"Genre\":{\"cur\":\"Jazz\",\"guess\":true,\"new\":\"Jazz\"},\"Composer\":{\"cur\":\"\",\"guess\":false,"
          "\"new\":\"\"}}},"
      "{\"folder\":\"/m/P\",\"file\":\"1.wav\",\"write\":true,\"why\":\"\",\"fields\":{\"Title\":{\"cur\":\"\","
      "\"guess\":false,\"new\":\"One\"},\"Album\":{\"cur\":\"\",\"guess\":false,\"new\":\"T\"},\"Artist\":{\"cur\":"
      "\"\",\"guess\":false,\"new\":\"A; B\"},\"Album Artist\":{\"cur\":\"\",\"guess\":false,\"new\":\"A\"},"
      "\"Track\":{\"cur\":\"1\",\"guess\":true,\"new\":\"1\"},\"Disc\":{\"cur\":\"\",\"guess\":false,\"new\":\"2\"},"
      "\"Year\":{\"cur\":\"\",\"guess\":false,\"new\":\"2001\"},\"Genre\":{\"cur\":\"\",\"guess\":false,\"new\":"
      "\"\"},\"Composer\":{\"cur\":\"\",\"guess\":false,\"new\":\"C\"}}}]}],\"queue\":0,\"busy\":false}");

  // Lengths that disagree: no file may be written.
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    // The plans and the state stay as they are, so this flag alone decides the outcome below.
    enrich_albums["/m/p/1.wav"].lengthsAgree = false;
  }
  const std::string json = untagged_albums_json();
  size_t reasons = 0;
  // Stepping `at` past each match lets the search go on; otherwise find would return the same
  // position forever.
  for (size_t at = 0; (at = json.find("\"write\":false,\"why\":\"track lengths differ\"", at)) != std::string::npos; ++at)
    ++reasons;
  // All three files, the FLAC included: differing lengths are reported ahead of "not WAV".
  EXPECT_EQ(reasons, 3u);
  EXPECT_EQ(json.find("\"write\":true"), std::string::npos);
}

}  // namespace
}  // namespace enrich
