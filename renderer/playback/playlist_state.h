// The OpenHome playlist's values: the entries and the switches, all guarded by
// playlist_mutex, which is taken before any engine request and never the other way round.
// The Playlist service and its driver change them; the evented state reads them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct PlaylistEntry {
  uint32_t id = 0;       // never 0, unique within the list
  std::string uri;       // never empty
  std::string metadata;  // the DIDL-Lite as the control point gave it
};

inline constexpr size_t kPlaylistMaxEntries = 1000;

extern std::mutex playlist_mutex;  // guards the values below
extern std::vector<PlaylistEntry> playlist_entries;
extern uint32_t playlist_next_id;
extern uint32_t playlist_token;
extern uint32_t playlist_current_id;
extern bool playlist_repeat;
extern bool playlist_shuffle;
extern bool playlist_active;
extern uint32_t playlist_track_counter;

// The base64 text of bytes (standard alphabet, "=" padding, no line breaks).
std::string base64_encode(const std::string& bytes);
