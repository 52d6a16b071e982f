// Release lookup against the fake MusicBrainz service: a scanned album of 12 CD-quality WAV
// files is looked up by its TOC, other albums by search (exact query, score threshold),
// failures and refusals end as the page shows them; the TOC text, release reading and
// track matching as tables.
#include "server/enrich/release_lookup.h"

#include <gtest/gtest.h>

#include <future>

#include "common/testing/audio_fixtures.h"
#include "common/text.h"
#include "platform/tests/test_support.h"
#include "server/content/stream_count.h"
#include "server/enrich/enrich_store.h"
#include "server/enrich/musicbrainz.h"
#include "server/enrich/release_match.h"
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

using enrich_testing::AlbumBuilder;
using mbtest::Medium;
using mbtest::Release;
using mbtest::Track;

constexpr int kRipTracks = 12;
// CD frames (1/75 s) of the rip's track i.
int rip_frames(int i) { return 40 + 7 * i; }
// Adding 37, half of 75 rounded down, rounds to the nearest millisecond: 40 frames give 40037 / 75
// = 533, and 47 frames (626.67 ms) give 627.
int rip_ms(int i) { return (rip_frames(i) * 1000 + 37) / 75; }

// A medium whose tracks have the rip's lengths, track `off` longer by `extraMs`.
Medium rip_medium(const std::string& position, int off = -1, int extraMs = 0) {
  // `off` counts from 0, so 4 changes "Song 5"; the default -1 equals no index and leaves the
  // medium exact.
  Medium m{position, {}};
  for (int i = 0; i < kRipTracks; ++i) m.tracks.push_back({"Song " + std::to_string(i + 1), rip_ms(i) + (i == off ? extraMs : 0)});
  return m;
}

// Uses count() because operator[] would create the very record whose absence is being checked.
bool has_record(const std::string& key) {
  std::lock_guard<std::mutex> lock(enrich_mutex);
  return enrich_albums.count(key) != 0;
}

// Fixture for whole lookups, from the request to the finished record. fake_ and clock_ come from
// the base class. Answers have to be registered before the lookup is requested, since the job may
// run at once.
class Lookup : public mbtest::FakeServiceTest {
 protected:
  // Asks for the lookup and waits for its job.
  EnrichAlbum look_up(const std::string& key) {
    std::string message;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and don't
    // compile in a function that returns one.
    EXPECT_TRUE(request_lookup(key, &message)) << message;
    EXPECT_EQ(message, "queued");
    wait_until_idle();
    return record(key);
  }
  // An in-memory album of three 60 s tracks; CD-like unless changed.
  std::string album(const std::string& title, const std::string& artist, uint16_t bits = 16) {
    std::vector<uint64_t> ids;
    for (int i = 1; i <= 3; ++i) {
      const std::string path = "/m/" + title + "/" + std::to_string(i) + ".wav";
      // The tracks are numbered 1 to 3, as a TOC needs. With two channels and 16 bits the album is
      // asked for by TOC first; passing 24 bits sends it straight to the search.
      ids.push_back(builder_.track(path, {.track = static_cast<uint32_t>(i)}, 60));
      builder_.entry(path).props.channels = 2;
      builder_.entry(path).props.bitsPerSample = bits;
    }
    builder_.album(title, artist, ids);
    builder_.publish();
    // The album's key is the lowercased path of its first file: "Blue Train" gives "/m/blue
    // train/1.wav". Lookups and records use this form, while the entries keep the path's case.
    return "/m/" + ascii_lower(title) + "/1.wav";
  }
  // Picks the name searches out of the requests seen; TOC requests go to /ws/2/discid/- and are
  // not counted.
  std::vector<mbtest::Seen> searches() const {
    std::vector<mbtest::Seen> out;
    for (const mbtest::Seen& s : fake_.requests()) {
      if (s.path == "/ws/2/release/") out.push_back(s);
    }
    return out;
  }

  AlbumBuilder builder_;
};

TEST_F(Lookup, TwelveFileWavRipIsLookedUpByItsToc) {
  testsupport::TempDir dir;
  for (int i = 0; i < kRipTracks; ++i) {
    // A CD frame holds 44100 / 75 = 588 samples per channel, so track 1 gets 40 * 588 = 23520. The
    // WAV builder's `frames` are samples, not CD frames.
    const fixtures::Bytes wav = fixtures::make_wav({.frames = static_cast<uint32_t>(rip_frames(i) * 588)});
    char name[32];
    std::snprintf(name, sizeof name, "music/Rip/Track %02d.wav", i + 1);
    dir.put(name, std::string(wav.begin(), wav.end()));
    // Numbered by an earlier "use" of the local suggestion: only numbered tracks make a TOC.
    filled_in_tags[store_key_of_path(dir.str(name))] = {.track = static_cast<uint32_t>(i + 1)};
  }
  // Scanned after the track numbers are filled in, so that the snapshot's entries already carry
  // them.
  library::scan_library({dir.str("music")}, false);
  const std::vector<KeyedAlbum> albums = list_keyed_albums(*library::library_snapshot());
  ASSERT_EQ(albums.size(), 1u);
  // Filled-in track numbers don't make an album tagged; it still counts as untagged.
  ASSERT_TRUE(is_untagged_album(albums[0]));
  const std::string key = albums[0].key;

  Release one{.id = mbtest::mbid(1), .title = "Rip", .date = "1999-05-01", .country = "GB", .label = "Label",
              .barcode = "123", .media = {rip_medium("1")}};
  // 3.5 s too long on the fifth track is past the 3 s tolerance, so this release is dropped.
  Release too_long{.id = mbtest::mbid(2), .media = {rip_medium("1", 4, 3500)}};
  // The first disc is 9 s off, but the second fits the rip, and one fitting medium is enough.
  Release second_disc{.id = mbtest::mbid(3), .media = {rip_medium("1", 0, 9000), rip_medium("2")}};
  // Exactly 3000 ms off on the last track is still accepted.
  Release edge{.id = mbtest::mbid(4), .media = {rip_medium("1", 11, 3000)}};
  // `one` is sent twice and must come out once: five releases in the answer, three candidates.
  fake_.answer("/ws/2/discid/-", 200, mbtest::discid_answer({one, one, too_long, second_disc, edge}));

  const EnrichAlbum a = look_up(key);
  const std::vector<mbtest::Seen> seen = fake_.requests();
  // A single request: a TOC answer with fitting releases makes the name search unnecessary.
  ASSERT_EQ(seen.size(), 1u);
  // The TOC is first track, last track, lead-out, then each track's start in CD frames. Starts
  // begin at 150, the two-second lead-in, and add up the lengths: 150, 150 + 40 = 190, 190 + 47 =
  // 237. All twelve lengths sum to 942, so the lead-out is 1092.
  EXPECT_EQ(seen[0].target,
            "/ws/2/discid/-?toc=1+12+1092+150+190+237+291+352+420+495+577+666+762+865+975"
            "&cdstubs=no&inc=recordings+artist-credits+labels+release-groups");
  EXPECT_EQ(a.state, kAlbumChoose);
  EXPECT_EQ(a.message, "3 release(s) found - choose one");
  ASSERT_EQ(a.candidates.size(), 3u);
  // Candidates keep the order of the service's answer, less the duplicate and the misfit.
  EXPECT_EQ(a.candidates[0].id, mbtest::mbid(1));
  EXPECT_EQ(a.candidates[1].id, mbtest::mbid(3));
  EXPECT_EQ(a.candidates[2].id, mbtest::mbid(4));
  const ReleaseCandidate& c = a.candidates[0];
  EXPECT_EQ(c.title, "Rip");
  EXPECT_EQ(c.artist, "Artist");
  EXPECT_EQ(c.year, "1999-05-01");  // the release's date text
  EXPECT_EQ(c.country, "GB");
  EXPECT_EQ(c.label, "Label");
  EXPECT_EQ(c.barcode, "123");
  EXPECT_EQ(c.how, "CD track layout");
  EXPECT_EQ(c.trackCount, kRipTracks);
  // The candidates are in enrich.dat's text.
  std::lock_guard<std::mutex> lock(enrich_mutex);
  // The id of the release that fitted by its second disc is looked for in the store's text. The
  // lock is held while that text is built from the shared records.
  EXPECT_NE(enrich_store_text().find(mbtest::mbid(3)), std::string::npos);
}

TEST_F(Lookup, TocAnswerGivesAtMostFifteenCandidates) {
  const std::string key = album("Many", "X");
  std::vector<Release> releases;
  // All 20 releases fit the three 60 s files exactly, so nothing but the cap can shorten the list.
  for (int i = 0; i < 20; ++i) releases.push_back({.id = mbtest::mbid(100 + i), .media = {{"1", {{"a", 60000}, {"b", 60000}, {"c", 60000}}}}});
  fake_.answer("/ws/2/discid/-", 200, mbtest::discid_answer(releases));
  const EnrichAlbum a = look_up(key);
  EXPECT_EQ(a.candidates.size(), kMaxTocCandidates);
  // The message counts the candidates kept, not the 20 releases in the answer.
  EXPECT_EQ(a.message, "15 release(s) found - choose one");
  EXPECT_TRUE(searches().empty());
}

TEST_F(Lookup, SearchSendsTheExactQueryAndKeepsScoresFromEighty) {
  const std::string key = album("Blue Train", "John Coltrane", 24);  // not a CD: no TOC
  // 79 is just below the threshold and 80 just on it, which pins the comparison as "80 or more".
  Release low{.id = mbtest::mbid(1), .media = {{"1", {{"a", 1}, {"b", 1}, {"c", 1}}}}, .score = 79};
  Release at{.id = mbtest::mbid(2), .title = "Blue Train", .media = {{"1", {{"a", 1}}}, {"2", {{"b", 1}, {"c", 1}}}}, .score = 80};
  // Four tracks against three files, and 1 ms lengths against 60 s: a search result is offered on
  // its score alone, without comparing tracks.
  Release best{.id = mbtest::mbid(3), .media = {{"1", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}}}, .score = 100};
  fake_.answer("/ws/2/release/", 200, mbtest::search_answer({low, at, best}));
  const EnrichAlbum a = look_up(key);
  ASSERT_EQ(fake_.requests().size(), 1u);
  // The title and artist are quoted phrases joined by AND, with the number of files as the track
  // count. Colons, quotes and spaces are percent-encoded as %3A, %22 and %20.
  EXPECT_EQ(fake_.requests()[0].target,
            "/ws/2/release/?query=release%3A%22Blue%20Train%22%20AND%20artist%3A%22John%20Coltrane%22%20AND%20"
            "tracks%3A3&limit=10");
  EXPECT_EQ(a.state, kAlbumChoose);
  ASSERT_EQ(a.candidates.size(), 2u);
  // The release scoring 80 stays ahead of the one scoring 100: results are not sorted by score.
  EXPECT_EQ(a.candidates[0].id, mbtest::mbid(2));
  EXPECT_EQ(a.candidates[0].how, "name");
  EXPECT_EQ(a.candidates[0].trackCount, 3);  // both media of the result
  EXPECT_EQ(a.candidates[1].trackCount, 4);
}

TEST_F(Lookup, SearchWithoutArtistAndAfterATocWithoutMatch) {
  // With an empty artist the query must leave out the whole artist term rather than search for an
  // empty phrase.
  const std::string key = album("Untitled", "");
  fake_.answer("/ws/2/discid/-", 404, "<error/>");  // no such disc: go on with the search
  // A 200 answer that can't be parsed ends as "not found", not as a failure.
  fake_.answer("/ws/2/release/", 200, "this is not XML");
  const EnrichAlbum a = look_up(key);
  ASSERT_EQ(searches().size(), 1u);
  EXPECT_EQ(searches()[0].target, "/ws/2/release/?query=release%3A%22Untitled%22%20AND%20tracks%3A3&limit=10");
  EXPECT_EQ(a.state, kAlbumNotFound);
  EXPECT_EQ(a.message, "nothing found on MusicBrainz");
  EXPECT_TRUE(a.candidates.empty());
}

TEST_F(Lookup, FailuresEndInFailedWithTheirText) {
  const std::string key = album("Fails", "X");
  // Unlike a 404 for a disc, a 503 stops the lookup and starts a back-off that also covers later
  // lookups.
  fake_.answer("/ws/2/discid/-", 503, "<error/>");
  EnrichAlbum a = look_up(key);
  EXPECT_EQ(a.state, kAlbumFailed);
  EXPECT_EQ(a.message, "MusicBrainz asked to slow down (503) - no requests for 10 minutes");
  EXPECT_TRUE(searches().empty());  // no search after a TOC request without an answer
  // During the back-off a lookup fails at once with the back-off text.
  a = look_up(key);
  EXPECT_EQ(a.message, "MusicBrainz asked to slow down (503) - try again in a few minutes");
  // Still the one request from the first lookup: the second was turned down without contacting the
  // service.
  EXPECT_EQ(fake_.requests().size(), 1u);
  // 600'000 ms is the full 10 minutes; the back-off is over at exactly that time. Moving the test
  // clock avoids a real wait.
  clock_.advance_ms(600'000);
  fake_.answer("/ws/2/discid/-", 200, mbtest::discid_answer({}));
  // A 404 from the search is a failure, whereas for a TOC request it means "no such disc".
  fake_.answer("/ws/2/release/", 404, "<error/>");
  a = look_up(key);
  EXPECT_EQ(a.state, kAlbumFailed);
  EXPECT_EQ(a.message, "MusicBrainz answered 404");
}

TEST_F(Lookup, RefusalsBeforeAnyJob) {
  // Publishes a library holding "/m/here/1.wav", so the refusals below concern the key and not an
  // empty library.
  album("Here", "X");
  std::string message;
  for (const std::string key : {"/m/gone/1.wav", ""}) {
    EXPECT_FALSE(request_lookup(key, &message));
    EXPECT_EQ(message, "the album is no longer in the library");
    EXPECT_FALSE(has_record(key)) << "no record for a key that names no album";
  }
  // While the album waits behind another job, a second lookup is refused.
  std::promise<void> release;
  // A shared_future can be copied into the job; a plain future can only be moved.
  std::shared_future<void> go = release.get_future().share();
  // This job occupies the worker until `release` is set, which keeps the album in the queued state
  // long enough to check it.
  ASSERT_TRUE(enqueue_background_job([go] { go.wait(); }));
  fake_.answer("/ws/2/discid/-", 200, mbtest::discid_answer({}));
  fake_.answer("/ws/2/release/", 200, mbtest::search_answer({}));
  EXPECT_TRUE(request_lookup("/m/here/1.wav", &message));
  // The record is created when the request is accepted, before its job runs, and its state is what
  // turns away the second request.
  EXPECT_EQ(record("/m/here/1.wav").state, kAlbumQueued);
  EXPECT_EQ(record("/m/here/1.wav").message, "waiting for its turn");
  EXPECT_FALSE(request_lookup("/m/here/1.wav", &message));
  EXPECT_EQ(message, "already being looked up");
  // Without this the blocking job would never end, and neither would the wait below.
  release.set_value();
  wait_until_idle();
  EXPECT_EQ(record("/m/here/1.wav").state, kAlbumNotFound);
}

TEST_F(Lookup, AWorkerThatCannotStartFailsTheAlbum) {
  const std::string key = album("Stuck", "X");
  // Affects one start only, as the successful lookup at the end shows.
  fail_next_worker_start_for_tests();
  std::string message;
  EXPECT_FALSE(request_lookup(key, &message));
  EXPECT_EQ(message, "the background worker could not be started");
  // The album must end as failed. If it stayed queued, later requests would be refused as "already
  // being looked up".
  EXPECT_EQ(record(key).state, kAlbumFailed);
  // The next lookup runs.
  fake_.answer("/ws/2/discid/-", 200, mbtest::discid_answer({}));
  fake_.answer("/ws/2/release/", 200, mbtest::search_answer({}));
  EXPECT_EQ(look_up(key).state, kAlbumNotFound);
}

TEST_F(Lookup, NoRequestWhileAMediaFileIsStreamed) {
  const std::string key = album("Playing", "X");
  fake_.answer("/ws/2/discid/-", 200, mbtest::discid_answer({}));
  fake_.answer("/ws/2/release/", 200, mbtest::search_answer({}));
  ::note_stream_start();
  std::string message;
  ASSERT_TRUE(request_lookup(key, &message));
  // That no request is sent can be checked only by giving the job time to send one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fake_.requests().empty());
  // The job has started and is held back before its first request, so the album is busy rather
  // than queued.
  EXPECT_EQ(record(key).state, kAlbumBusy);
  EXPECT_EQ(record(key).message, "asking MusicBrainz");
  ::note_stream_end();
  wait_until_idle();
  // The TOC request and then the search, both sent once the stream has ended.
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(record(key).state, kAlbumNotFound);
}

// The pointers refer to elements of `entries`, which must outlive the result and not be resized
// while it is used.
std::vector<const library::Entry*> files_of(const std::vector<library::Entry>& entries) {
  std::vector<const library::Entry*> out;
  for (const library::Entry& e : entries) out.push_back(&e);
  return out;
}

// The defaults describe a CD-quality WAV on disc 1, so a table row spells out just what differs.
library::Entry file(double seconds, uint32_t track, library::AudioFormat format = library::kFormatWav,
                    uint32_t rate = 44100, uint16_t bits = 16, uint16_t channels = 2, uint32_t disc = 1) {
  library::Entry e;
  e.format = format;
  e.props = {.sampleRate = rate, .bitsPerSample = bits, .channels = channels, .duration = seconds};
  e.tags.track = track;
  e.tags.disc = disc;
  return e;
}

TEST(CdToc, Table) {
  using library::kFormatAiff;
  using library::kFormatFlac;
  using library::kFormatMp3;
  // A null toc means the files must be refused. In the first row 180 s is 13500 frames, so track 2
  // starts at 150 + 13500 = 13650. 200.5 s is 15037.5 frames, which puts the lead-out at 28687.5,
  // rounded up to 28688. Disc 0, meaning no number, is accepted like disc 1.
  const struct { const char* name; std::vector<library::Entry> files; const char* toc; } cases[] = {
      {"two files", {file(180.0, 1), file(200.5, 2)}, "1+2+28688+150+13650"},
      {"flac and aiff, no disc", {file(1, 1, kFormatFlac, 44100, 16, 2, 0), file(1, 2, kFormatAiff)}, "1+2+300+150+225"},
      // Track numbers must match the positions: an unnumbered rip could be in any order.
      {"not numbered", {file(1, 0), file(1, 0)}, nullptr},
      {"one not numbered", {file(1, 1), file(1, 0)}, nullptr},
      {"24 bits", {file(1, 1), file(1, 2, library::kFormatWav, 44100, 24)}, nullptr},
      {"48 kHz", {file(1, 1, library::kFormatWav, 48000)}, nullptr},
      {"mono", {file(1, 1, library::kFormatWav, 44100, 16, 1)}, nullptr},
      {"mp3", {file(1, 1, kFormatMp3)}, nullptr},
      {"numbers from 2", {file(1, 2), file(1, 3)}, nullptr},
      {"disc 2", {file(1, 1, library::kFormatWav, 44100, 16, 2, 2)}, nullptr},
      {"no length", {file(0, 1)}, nullptr},
      {"no files", {}, nullptr},
  };
  for (const auto& c : cases) {
    std::string toc;
    EXPECT_EQ(cd_toc_of_files(files_of(c.files), &toc), c.toc != nullptr) << c.name;
    if (c.toc) {
      EXPECT_EQ(toc, c.toc) << c.name;
    }
  }
  // A CD holds at most 99 tracks: 100 files are refused, and dropping the last leaves 1 to 99,
  // which pass.
  std::vector<library::Entry> many;
  for (uint32_t i = 1; i <= 100; ++i) many.push_back(file(1, i));
  std::string toc;
  EXPECT_FALSE(cd_toc_of_files(files_of(many), &toc));
  many.pop_back();
  EXPECT_TRUE(cd_toc_of_files(files_of(many), &toc));
}

TEST(ParseRelease, FieldsCreditsComposersAndMediaOrder) {
  Release r{.id = mbtest::mbid(7), .title = "Works",
            .credits = {{"Credited", "Real Name", " & "}, {"", "Second", " feat. "}, {"", "Third", ""}},
            .date = "2009-03-02", .country = "DE", .label = "DG", .barcode = "0289", .firstReleaseDate = "1975"};
  // Positions are given out of order and must be sorted as numbers; as text "10" would come before
  // "9". An empty position counts as 0 and comes first.
  r.media = {{"10", {{"ten", 1000}}},
             {"9", {{"nine", 2000, {"Bach", "Handel", "Bach"}}}},
             {"", {{"", 3000, {}, true, true}}},
             {"1", {{"one", 4000}}}};
  const std::unique_ptr<XmlNode> root = parse_xml(mbtest::metadata(mbtest::release_xml(r)));
  const MusicBrainzRelease p = parse_release(*root->child("release"));
  EXPECT_EQ(p.id, mbtest::mbid(7));
  EXPECT_EQ(p.title, "Works");
  // The credited name wins over the artist's own, which is used when the credit is empty. Each
  // join phrase follows its name.
  EXPECT_EQ(p.artist, "Credited & Second feat. Third");
  // The year comes from the release group's first release, 1975, while `date` keeps this release's
  // own full date.
  EXPECT_EQ(p.year, "1975");
  EXPECT_EQ(p.date, "2009-03-02");
  EXPECT_EQ(p.country, "DE");
  EXPECT_EQ(p.label, "DG");
  EXPECT_EQ(p.barcode, "0289");
  EXPECT_EQ(p.mediumCount, 4u);
  ASSERT_EQ(p.tracks.size(), 4u);
  const struct { const char* title; int32_t medium; int32_t lengthMs; } order[] = {
      {"", 0, 3000}, {"one", 1, 4000}, {"nine", 9, 2000}, {"ten", 10, 1000}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p.tracks[i].title, order[i].title) << i;
    EXPECT_EQ(p.tracks[i].medium, order[i].medium) << i;
    EXPECT_EQ(p.tracks[i].lengthMs, order[i].lengthMs) << i;  // also from the recording
    // Track positions start again at 1 on each medium, so a track is identified by medium and
    // position together.
    EXPECT_EQ(p.tracks[i].position, 1);
    EXPECT_EQ(p.tracks[i].artist, "");  // no credit on tracks or recordings here
  }
  // The repeated Bach is dropped and the order of first appearance kept.
  EXPECT_EQ(p.tracks[2].composers, (std::vector<std::string>{"Bach", "Handel"}));
  EXPECT_TRUE(p.tracks[0].composers.empty());
  // A year from the release's own date when the group has none; none from a short date.
  r.firstReleaseDate = "";
  // Without the metadata wrapper the release is the root element itself, so it is passed directly.
  const std::unique_ptr<XmlNode> own = parse_xml(mbtest::release_xml(r));
  EXPECT_EQ(parse_release(*own).year, "2009");
  // Three characters are too few for a year, so the result is empty rather than "199".
  r.date = "199";
  const std::unique_ptr<XmlNode> short_date = parse_xml(mbtest::release_xml(r));
  EXPECT_EQ(parse_release(*short_date).year, "");
  EXPECT_EQ(artist_credit_text(nullptr), "");
}

TEST(Matching, LengthsAndMedia) {
  const std::vector<library::Entry> entries = {file(100, 1), file(200, 2)};
  const auto files = files_of(entries);
  // Builds a release from pairs of length in ms and medium number; mediumCount becomes the highest
  // medium number.
  const auto tracks = [](std::vector<std::pair<int32_t, int32_t>> lengths_media) {
    MusicBrainzRelease r;
    for (const auto& [ms, m] : lengths_media) {
      r.tracks.push_back({.lengthMs = ms, .medium = m});
      r.mediumCount = std::max<uint64_t>(r.mediumCount, static_cast<uint64_t>(m));
    }
    return r;
  };
  // `matched` is how many tracks are handed back: those of the medium that fits, or the whole
  // release when none does. A 5 s first disc is thus skipped if disc 2 fits, but if neither fits
  // all three tracks return. Agreement then needs equal counts, known lengths and at most 3 s
  // difference per track.
  const struct { const char* name; MusicBrainzRelease release; bool agree; size_t matched; } cases[] = {
      {"exact", tracks({{100000, 1}, {200000, 1}}), true, 2},
      {"3.0 s off agrees", tracks({{103000, 1}, {197000, 1}}), true, 2},
      {"3.5 s off", tracks({{103500, 1}, {200000, 1}}), false, 2},
      {"no length", tracks({{0, 1}, {200000, 1}}), false, 2},
      {"second disc matches", tracks({{5000, 1}, {100000, 2}, {200000, 2}}), true, 2},
      {"no disc matches: all tracks", tracks({{5000, 1}, {1000, 2}, {2000, 2}}), false, 3},
      {"too few", tracks({{100000, 1}}), false, 1},
  };
  for (const auto& c : cases) {
    const std::vector<MusicBrainzTrack> m = matching_medium_tracks(c.release, files);
    EXPECT_EQ(m.size(), c.matched) << c.name;
    EXPECT_EQ(lengths_agree(m, files), c.agree) << c.name;
  }
  // Two empty lists agree, as there is no pair to differ.
  EXPECT_TRUE(lengths_agree({}, {}));
  const std::vector<library::Entry> silent = {file(0, 1)};
  // Both lengths are 0 and so equal, but 0 means unknown and must not count as agreement.
  EXPECT_FALSE(lengths_agree({{.lengthMs = 0}}, files_of(silent)));
}

}  // namespace
}  // namespace enrich
