// "use" end to end: a running library over WAV files without tags, a release chosen from
// the fake MusicBrainz service and used for browsing; the rescan it asks for shows the
// filled-in titles in Browse, raises the SystemUpdateID and tells a GENA subscriber.
#include <gtest/gtest.h>

#include "common/testing/audio_fixtures.h"
#include "common/testing/gena_control_point.h"
#include "common/text_unicode.h"
#include "platform/tests/test_support.h"
#include "server/content/content_directory.h"
#include "server/content/object_ids.h"
#include "server/content/server_gena.h"
#include "server/enrich/choose_release.h"
#include "server/enrich/musicbrainz.h"
#include "server/enrich/tests/fake_musicbrainz.h"
#include "server/enrich/untagged.h"
#include "server/library/readers.h"
#include "server/library/scan.h"

namespace enrich {
namespace {

// Drives one album through scan, choice, use and rescan in a single process and follows the
// background work by polling. The helper tries a condition up to 10000 times with 2 ms between, so
// a step that hangs fails after some 20 seconds. Order matters: the subscriber exists before the
// library starts, the answer and the candidate are in place before the release is chosen, and the
// update ID is noted before the release is applied. Store, gate and library are global, so they
// are reset at the end for the tests that follow.
template <typename Done>
bool wait_for(Done done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(UseForBrowsing, FilledInTitlesReachBrowseAndSubscribers) {
  reset_enrich_store_for_tests();
  reset_musicbrainz_gate_for_tests();
  // Gate and fake service share this clock. It is declared before the service, whose callback
  // refers to it, and so is destroyed after it.
  mbtest::FakeClock clock;
  set_gate_clock_for_tests(clock.gate());
  mbtest::FakeMusicBrainz fake([&] { return clock.now(); });
  ASSERT_TRUE(set_musicbrainz_base(fake.base_url()));
  testsupport::TempDir dir;
  // One second of sound, to agree with the 1000 ms tracks of the release served below.
  const fixtures::Bytes wav = fixtures::make_wav({.frames = 44100});
  dir.put("music/Rip/a.wav", std::string(wav.begin(), wav.end()));
  dir.put("music/Rip/b.wav", std::string(wav.begin(), wav.end()));

  genatest::FakeControlPoint cp;
  const GenaResponse subscribed =
      server_handle_subscribe("ContentDirectory", {{"callback", "<" + cp.url("/cd") + ">"}}, "127.0.0.1");
  ASSERT_EQ(subscribed.status, 200);
  // The subscribe handler is called directly here, so the test has to run the follow-up step that
  // comes with its answer.
  if (subscribed.after) subscribed.after();

  // The callback links library changes to the eventing, which the NOTIFY checked at the end
  // depends on.
  library::start_library({dir.str("music")}, dir.str("library.cache"), [] { notify_library_changed(); });
  ASSERT_TRUE(wait_for([] {
    const auto index = library::library_snapshot();
    // Waiting for scanning to end as well keeps the update ID read below from being overtaken by
    // the first scan.
    return index && !list_keyed_albums(*index).empty() && !library::library_status().scanning;
  }));
  const std::string key = list_keyed_albums(*library::library_snapshot()).at(0).key;
  const uint32_t before = library::system_update_id();

  const std::string id = mbtest::mbid(21);
  fake.answer("/ws/2/release/" + id, 200,
              mbtest::metadata(mbtest::release_xml({.id = id, .title = "Found", .media = {{"1", {{"First", 1000}, {"Second", 1000}}}}})));
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    // choose_release accepts only ids among the album's candidates, so one is put in by hand in
    // place of a lookup.
    enrich_albums[key].candidates.push_back({.id = id});
  }
  std::string message;
  ASSERT_TRUE(choose_release(key, id, &message)) << message;
  ASSERT_TRUE(wait_for([&] {
    // The fetch changes the record in the background, hence the lock on each try.
    std::lock_guard<std::mutex> lock(enrich_mutex);
    return enrich_albums[key].state == kAlbumPreview;
  }));
  ASSERT_TRUE(apply_release(key, kApplyUse, &message)) << message;

  const uint64_t rip = library::path_id(utf8_to_wide(dir.str("music/Rip")));
  const uint64_t a = library::path_id(utf8_to_wide(dir.str("music/Rip/a.wav")));
  ASSERT_TRUE(wait_for([&] {
    const library::Entry* e = library::library_snapshot()->entry_by_id(a);
    return e && e->tags.title == "First";
  })) << "the rescan did not fill the title in";
  // The new library is published first and its SystemUpdateID raised just after, so that
  // no reader sees the new ID with the old contents.
  ASSERT_TRUE(wait_for([&] { return library::system_update_id() > before; }));
  const uint32_t after = library::system_update_id();
  const auto index = library::library_snapshot();
  // The flag shows that the title was filled in from the store; the title alone could also have
  // come from the file.
  EXPECT_NE(index->entry_by_id(a)->filledMask & library::kFilledTitle, 0);
  // A RequestedCount of 0 asks for all children, so both tracks must be in the one answer.
  const SoapAnswer browse = content_directory_action(
      "Browse",
      {{"ObjectID", folder_object_id(*index, rip)}, {"BrowseFlag", "BrowseDirectChildren"}, {"Filter", "*"},
       {"StartingIndex", "0"}, {"RequestedCount", "0"}, {"SortCriteria", ""}},
      {"http://127.0.0.1:9400", "127.0.0.1"});
  std::string result;
  for (const auto& [name, value] : browse) {
    if (name == "Result") result = value;
  }
  EXPECT_NE(result.find("First"), std::string::npos) << result;
  EXPECT_NE(result.find("Second"), std::string::npos) << result;
  // The ID may arrive as a plain element or as escaped XML inside another value. For ID 7 this
  // form is SystemUpdateID&gt;7&lt; and either one counts.
  const std::string evented = "SystemUpdateID&gt;" + std::to_string(after) + "&lt;";
  const bool told = wait_for([&] {
    for (const genatest::Received& r : cp.received()) {
      if (r.body.find("<SystemUpdateID>" + std::to_string(after) + "</SystemUpdateID>") != std::string::npos ||
          r.body.find(evented) != std::string::npos)
        return true;
    }
    return false;
  });
  EXPECT_TRUE(told) << (cp.received().empty() ? std::string("no NOTIFY") : cp.received().back().body);
  // Without a SID header an empty one is sent, where at() would throw and skip the resets below.
  server_handle_unsubscribe({{"sid", subscribed.headers.count("SID") ? subscribed.headers.at("SID") : ""}});
  library::reset_library_for_tests();
  reset_enrich_store_for_tests();
  reset_musicbrainz_gate_for_tests();
}

}  // namespace
}  // namespace enrich
