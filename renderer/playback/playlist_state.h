// The OpenHome playlist's values: the entries and the switches, all guarded by
// playlist_mutex, which is taken before any engine request and never the other way round.
// The Playlist service and its driver change them; the evented state reads them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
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
extern bool playlist_active;     // the playlist drives the transport
extern uint32_t playlist_queued_id;  // handed to the engine as its next track; 0 none
extern uint32_t playlist_skip_id;    // the engine was told to skip to it and has not said so yet
extern bool playlist_halted;     // the driver starts no next entry when the engine stops
extern uint32_t playlist_track_counter;  // times an entry became the current one

// An id, index or token of a request or the playlist file: white space skipped, one sign
// ("-" negates modulo 2^32), digits up to the first other character; none give 0, too many
// give 4294967295.
uint32_t read_playlist_u32(std::string_view text);
// The same as a signed 32-bit number, held to its range.
int32_t read_playlist_i32(std::string_view text);

// The id of the entry after id (0 or absent: before the first) under Repeat and Shuffle;
// 0 when none follows. Shuffled order draws from one MT19937 seeded once from the system.
// The caller holds playlist_mutex.
uint32_t next_playlist_id(uint32_t id);

// The base64 text of bytes (standard alphabet, "=" padding, no line breaks).
std::string base64_encode(const std::string& bytes);
