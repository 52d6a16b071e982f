// Test side of the OpenHome playlist: the values back at their start, Playlist actions called
// as the SOAP layer calls them, and tracks with DIDL-Lite of a known type and length.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/soap_fault.h"
#include "renderer/playback/player_events.h"
#include "renderer/playback/player_state.h"
#include "renderer/playback/playlist.h"
#include "renderer/playback/playlist_state.h"
#include "renderer/playback/tests/fake_engine_client.h"

namespace playlisttest {

inline void reset_playlist() {
  std::lock_guard<std::mutex> lock(playlist_mutex);
  playlist_entries.clear();
  playlist_next_id = 1;
  playlist_token = 1;
  playlist_current_id = 0;
  playlist_repeat = playlist_shuffle = playlist_active = playlist_halted = false;
  playlist_queued_id = playlist_skip_id = 0;
  playlist_track_counter = 0;
}

inline std::string track_uri(int n) {
  return "http://10.0.0.5:9400/media/track" + std::to_string(n) + ".flac";
}

// Three minutes of FLAC: the engine is asked with "audio/flac" and 180000 ms.
inline std::string track_didl(int n) {
  playbacktest::DidlItem d;
  d.title = "Track " + std::to_string(n);
  d.res = {{track_uri(n), "http-get:*:audio/flac:*", "0:03:00"}};
  return playbacktest::make_didl(d);
}

struct Fault {
  int32_t code;
  std::string message;
};

inline SoapArguments call(const std::string& action, const SoapArguments& in = {}) {
  return handle_playlist_action(Config(), action, in);
}

inline std::optional<Fault> fault_of(const std::string& action, const SoapArguments& in = {}) {
  try {
    call(action, in);
  } catch (const SoapFault& f) {
    return Fault{f.code, f.message};
  }
  return std::nullopt;
}

// Inserts track n after the given id; the new id.
inline uint32_t insert_track(int n, uint32_t after) {
  return read_playlist_u32(
      call("Insert", {{"AfterId", std::to_string(after)}, {"Uri", track_uri(n)}, {"Metadata", track_didl(n)}})
          .at("NewId"));
}

inline std::vector<uint32_t> ids() {
  std::lock_guard<std::mutex> lock(playlist_mutex);
  std::vector<uint32_t> out;
  for (const PlaylistEntry& e : playlist_entries) out.push_back(e.id);
  return out;
}

// A fresh playlist and player state over a fresh scripted engine, bits drained.
class PlaylistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_playlist();
    reset_player_state(player_state_holder());
    playerevents::try_take_bits();
  }
  void TearDown() override {
    reset_playlist();
    reset_player_state(player_state_holder());
  }
  // The requests sent since the last call.
  std::vector<std::string> new_requests() {
    const std::vector<std::string> all = fake_.requests();
    std::vector<std::string> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }
  void drive(uint32_t bits) {
    Config config;
    config.openHome = true;
    drive_playlist(config, bits);
  }
  template <typename F>
  void engine(F&& change) {
    fake_.edit(std::forward<F>(change));
  }

  fakeengine::FakeEngine fake_;
  size_t seen_ = 0;
};

}  // namespace playlisttest
