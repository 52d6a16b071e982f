// The process's player state and its metadata cache behind one mutex.
#include "renderer/playback/player_state.h"

#include <stdexcept>

namespace {

// The cache grows to this many entries; the store that finds them prunes.
constexpr size_t kMetadataPruneAt = 17;

}  // namespace

PlayerStateHolder& player_state_holder() {
  static PlayerStateHolder holder;  // thread-safe first use
  return holder;
}

// The returned copy is made before the guard releases the mutex, so the caller gets both addresses
// and both counters from one moment and may keep them without a lock.
PlayerState copy_player_state(PlayerStateHolder& holder) {
  std::lock_guard<std::mutex> lock(holder.mutex_);
  return holder.state_;
}

std::optional<TrackMetadata> find_track_metadata(PlayerStateHolder& holder,
                                                 const std::string& uri) {
  std::lock_guard<std::mutex> lock(holder.mutex_);
  const auto it = holder.metadata_.find(uri);
  if (it == holder.metadata_.end()) return std::nullopt;
  return it->second;
}

void store_track_metadata(PlayerStateHolder& holder, const std::string& uri,
                          const TrackMetadata& metadata) {
  std::lock_guard<std::mutex> lock(holder.mutex_);
  auto& cache = holder.metadata_;
  // Tested before the insert: a store that finds 16 entries makes 17, and the next one cuts them
  // to at most two and then adds its own. Overwriting a cached address in a full cache prunes as
  // well.
  if (cache.size() >= kMetadataPruneAt) {
    const std::string& current = holder.state_.AVTransportURI;
    const std::string& next = holder.state_.NextAVTransportURI;
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->first == current || it->first == next) {
        ++it;
      } else {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        it = cache.erase(it);
      }
    }
  }
  cache[uri] = metadata;
}

void update_player_state(PlayerStateHolder& holder,
                         const std::function<void(PlayerState&)>& update) {
  {
    std::lock_guard<std::mutex> lock(holder.mutex_);
    if (update) {
      update(holder.state_);
      return;
    }
  }
  throw std::invalid_argument("update_player_state called without an update function");
}

size_t track_metadata_count(PlayerStateHolder& holder) {
  std::lock_guard<std::mutex> lock(holder.mutex_);
  return holder.metadata_.size();
}

void reset_player_state(PlayerStateHolder& holder) {
  std::lock_guard<std::mutex> lock(holder.mutex_);
  holder.state_ = PlayerState{};
  holder.metadata_.clear();
}

// Counts the current track plus the queued one, so queueing again replaces the queued address and
// the count stays 2.
void set_next_track(PlayerState& state, const std::string& uri) {
  state.NextAVTransportURI = uri;
  state.NumberOfTracks = 2;
}

void clear_next_track(PlayerState& state) {
  state.NextAVTransportURI.clear();
  state.NumberOfTracks = 1;
}

// With A current and B queued, moving to B empties the queue, makes B current and raises
// CurrentTrack once, from 1 to 2. A repeated call for B then changes nothing. If A is queued
// behind itself, only the queue test matches, and that still counts as a move.
void advance_to_track(PlayerState& state, const std::string& uri, bool* changed) {
  bool moved = false;
  if (state.NextAVTransportURI == uri) {
    state.NextAVTransportURI.clear();
    moved = true;
  }
  if (state.AVTransportURI != uri) {
    state.AVTransportURI = uri;
    moved = true;
  }
  if (moved) ++state.CurrentTrack;
  // A caller that does not need the result may pass null.
  if (changed) *changed = moved;
}

// Unlike start_single_track, leaves the queued address and both counters alone.
void replace_current_uri(PlayerState& state, const std::string& uri) {
  state.AVTransportURI = uri;
}

void start_single_track(PlayerState& state, const std::string& uri) {
  state.AVTransportURI = uri;
  state.NextAVTransportURI.clear();
  state.NumberOfTracks = 1;
  state.CurrentTrack = 1;
}
