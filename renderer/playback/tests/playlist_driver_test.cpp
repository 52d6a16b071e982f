// The playlist driver against a scripted engine: starting an entry with the next one queued,
// following the engine across track boundaries, the end of the list, Repeat, skips to the
// queued track, edits while playing, and the hand-over to AVTransport.
#include <gtest/gtest.h>

#include "renderer/playback/avtransport.h"
#include "renderer/playback/tests/playlist_support.h"

namespace {

using fakeengine::Script;
using namespace playlisttest;
using playbacktest::LogCapture;

std::string play_now(int n) { return "play_now " + track_uri(n) + "|audio/flac|180000"; }
std::string set_next(int n) { return "set_next " + track_uri(n) + "|audio/flac|180000"; }
const std::string kClearNext = "set_next ||0";

uint32_t current() {
  std::lock_guard<std::mutex> lock(playlist_mutex);
  return playlist_current_id;
}

class PlaylistDriver : public PlaylistTest {
 protected:
  void SetUp() override {
    PlaylistTest::SetUp();
    for (int i = 1; i <= 3; ++i) insert_track(i, static_cast<uint32_t>(i - 1));
  }
  // Play from the first entry; the engine then plays it.
  void start() {
    ASSERT_FALSE(fault_of("Play"));
    engine([](Script& s) { s.status.state = 2; });
    new_requests();
  }
  // The engine moved on to its queued track at the boundary.
  void engine_advances() {
    engine([](Script& s) {
      s.current_uri = s.queued_uri;
      s.queued_uri.clear();
    });
    drive(playerevents::kTrackAdvanced);
  }
  LogCapture log_;
};

TEST_F(PlaylistDriver, PlayStartsTheFirstEntryAndQueuesTheSecond) {
  ASSERT_FALSE(fault_of("Play"));
  EXPECT_EQ(new_requests(), (std::vector<std::string>{kClearNext, play_now(1), "play", set_next(2)}));
  EXPECT_EQ(call("Id").at("Value"), "1");
  const PlayerState s = copy_player_state(player_state_holder());
  EXPECT_EQ(s.AVTransportURI, track_uri(1));
  EXPECT_EQ(s.NextAVTransportURI, track_uri(2));
  EXPECT_EQ(s.NumberOfTracks, 3u);
  EXPECT_EQ(s.CurrentTrack, 1u);
  EXPECT_TRUE(log_.contains("playing playlist track 1: " + track_uri(1) + " (title=Track 1)"));
  EXPECT_TRUE(log_.contains("queued next: playlist track 2 (2 of 3): " + track_uri(2)));
  ASSERT_TRUE(find_track_metadata(player_state_holder(), track_uri(2)).has_value());

  // Play while playing does nothing; while paused it resumes.
  engine([](Script& s) { s.status.state = 2; });
  call("Play");
  EXPECT_TRUE(new_requests().empty());
  engine([](Script& s) { s.status.state = 3; });
  call("Play");
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"play"}));
}

TEST_F(PlaylistDriver, FollowsTheEngineToTheEndOnce) {
  start();
  engine_advances();
  EXPECT_EQ(current(), 2u);
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"current_uri", set_next(3)}));
  EXPECT_TRUE(log_.contains("now on playlist track 2 (2 of 3)"));
  EXPECT_EQ(copy_player_state(player_state_holder()).CurrentTrack, 2u);
  engine_advances();
  EXPECT_EQ(current(), 3u);
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"current_uri"}));  // nothing follows
  EXPECT_EQ(copy_player_state(player_state_holder()).NextAVTransportURI, "");

  engine([](Script& s) { s.status.state = 0; });
  drive(playerevents::kTransportStateChanged);
  drive(playerevents::kTransportStateChanged);
  EXPECT_TRUE(new_requests().empty());
  const std::string text = log_.text();
  EXPECT_EQ(text.find("end of playlist"), text.rfind("end of playlist"));
  EXPECT_NE(text.find("end of playlist"), std::string::npos);
  EXPECT_EQ(call("Id").at("Value"), "3");
  std::lock_guard<std::mutex> lock(playlist_mutex);
  EXPECT_EQ(playlist_track_counter, 3u);
}

TEST_F(PlaylistDriver, RepeatWrapsAndOneEntryRepeatsItself) {
  call("SetRepeat", {{"Value", "1"}});
  start();
  engine_advances();
  engine_advances();
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"current_uri", set_next(3), "current_uri", set_next(1)}));
  engine_advances();
  EXPECT_EQ(current(), 1u);

  call("DeleteId", {{"Value", "2"}});
  call("DeleteId", {{"Value", "3"}});
  new_requests();
  // One entry with Repeat on: queued as its own next track; once the engine has moved on to
  // it (no next track held), it is current again and queued once more.
  EXPECT_EQ(copy_player_state(player_state_holder()).NextAVTransportURI, track_uri(1));
  engine([](Script& s) { s.status.nextQueued = 1; });
  drive(playerevents::kTrackAdvanced);  // the engine still holds it: it has not moved on
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"current_uri"}));
  engine([](Script& s) { s.status.nextQueued = 0; });
  drive(playerevents::kTrackAdvanced);
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"current_uri", set_next(1)}));
  std::lock_guard<std::mutex> lock(playlist_mutex);
  EXPECT_EQ(playlist_track_counter, 5u);
}

TEST_F(PlaylistDriver, ATrackEndingWithNothingQueuedStartsTheNext) {
  start();
  {
    std::lock_guard<std::mutex> lock(playlist_mutex);
    playlist_queued_id = 0;  // the engine lost its next track
  }
  engine([](Script& s) { s.status.state = 0; });
  drive(playerevents::kTransportStateChanged);
  EXPECT_EQ(current(), 2u);
  EXPECT_EQ(new_requests(), (std::vector<std::string>{kClearNext, play_now(2), "play", set_next(3)}));
  EXPECT_TRUE(log_.contains("track ended with nothing queued - starting playlist track 2"));

  engine([](Script& s) { s.status.failed = 1; });  // a failed track starts nothing
  drive(playerevents::kTransportStateChanged);
  EXPECT_TRUE(new_requests().empty());
}

TEST_F(PlaylistDriver, NextSkipsToTheQueuedTrackAndASecondNextStartsTheOneAfter) {
  start();
  engine([](Script& s) { s.skip = 1; });
  call("Next");
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"skip"}));
  EXPECT_EQ(current(), 1u);  // until the engine tells
  EXPECT_TRUE(log_.contains("playing playlist track 2 (already loaded): " + track_uri(2) + " (title=Track 2)"));
  call("Next");
  EXPECT_EQ(new_requests(), (std::vector<std::string>{kClearNext, play_now(3), "play"}));
  EXPECT_EQ(current(), 3u);

  // Previous goes by list order; on the first entry it restarts it within the buffer.
  call("Previous");
  EXPECT_EQ(current(), 2u);
  call("Previous");
  EXPECT_EQ(current(), 1u);
  new_requests();
  call("Previous");
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"seek " + std::to_string(0x80000000u)}));
  // The engine cannot jump back within its buffer: the entry starts again from its address.
  engine([](Script& s) { s.seek = -1; });
  call("SeekId", {{"Value", "1"}});
  EXPECT_EQ(new_requests(),
            (std::vector<std::string>{"seek " + std::to_string(0x80000000u), kClearNext, play_now(1), "play", set_next(2)}));
  call("SeekIndex", {{"Value", "2"}});  // entry 3 is not queued: a full start
  EXPECT_EQ(new_requests(), (std::vector<std::string>{kClearNext, play_now(3), "play"}));
}

TEST_F(PlaylistDriver, EditsWhilePlaying) {
  start();
  // The queued entry deleted: the one after it is queued instead.
  call("DeleteId", {{"Value", "2"}});
  EXPECT_EQ(new_requests(), (std::vector<std::string>{set_next(3)}));
  // Deleted again with nothing after it: the engine's next track is withdrawn.
  call("DeleteId", {{"Value", "3"}});
  EXPECT_EQ(new_requests(), (std::vector<std::string>{kClearNext}));
  insert_track(4, 1);
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"set_next " + track_uri(4) + "|audio/flac|180000"}));
  // The current entry deleted: its successor starts.
  call("DeleteId", {{"Value", "1"}});
  EXPECT_EQ(current(), 4u);
  EXPECT_EQ(new_requests(), (std::vector<std::string>{kClearNext, play_now(4), "play"}));
  // The current and last one deleted: the engine stops, no current entry.
  call("DeleteId", {{"Value", "4"}});
  EXPECT_EQ(new_requests(), (std::vector<std::string>{kClearNext, "stop"}));
  EXPECT_EQ(call("Id").at("Value"), "0");
  std::lock_guard<std::mutex> lock(playlist_mutex);
  EXPECT_FALSE(playlist_active);
}

TEST_F(PlaylistDriver, DeleteAllWhilePlayingStops) {
  start();
  call("DeleteAll");
  EXPECT_EQ(new_requests(), (std::vector<std::string>{kClearNext, "stop"}));
  engine([](Script& s) { s.status.state = 0; });
  drive(playerevents::kTransportStateChanged);
  EXPECT_TRUE(new_requests().empty());
}

TEST_F(PlaylistDriver, AVTransportTakesOverAndStops) {
  Config config;
  config.openHome = true;
  start();
  playerevents::try_take_bits();
  handle_avtransport_action(config, "SetAVTransportURI",
                            playbacktest::soap_body("SetAVTransportURI", {{"CurrentURI", "http://h/other.flac"}}));
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"release_playlist", kClearNext, "play_now http://h/other.flac||0"}));
  EXPECT_EQ(call("Id").at("Value"), "0");
  EXPECT_EQ(ids(), (std::vector<uint32_t>{1, 2, 3}));  // the entries stay
  EXPECT_NE(playerevents::try_take_bits() & playerevents::kOpenHomeChanged, 0u);
  // The playlist leaves the engine alone; the track change is AVTransport's.
  engine([](Script& s) { s.current_uri = "http://h/next.flac"; });
  drive(playerevents::kTrackAdvanced);
  EXPECT_EQ(copy_player_state(player_state_holder()).AVTransportURI, "http://h/next.flac");

  // Played again, then stopped through AVTransport: no next entry starts.
  call("Play");
  EXPECT_EQ(current(), 1u);
  new_requests();
  handle_avtransport_action(config, "Stop", playbacktest::soap_body("Stop", {}));
  engine([](Script& s) { s.status.state = 0; });
  drive(playerevents::kTransportStateChanged);
  EXPECT_EQ(new_requests(), (std::vector<std::string>{"halt_playlist", "stop"}));
  // Play starts the current entry again.
  call("Play");
  EXPECT_EQ(new_requests(), (std::vector<std::string>{kClearNext, play_now(1), "play", set_next(2)}));
}

TEST_F(PlaylistDriver, AnAddressOutsideThePlaylist) {
  start();
  engine([](Script& s) { s.current_uri = ""; });
  drive(playerevents::kTrackAdvanced);
  EXPECT_EQ(current(), 1u);
  EXPECT_TRUE(log_.contains("the engine moved on to a track that is not in the playlist: "));
}

}  // namespace
