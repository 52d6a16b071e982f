// The player state holder: copies, the exact-address metadata cache and its pruning, and
// the update functions AVTransport applies.
#include "renderer/playback/player_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The fields not set here keep their defaults.
TrackMetadata meta_titled(const std::string& title, const std::string& uri) {
  TrackMetadata m;
  m.title = title;
  m.uri = uri;
  return m;
}

// A different address for each number, so a loop of n stores offers n different cache keys.
std::string track(int i) { return "http://10.0.0.5:9400/media/" + std::to_string(i) + ".flac"; }

TEST(PlayerState, StartsWithNoAddressesAndBothCountersAtOne) {
  PlayerStateHolder holder;
  const PlayerState s = copy_player_state(holder);
  EXPECT_EQ(s.AVTransportURI, "");
  EXPECT_EQ(s.NextAVTransportURI, "");
  EXPECT_EQ(s.NumberOfTracks, 1u);
  EXPECT_EQ(s.CurrentTrack, 1u);
  // The shared holder is one object for the process. The tests here build their own, so no state
  // passes between them.
  EXPECT_EQ(&player_state_holder(), &player_state_holder());
}

// The address is compared as plain text: another query, a missing query and a scheme in capitals
// all miss, although URL schemes ignore case.
TEST(PlayerState, LookupIsByTheExactAddress) {
  PlayerStateHolder holder;
  store_track_metadata(holder, "http://h/a.flac?t=1", meta_titled("A", "http://h/a.flac?t=1"));
  EXPECT_FALSE(find_track_metadata(holder, "http://h/a.flac?t=2").has_value());
  EXPECT_FALSE(find_track_metadata(holder, "http://h/a.flac").has_value());
  EXPECT_FALSE(find_track_metadata(holder, "HTTP://h/a.flac?t=1").has_value());
  ASSERT_TRUE(find_track_metadata(holder, "http://h/a.flac?t=1").has_value());
  EXPECT_EQ(find_track_metadata(holder, "http://h/a.flac?t=1")->title, "A");
}

TEST(PlayerState, StoringACachedAddressOverwritesItsEntry) {
  PlayerStateHolder holder;
  store_track_metadata(holder, track(1), meta_titled("old", track(1)));
  TrackMetadata fresh = meta_titled("new", track(1));
  // The old entry had no duration, so finding one afterwards shows that more than the title was
  // replaced.
  fresh.hasDuration = true;
  fresh.durationSeconds = 185;
  store_track_metadata(holder, track(1), fresh);
  EXPECT_EQ(track_metadata_count(holder), 1u);
  const auto got = find_track_metadata(holder, track(1));
  // Stops the test here if nothing was found, before the empty optional is dereferenced.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->title, "new");
  EXPECT_TRUE(got->hasDuration);
  EXPECT_EQ(got->durationSeconds, 185);
}

// The size is checked before the new entry goes in. The 17th store finds 16 and just adds; the
// 18th finds 17, drops all but tracks 3 and 9, then adds track 17, which leaves 3.
TEST(PlayerState, TheStoreThatFindsSeventeenEntriesKeepsOnlyCurrentAndNext) {
  PlayerStateHolder holder;
  update_player_state(holder, [](PlayerState& s) {
    // This must come before set_next_track, because starting a single track clears the next
    // address. Both tracks lie in the middle of the stored range, so neither survives by being the
    // oldest or newest.
    start_single_track(s, track(3));
    set_next_track(s, track(9));
  });
  for (int i = 0; i < 16; ++i) store_track_metadata(holder, track(i), meta_titled("t", track(i)));
  EXPECT_EQ(track_metadata_count(holder), 16u);
  store_track_metadata(holder, track(16), meta_titled("t", track(16)));
  EXPECT_EQ(track_metadata_count(holder), 17u);  // 16 entries are not yet "more than 16"
  store_track_metadata(holder, track(17), meta_titled("t", track(17)));
  EXPECT_EQ(track_metadata_count(holder), 3u);
  EXPECT_TRUE(find_track_metadata(holder, track(3)).has_value());
  EXPECT_TRUE(find_track_metadata(holder, track(9)).has_value());
  EXPECT_TRUE(find_track_metadata(holder, track(17)).has_value());
  // Age doesn't count: the newest of the old entries goes as well.
  EXPECT_FALSE(find_track_metadata(holder, track(16)).has_value());
}

TEST(PlayerState, PruningWithoutAddressesLeavesOnlyTheNewEntry) {
  PlayerStateHolder holder;
  // The last of the 18 stores finds 17 entries and, with both addresses empty, has none to keep.
  for (int i = 0; i < 18; ++i) store_track_metadata(holder, track(i), meta_titled("t", track(i)));
  EXPECT_EQ(track_metadata_count(holder), 1u);
  EXPECT_TRUE(find_track_metadata(holder, track(17)).has_value());
}

// The states list the current address, the next address, NumberOfTracks and CurrentTrack.
// Advancing adds one to CurrentTrack and leaves NumberOfTracks alone. A match with the queued
// address counts as a move even if it equals the current one: {a, a, 2, 4} becomes {a, "", 2, 5},
// while {a, "", 1, 4} stays as it is. An address that was never queued becomes current and leaves
// the queued one in place.
TEST(PlayerState, UpdateFunctions) {
  const std::string a = track(1), b = track(2), c = track(3);
  const struct {
    const char* name;
    PlayerState before;
    std::function<bool(PlayerState&)> apply;  // returns the changed flag where there is one
    PlayerState after;
    // The advance cases preset their flag to the opposite of this value, so the function has to
    // write it in both directions.
    bool changed;
  } cases[] = {
      {"queue a next track", {a, "", 1, 4}, [&](PlayerState& s) { set_next_track(s, b); return false; },
       {a, b, 2, 4}, false},
      {"clear the queue", {a, b, 2, 4}, [](PlayerState& s) { clear_next_track(s); return false; },
       {a, "", 1, 4}, false},
      {"advance to the queued track", {a, b, 2, 4},
       [&](PlayerState& s) { bool ch = false; advance_to_track(s, b, &ch); return ch; },
       {b, "", 2, 5}, true},
      {"advance to the track already current", {a, "", 1, 4},
       [&](PlayerState& s) { bool ch = true; advance_to_track(s, a, &ch); return ch; },
       {a, "", 1, 4}, false},
      {"advance to a track never queued", {a, b, 2, 4},
       [&](PlayerState& s) { bool ch = false; advance_to_track(s, c, &ch); return ch; },
       {c, b, 2, 5}, true},
      {"advance when current and next are the same", {a, a, 2, 4},
       [&](PlayerState& s) { bool ch = false; advance_to_track(s, a, &ch); return ch; },
       {a, "", 2, 5}, true},
      {"replace the current address", {a, b, 2, 4},
       [&](PlayerState& s) { replace_current_uri(s, c); return false; }, {c, b, 2, 4}, false},
      {"start a single track", {a, b, 2, 4},
       [&](PlayerState& s) { start_single_track(s, c); return false; }, {c, "", 1, 1}, false},
  };
  for (const auto& t : cases) {
    PlayerStateHolder holder;
    // Replaces the whole state, so each case starts from exactly its own values.
    update_player_state(holder, [&](PlayerState& s) { s = t.before; });
    bool changed = false;
    // The update callback returns nothing, so the flag comes out through the capture.
    update_player_state(holder, [&](PlayerState& s) { changed = t.apply(s); });
    const PlayerState got = copy_player_state(holder);
    EXPECT_EQ(got.AVTransportURI, t.after.AVTransportURI) << t.name;
    EXPECT_EQ(got.NextAVTransportURI, t.after.NextAVTransportURI) << t.name;
    EXPECT_EQ(got.NumberOfTracks, t.after.NumberOfTracks) << t.name;
    EXPECT_EQ(got.CurrentTrack, t.after.CurrentTrack) << t.name;
    EXPECT_EQ(changed, t.changed) << t.name;
  }
}

TEST(PlayerState, AnEmptyUpdateIsTheCallersErrorAndChangesNothing) {
  PlayerStateHolder holder;
  update_player_state(holder, [](PlayerState& s) { start_single_track(s, "http://h/x.flac"); });
  // An std::function without a target, which would throw std::bad_function_call if it were called;
  // the expected type shows that it is refused as an argument instead.
  EXPECT_THROW(update_player_state(holder, std::function<void(PlayerState&)>()),
               std::invalid_argument);
  EXPECT_EQ(copy_player_state(holder).AVTransportURI, "http://h/x.flac");
  // the mutex was released: the holder still works
  update_player_state(holder, [](PlayerState& s) { clear_next_track(s); });
}

// Four threads add 1000 each to a counter that starts at 1, hence 4001. An update that read and
// wrote back outside the lock would lose some of them.
TEST(PlayerState, ConcurrentUpdatesAreNeverLost) {
  PlayerStateHolder holder;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&holder, t] {
      for (int i = 0; i < 1000; ++i) {
        update_player_state(holder, [](PlayerState& s) { ++s.CurrentTrack; });
        // Each thread has its own range of numbers, so no address repeats and the cache is pruned
        // again and again during the updates.
        store_track_metadata(holder, track(t * 1000 + i), meta_titled("t", ""));
        (void)copy_player_state(holder);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(copy_player_state(holder).CurrentTrack, 4001u);
  // A store that finds 17 entries prunes before it adds, so the count can't pass 17 however the
  // threads interleave.
  EXPECT_LE(track_metadata_count(holder), 17u);
}

}  // namespace
