// Choosing and applying a release against the fake MusicBrainz service: the planned records
// of a fetched release (golden, with disc numbering and more tracks than files), a tagged
// copy, "use" with the genre rule, "write" into untagged WAV files read back by a scan,
// files that are not written, discard, and the refusals.
#include "server/enrich/choose_release.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/testing/audio_fixtures.h"
#include "common/text.h"
#include "common/testing/media_fixtures.h"
#include "platform/fs.h"
#include "platform/tests/test_support.h"
#include "server/enrich/musicbrainz.h"
#include "server/enrich/release_lookup.h"
#include "server/enrich/store_text.h"
#include "server/enrich/tests/enrich_fixtures.h"
#include "server/enrich/tests/fake_musicbrainz.h"
#include "server/enrich/untagged.h"
#include "server/library/readers.h"
#include "server/library/scan.h"

namespace enrich {
namespace {

using enrich_testing::record;
using enrich_testing::wait_until_idle;

using mbtest::Medium;
using mbtest::Release;

// Checks choosing and applying through the album's record in the store. A test puts candidates
// into the record, tells the fake service what to answer, chooses a release and waits until the
// work is idle, then compares state, message and planned tags. Using a plan moves it into
// filled_in_tags, while writing also changes files, for which a derived fixture scans a temporary
// folder. Records and filled-in tags are global and shared with the background work, so the
// helpers that touch them directly hold enrich_mutex, and this one returns a copy.
TagRecord filled(const std::string& path) {
  std::lock_guard<std::mutex> lock(enrich_mutex);
  const auto found = filled_in_tags.find(store_key_of_path(path));
  return found == filled_in_tags.end() ? TagRecord{} : found->second;
}

// A medium of n tracks of 60 s, titled from first on.
Medium medium(const std::string& position, int n, int first, std::vector<std::string> composers = {}) {
  Medium m{position, {}};
  // 60000 ms equals the 60 s of the albums built below, so only the track count can make them
  // differ. medium("2", 5, 8) gives T8 to T12.
  for (int i = 0; i < n; ++i) m.tracks.push_back({"T" + std::to_string(first + i), 60000, composers});
  return m;
}

// Base for the tests on an in-memory library: builds albums, fills in candidates and runs a choice
// to its end. The files it names do not exist on disk, so tests that write need the derived class
// below.
class Choose : public mbtest::FakeServiceTest {
 protected:
  // An in-memory album of n 60 s tracks at /m/<title>/NN.<ext>; its key.
  std::string album(const std::string& title, int n, const std::string& ext = "wav", library::Tags own = {}) {
    std::vector<uint64_t> ids;
    for (int i = 1; i <= n; ++i) {
      // Two digits and the dot; the extension is added after it, giving "01.wav".
      char name[16];
      std::snprintf(name, sizeof name, "%02d.", i);
      ids.push_back(builder_.track("/m/" + title + "/" + name + ext, own, 60));
    }
    builder_.album(title, "", ids);
    builder_.publish();
    // The album key is the lower-cased path of its first track. The extension is used as passed
    // in, so it must be in lower case already.
    return "/m/" + ascii_lower(title) + "/01." + ext;
  }
  void give_candidates(const std::string& key, const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    // Adds to the candidates already there, and creates the record when the album has none.
    for (const std::string& id : ids) enrich_albums[key].candidates.push_back({.id = id, .how = "name"});
    // Also replaces a busy state, which the refusal test uses to get out of one.
    enrich_albums[key].state = kAlbumChoose;
  }
  void serve_release(const Release& r) { fake_.answer("/ws/2/release/" + r.id, 200, mbtest::metadata(mbtest::release_xml(r))); }
  // Chooses the release and waits for its fetch.
  EnrichAlbum choose(const std::string& key, const std::string& id) {
    std::string message;
    EXPECT_TRUE(choose_release(key, id, &message)) << message;
    // Success only means that the fetch is queued. Its outcome, good or bad, has to be read from
    // the record after the wait.
    EXPECT_EQ(message, "queued");
    wait_until_idle();
    return record(key);
  }

  enrich_testing::AlbumBuilder builder_;
};

TEST_F(Choose, TwelveTracksForTenFilesPlanTheFirstTenWithTheirDiscs) {
  const std::string key = album("Ten", 10);
  // The two dates differ on purpose: the plan must take 1971, the first release, and not 2001. The
  // media have 7 and 5 tracks, so neither matches ten files by itself and the tracks of both are
  // used in order.
  Release r{.id = mbtest::mbid(5), .title = "Double", .credits = {{"", "Band", ""}}, .date = "2001-01-01",
            .firstReleaseDate = "1971", .media = {medium("1", 7, 1, {"Comp"}), medium("2", 5, 8)}};
  serve_release(r);
  give_candidates(key, {mbtest::mbid(5)});
  const EnrichAlbum a = choose(key, mbtest::mbid(5));
  // Everything the plan needs, composers included, is asked for in a single request, so the exact
  // query is pinned down.
  EXPECT_EQ(fake_.requests().at(0).target,
            "/ws/2/release/" + mbtest::mbid(5) +
                "?inc=recordings+artist-credits+labels+release-groups+recording-level-rels+work-rels+work-level-rels+"
                "artist-rels");
  EXPECT_EQ(a.state, kAlbumPreview);
  EXPECT_EQ(a.message, "the release's track count or lengths differ from the files - check before using");
  EXPECT_FALSE(a.lengthsAgree);
  EXPECT_EQ(a.chosen, mbtest::mbid(5));
  // Only as many records as files: T11 and T12 have no file and are left out.
  ASSERT_EQ(a.planned.size(), 10u);
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/m/ten/%02d.wav", i);
    // Numbering starts again with the second medium: file 8 is track 1 of disc 2, and file 10 is
    // track 3 of disc 2. The release's credit becomes the album artist and is not copied to the
    // track artists.
    const TagRecord expected{.title = "T" + std::to_string(i), .album = "Double", .date = "1971",
                             .artists = {}, .albumArtists = {"Band"},
                             .composers = i <= 7 ? std::vector<std::string>{"Comp"} : std::vector<std::string>{},
                             .track = static_cast<uint32_t>(i <= 7 ? i : i - 7),
                             .disc = static_cast<uint32_t>(i <= 7 ? 1 : 2)};
    EXPECT_EQ(a.planned.at(store_key_of_path(name)), expected) << name;
  }
}

TEST_F(Choose, ASingleDiscReleaseThatAgreesGivesDiscZero) {
  const std::string key = album("Three", 3);
  // No title, credit or date is given, so the plan rests on the tracks alone.
  serve_release({.id = mbtest::mbid(6), .media = {medium("1", 3, 1)}});
  give_candidates(key, {mbtest::mbid(6)});
  const EnrichAlbum a = choose(key, mbtest::mbid(6));
  EXPECT_EQ(a.message, "the release's tracks agree with the files");
  EXPECT_TRUE(a.lengthsAgree);
  // The medium's position is "1", yet the disc stays 0 because the release has just one medium.
  for (const auto& [path, planned] : a.planned) EXPECT_EQ(planned.disc, 0u);
  EXPECT_EQ(a.planned.at(store_key_of_path("/m/three/03.wav")).track, 3u);
}

TEST_F(Choose, ALookupWithOneReleaseGoesStraightToThePreview) {
  const std::string key = album("Only", 3);
  Release r{.id = mbtest::mbid(8), .media = {medium("1", 3, 1)}, .score = 95};
  // The disc ID lookup finds nothing, which leaves the search to supply the single candidate.
  fake_.answer("/ws/2/discid/-", 404, "<error/>");
  // This path without an id answers the search; the same path followed by the id, served next,
  // answers the fetch of the release.
  fake_.answer("/ws/2/release/", 200, mbtest::search_answer({r}));
  serve_release(r);
  std::string message;
  ASSERT_TRUE(request_lookup(key, &message));
  wait_until_idle();
  EXPECT_EQ(record(key).state, kAlbumPreview);
  EXPECT_EQ(record(key).candidates.size(), 1u);
  // The last request is the fetch of the full release, although the test never called
  // choose_release.
  EXPECT_EQ(fake_.requests().back().path, "/ws/2/release/" + mbtest::mbid(8));
}

TEST_F(Choose, FetchFailures) {
  const std::string key = album("Bad", 3);
  const std::string broken = mbtest::mbid(9), missing = mbtest::mbid(10);
  // Status 200 with readable XML but no release in it, so the failure comes from the content and
  // not from the transfer.
  fake_.answer("/ws/2/release/" + broken, 200, mbtest::metadata("<nothing/>"));
  // No answer is set up for the second id, so the service replies 404. The third is listed so that
  // it gets past the candidate check.
  give_candidates(key, {broken, missing, "not-an-id"});
  EXPECT_EQ(choose(key, broken).message, "MusicBrainz's answer could not be read");
  EXPECT_EQ(choose(key, missing).message, "MusicBrainz answered 404");
  // Counted before the choice, to show that the malformed id is refused before a request goes out.
  const size_t sent = fake_.requests().size();
  // Even this id is reported as "queued"; its form is checked in the queued step, so the refusal
  // shows up in the record.
  const EnrichAlbum a = choose(key, "not-an-id");
  EXPECT_EQ(a.state, kAlbumFailed);
  EXPECT_EQ(a.message, "not a MusicBrainz release id");
  EXPECT_EQ(fake_.requests().size(), sent);  // nothing sent
  EXPECT_EQ(a.candidates.size(), 3u);          // the user can choose again
}

TEST_F(Choose, Refusals) {
  const std::string key = album("Ref", 3);
  std::string message;
  // The id is well formed, but the album has no candidates yet.
  EXPECT_FALSE(choose_release(key, mbtest::mbid(1), &message));
  EXPECT_EQ(message, "not one of the releases found");
  // The prefix "lib:" names another copy in the library by its album key instead of a MusicBrainz
  // release.
  EXPECT_FALSE(choose_release(key, "lib:/m/none/01.wav", &message));
  EXPECT_EQ(message, "that copy no longer matches");
  // The copy does not exist either, so the message shows that the album is checked first.
  EXPECT_FALSE(choose_release("/m/gone/01.wav", "lib:x", &message));
  EXPECT_EQ(message, "the album is no longer in the library");
  EXPECT_FALSE(apply_release(key, kApplyUse, &message));
  EXPECT_EQ(message, "nothing to use - look it up and choose a release first");
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    enrich_albums[key].state = kAlbumBusy;
  }
  EXPECT_FALSE(discard_preview(key, &message));
  EXPECT_EQ(message, "busy - wait for the current step");
  // Makes the id a valid candidate, so that the refusal below can only come from the queued state
  // set next.
  give_candidates(key, {mbtest::mbid(1)});
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    enrich_albums[key].state = kAlbumQueued;
  }
  EXPECT_FALSE(choose_release(key, mbtest::mbid(1), &message));
  EXPECT_EQ(message, "busy - wait for the current step");
}

TEST_F(Choose, TaggedCopyUseKeepsAnEarlierGenreAndDiscardKeepsFilledInTags) {
  // The untagged album and a tagged FLAC copy of it.
  std::vector<uint64_t> wav, flac;
  // Unsigned because i also initializes the track number in braces, where a signed value would be
  // a narrowing conversion.
  for (uint32_t i = 1; i <= 2; ++i) {
    // The first file has no genre and the second has "Own", so the two tracks take different ways
    // through the genre rule.
    wav.push_back(builder_.track("/m/Wav/0" + std::to_string(i) + ".wav", {.genres = i == 2 ? std::vector<std::string>{"Own"} : std::vector<std::string>{}}, 60));
    flac.push_back(builder_.track("/m/Flac/0" + std::to_string(i) + ".flac",
                                  {.title = "Song " + std::to_string(i), .album = "Kind", .artists = {"Miles"},
                                   .genres = {"Unknown"}, .track = i}, 60));
  }
  builder_.entry("/m/Wav/02.wav").filledMask = library::kFilledGenres;  // "Own" came from the server
  // Both albums get the same title and artist, which is what makes the second one a copy of the
  // first.
  builder_.album("Kind", "Miles", wav);
  builder_.album("Kind", "Miles", flac);
  builder_.publish();
  const std::string key = "/m/wav/01.wav";
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    // A genre filled in before the choice. It must survive, because the plan brings no genre of
    // its own.
    filled_in_tags[store_key_of_path("/m/Wav/01.wav")] = {.genres = {"Suggested"}};
  }
  std::string message;
  // A copy in the library needs no fetch, so the preview is there on return and the test does not
  // wait.
  ASSERT_TRUE(choose_release(key, "lib:/m/flac/01.flac", &message)) << message;
  EXPECT_EQ(message, "from the tagged copy in /m/Flac");
  EXPECT_EQ(record(key).state, kAlbumPreview);
  EXPECT_TRUE(record(key).planned.at(store_key_of_path("/m/Wav/01.wav")).genres.empty());  // placeholder dropped
  const uint64_t gen = filled_in_generation();
  ASSERT_TRUE(apply_release(key, kApplyUse, &message));
  EXPECT_EQ(message, "in use for browsing - control points are told the library changed");
  EXPECT_EQ(record(key).state, kAlbumUsed);
  EXPECT_EQ(record(key).message, "in use for browsing (files unchanged)");
  // Raised once for the whole album, not once per track.
  EXPECT_EQ(filled_in_generation(), gen + 1);
  EXPECT_EQ(filled("/m/Wav/01.wav").title, "Song 1");
  EXPECT_EQ(filled("/m/Wav/01.wav").genres, (std::vector<std::string>{"Suggested"}));  // the earlier fill-in
  EXPECT_EQ(filled("/m/Wav/02.wav").genres, (std::vector<std::string>{"Own"}));        // the file's genre
  EXPECT_FALSE(apply_release(key, kApplyUse, &message));  // the plan was consumed
  EXPECT_EQ(message, "nothing to use - look it up and choose a release first");
  ASSERT_TRUE(discard_preview(key, &message));
  EXPECT_EQ(message, "discarded");
  EXPECT_EQ(record(key).message, "discarded - nothing changed");
  // Discarding resets the record only; tags already in use for browsing are not taken back.
  EXPECT_EQ(filled("/m/Wav/01.wav").title, "Song 1");
}

TEST_F(Choose, PreviewFieldJson) {
  std::string json = "{";
  // A field after the opening brace gets no comma, while the next one does. The caller closes the
  // outer object, so the expected text ends with the brace of the last field.
  preview_field_json(json, "Title", "a\"b", false, "new\n");
  preview_field_json(json, "Album Artist", "", true, "X");
  EXPECT_EQ(json, "{\"Title\":{\"cur\":\"a\\\"b\",\"guess\":false,\"new\":\"new\\u000a\"},"
                  "\"Album Artist\":{\"cur\":\"\",\"guess\":true,\"new\":\"X\"}");
}

// "write" over files on disk: untagged WAV files get their tags, the rest stay as they were.
class WriteIntoFiles : public Choose {
 protected:
  std::string put_album(const std::string& folder, const std::vector<std::string>& names,
                        const fixtures::Bytes& bytes) {
    // The names share the same bytes, so the files of an album differ by path alone.
    for (const std::string& n : names) dir_.put("music/" + folder + "/" + n, std::string(bytes.begin(), bytes.end()));
    // Scans the whole music folder, so albums put there earlier stay in the library and keep their
    // keys.
    library::scan_library({dir_.str("music")}, false);
    for (const KeyedAlbum& k : list_keyed_albums(*library::library_snapshot())) {
      // Found by folder, which saves the test from building the key out of the temporary path.
      if (k.album->folderPath == dir_.str("music/" + folder)) return k.key;
    }
    // Marks the test as failed but does not stop it; the empty key then matches no album.
    ADD_FAILURE() << folder;
    return {};
  }
  std::string wait_written(const std::string& key) {
    // Up to 5000 tries with 2 ms between, about 10 seconds. On a timeout the last message is
    // returned, so the failed comparison shows where the work stood.
    for (int i = 0; i < 5000; ++i) {
      const std::string m = record(key).message;
      // With position 0, rfind matches only at the start of the message; the counts after it are
      // left to the caller.
      if (m.rfind("tags written into", 0) == 0) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return record(key).message;
  }
  testsupport::TempDir dir_;
};

TEST_F(WriteIntoFiles, UntaggedWavFilesGetTagsTheLibraryReadsBack) {
  const fixtures::Bytes wav = fixtures::make_wav({.frames = 44100});  // 1 s
  const std::string key = put_album("Rip", {"a.wav", "b.wav"}, wav);
  // Two tracks of 1000 ms against two files of 1 s: count and lengths agree, which writing
  // requires.
  serve_release({.id = mbtest::mbid(11), .title = "Written", .credits = {{"", "Band", ""}},
                 .media = {{"1", {{"First", 1000}, {"Second", 1000}}}}});
  give_candidates(key, {mbtest::mbid(11)});
  ASSERT_EQ(choose(key, mbtest::mbid(11)).state, kAlbumPreview);
  std::string message;
  ASSERT_TRUE(apply_release(key, kApplyWrite, &message));
  // The call returns with the number of files it will write; the writing itself ends later, so the
  // record has to be polled.
  EXPECT_EQ(message, "writing tags into 2 file(s)");
  EXPECT_EQ(wait_written(key), "tags written into 2 of 2 file(s)");
  EXPECT_EQ(record(key).state, kAlbumWritten);
  // Scanned again because the snapshot still holds the tags read before the files changed.
  library::scan_library({dir_.str("music")}, false);
  const auto index = library::library_snapshot();
  const library::Entry* a = index->entry_by_id(library::path_id(utf8_to_wide(dir_.str("music/Rip/a.wav"))));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tags.title, "First");
  EXPECT_EQ(a->tags.album, "Written");
  // The title is also in the store as a filled-in tag, so the value alone would prove nothing; a
  // clear flag shows that it was read from the file.
  EXPECT_EQ(a->filledMask & library::kFilledTitle, 0) << "the title is the file's own now";
  const std::string bytes = platform::read_file(dir_.str("music/Rip/a.wav")).value_or("");
  // "id3 " is the id of the RIFF chunk that holds the tag in a WAV file.
  EXPECT_NE(bytes.find("id3 "), std::string::npos);
}

TEST_F(WriteIntoFiles, FlacAndDisagreeingLengthsWriteNoFile) {
  const fixtures::Bytes flac = fixtures::make_flac({.frames = 44100});
  const std::string flac_key = put_album("Flac", {"a.flac"}, flac);
  const fixtures::Bytes wav = fixtures::make_wav({.frames = 44100});
  const std::string wav_key = put_album("Long", {"a.wav"}, wav);
  // The length agrees with the FLAC file, so its format is the only reason left for not writing
  // it.
  serve_release({.id = mbtest::mbid(12), .media = {{"1", {{"One", 1000}}}}});
  // A WAV file could be written, but 9000 ms against 1000 ms differs by 8000 and goes past the
  // tolerance of 3000.
  serve_release({.id = mbtest::mbid(13), .media = {{"1", {{"One", 9000}}}}});  // 8 s off
  give_candidates(flac_key, {mbtest::mbid(12)});
  give_candidates(wav_key, {mbtest::mbid(13)});
  ASSERT_EQ(choose(flac_key, mbtest::mbid(12)).state, kAlbumPreview);
  ASSERT_EQ(choose(wav_key, mbtest::mbid(13)).state, kAlbumPreview);
  // Read before applying, so that the comparison at the end covers each byte of the file.
  const std::string flac_before = platform::read_file(dir_.str("music/Flac/a.flac")).value_or("");
  const std::string wav_before = platform::read_file(dir_.str("music/Long/a.wav")).value_or("");
  std::string message;
  ASSERT_TRUE(apply_release(flac_key, kApplyWrite, &message));
  EXPECT_EQ(message, "writing tags into 0 file(s)");
  ASSERT_TRUE(apply_release(wav_key, kApplyWrite, &message));
  EXPECT_EQ(message, "writing tags into 0 file(s)");
  // The job runs and reports even with no file to write, so the album does not stay in a waiting
  // state.
  EXPECT_EQ(wait_written(flac_key), "tags written into 0 of 0 file(s)");
  EXPECT_EQ(wait_written(wav_key), "tags written into 0 of 0 file(s)");
  EXPECT_EQ(platform::read_file(dir_.str("music/Flac/a.flac")).value_or(""), flac_before);
  EXPECT_EQ(platform::read_file(dir_.str("music/Long/a.wav")).value_or(""), wav_before);
  // The filled-in tags are stored all the same.
  EXPECT_EQ(filled(dir_.str("music/Long/a.wav")).title, "One");
}

}  // namespace
}  // namespace enrich
