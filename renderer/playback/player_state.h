// What the control points asked the renderer to play: the current and queued track
// addresses, the two track counters AVTransport reports, and a small cache of the parsed
// metadata of recent addresses. One holder per process; readers get copies and every
// change is one small update function applied under the holder's mutex. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct PlayerState {
  std::string AVTransportURI;      // the current track as the control point sent it
  std::string NextAVTransportURI;  // the queued (gapless) track; empty when none
  uint32_t NumberOfTracks = 1;
  uint32_t CurrentTrack = 1;
};

// What the renderer keeps of a track's DIDL-Lite (made by parse_didl).
struct TrackMetadata {
  std::string title;
  std::string artist;
  std::string album;
  std::string albumArtURI;
  std::string uri;       // the address the metadata arrived with
  std::string mimeType;  // from the res protocolInfo; empty when none given
  bool hasDuration = false;
  double durationSeconds = 0;  // whole seconds; 0 without a duration
};

// The state and the metadata cache behind one mutex. Tests may make holders of their own;
// the services use player_state_holder().
class PlayerStateHolder {
 public:
  PlayerStateHolder() = default;
  PlayerStateHolder(const PlayerStateHolder&) = delete;
  PlayerStateHolder& operator=(const PlayerStateHolder&) = delete;

 private:
  friend PlayerState copy_player_state(PlayerStateHolder&);
  friend std::optional<TrackMetadata> find_track_metadata(PlayerStateHolder&,
                                                          const std::string&);
  friend void store_track_metadata(PlayerStateHolder&, const std::string&,
                                   const TrackMetadata&);
  friend void update_player_state(PlayerStateHolder&,
                                  const std::function<void(PlayerState&)>&);
  friend size_t track_metadata_count(PlayerStateHolder&);
  friend void reset_player_state(PlayerStateHolder&);

  std::mutex mutex_;  // guards the two members below; nothing else is taken under it
  PlayerState state_;
  std::map<std::string, TrackMetadata> metadata_;  // by exact address; at most 17 entries
};

// The process's holder, made on first use.
PlayerStateHolder& player_state_holder();

PlayerState copy_player_state(PlayerStateHolder& holder);
// The cached metadata of exactly this address (no normalisation), or nothing.
std::optional<TrackMetadata> find_track_metadata(PlayerStateHolder& holder,
                                                 const std::string& uri);
// Stores (or overwrites) the address's metadata. A cache of 17 or more entries is first cut
// to those of the current and the next address.
void store_track_metadata(PlayerStateHolder& holder, const std::string& uri,
                          const TrackMetadata& metadata);
// Applies update to the state under the mutex; update must not call back into the holder.
// An empty update throws std::invalid_argument (after the mutex is released) and changes
// nothing.
void update_player_state(PlayerStateHolder& holder,
                         const std::function<void(PlayerState&)>& update);

// Number of cached metadata entries.
size_t track_metadata_count(PlayerStateHolder& holder);
// Back to the state at process start, cache emptied (tests, and nothing else).
void reset_player_state(PlayerStateHolder& holder);

// The update functions of AVTransport; apply them through update_player_state.
void set_next_track(PlayerState& state, const std::string& uri);
void clear_next_track(PlayerState& state);
// Makes uri current (taking it from the queue when it is queued); changed tells whether
// anything moved, and only then is CurrentTrack raised. NumberOfTracks stays.
void advance_to_track(PlayerState& state, const std::string& uri, bool* changed);
void replace_current_uri(PlayerState& state, const std::string& uri);
void start_single_track(PlayerState& state, const std::string& uri);
