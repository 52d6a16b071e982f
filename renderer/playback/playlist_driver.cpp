// The playlist driver: starts entries in the audio engine, keeps the entry after the current
// one queued there for gapless playback, and follows the engine from track to track. Engine
// requests go through AVTransport's request table, so both services share one engine.
#include <string>

#include "common/config/config.h"
#include "common/log.h"
#include "engine/protocol.h"
#include "renderer/playback/avtransport.h"
#include "renderer/playback/didl.h"
#include "renderer/playback/openhome_state.h"
#include "renderer/playback/player_events.h"
#include "renderer/playback/player_state.h"
#include "renderer/playback/playlist.h"
#include "renderer/playback/playlist_state.h"

namespace {

// Room for the 2047 bytes kPlaylistMaxUriBytes allows plus the closing zero, so an address Insert
// accepted comes back whole and can compare equal in advanced_to.
constexpr size_t kCurrentUriCapacity = 2048;

void log_info(const std::string& text) {
  if (logging_on()) log_line(LOG_INFO, "openhome", text);
}

const AvTransportEngine& engine() { return avtransport_engine(); }

EngineStatus status_now() {
  EngineStatus status;
  engine().status(&status);
  return status;
}

// The entry's metadata parsed and cached under its uri, where AVTransport, Info and the
// status page look for it.
TrackMetadata stored_metadata(const PlaylistEntry& e) {
  const TrackMetadata meta = parse_didl(e.metadata, e.uri);
  store_track_metadata(player_state_holder(), e.uri, meta);
  return meta;
}

void log_playing(const PlaylistEntry& e, const std::string& title, const char* how = "") {
  log_info("playing playlist track " + std::to_string(e.id) + how + ": " + e.uri + " (title=" + title + ")");
}

}  // namespace

// Either seeks back to the start in audio the engine still holds, which leaves the queued entry in
// place, or falls through to a full start that resets the playlist values and queues the follower
// anew.
void play_playlist_entry(uint32_t id) {
  const int at = playlist_index_of(id);
  if (at < 0) return;
  const PlaylistEntry entry = playlist_entries[static_cast<size_t>(at)];

  // A restart within the audio the engine still holds: no second read of the stream.
  if (playlist_active && id == playlist_current_id) {
    const uint32_t state = status_now().state;
    // The engine is asked to seek only when playing or paused, and 0 means it did. Any other
    // answer leads on to the full start below.
    if ((state == kStatePlaying || state == kStatePaused) && engine().seek(kSeekBufferOnly) == 0) {
      if (state == kStatePaused) engine().play();
      log_playing(entry, parse_didl(entry.metadata, entry.uri).title);
      return;
    }
  }

  const TrackMetadata meta = stored_metadata(entry);
  const auto count = static_cast<uint32_t>(playlist_entries.size());
  update_player_state(player_state_holder(), [&](PlayerState& s) {
    s.AVTransportURI = entry.uri;
    s.NextAVTransportURI.clear();
    s.NumberOfTracks = count;
    // The list position counts from 0 and CurrentTrack from 1: the entry at position 0 is track 1.
    s.CurrentTrack = static_cast<uint32_t>(at) + 1;
  });
  playlist_current_id = id;
  // Must be 0 before queue_next_playlist_entry runs, which returns early when the follower is
  // already recorded as queued. With 3 current and 4 queued, a full restart of 3 would otherwise
  // find 4 still recorded, although the engine's next track is emptied below.
  playlist_queued_id = 0;
  playlist_skip_id = 0;
  playlist_active = true;
  playlist_halted = false;
  ++playlist_track_counter;
  log_playing(entry, meta.title);
  // Drops the old follower first, so it cannot come after the new entry.
  engine().set_next("", "", 0);
  engine().play_now(entry.uri, meta.mimeType, track_duration_ms(meta));
  engine().play();
  queue_next_playlist_entry();
  // The current id is part of the saved file, so a new current entry is a change to keep.
  request_playlist_save();
}

// Works only for the entry recorded as the engine's next track. While one skip is still under way
// a second is refused, and seek_to_entry then falls back to a full start.
bool skip_to_queued_entry(uint32_t id) {
  if (!playlist_active || id == 0 || id != playlist_queued_id || id == playlist_current_id ||
      playlist_skip_id != 0)
    return false;
  const int at = playlist_index_of(id);
  // Here 0 means failure, the reverse of seek. Nothing has been changed yet, so the caller may
  // still start the entry another way.
  if (at < 0 || engine().skip_to_next() == 0) return false;
  // playlist_current_id stays on the old entry until follow_track_change sees the engine arrive
  // and clears this value. Until then Next counts from here.
  playlist_skip_id = id;
  playlist_halted = false;
  if (status_now().state == kStatePaused) engine().play();
  const PlaylistEntry& e = playlist_entries[static_cast<size_t>(at)];
  log_playing(e, parse_didl(e.metadata, e.uri).title, " (already loaded)");
  return true;
}

void queue_next_playlist_entry() {
  if (!playlist_active) return;
  const uint32_t next = next_playlist_id(playlist_current_id);
  const int at = playlist_index_of(next);
  if (next == 0 || at < 0) {
    // playlist_queued_id records what the engine holds, so the engine is asked to forget its next
    // track only when there is one. A caller that zeroes the id itself must also clear the engine.
    if (playlist_queued_id != 0) engine().set_next("", "", 0);
    playlist_queued_id = 0;
    update_player_state(player_state_holder(), [](PlayerState& s) { s.NextAVTransportURI.clear(); });
    return;
  }
  // An edit elsewhere in the list leaves the engine alone: with 1 current and 2 queued, adding an
  // entry at the end still gives 2.
  if (next == playlist_queued_id) return;
  const PlaylistEntry& e = playlist_entries[static_cast<size_t>(at)];
  const TrackMetadata meta = stored_metadata(e);
  update_player_state(player_state_holder(), [&](PlayerState& s) { s.NextAVTransportURI = e.uri; });
  engine().set_next(e.uri, meta.mimeType, track_duration_ms(meta));
  playlist_queued_id = next;
  log_info("queued next: playlist track " + std::to_string(next) + " (" + std::to_string(at + 1) + " of " +
           std::to_string(playlist_entries.size()) + "): " + e.uri);
}

namespace {

// The position of the entry the engine moved on to, or -1.
int advanced_to(const std::string& address, const EngineStatus& status) {
  const int cur = playlist_index_of(playlist_current_id);
  const int nxt = playlist_index_of(playlist_queued_id);
  const auto uri_at = [](int i) -> const std::string& { return playlist_entries[static_cast<size_t>(i)].uri; };
  const bool cur_matches = cur >= 0 && uri_at(cur) == address;
  // The queued entry, unless the same address is current and the engine still holds a
  // next track (it has not moved on yet).
  if (nxt >= 0 && uri_at(nxt) == address && !(cur_matches && status.nextQueued != 0)) return nxt;
  const int n = static_cast<int>(playlist_entries.size());
  const int base = cur < 0 ? 0 : cur;
  // Searches from the entry after the current one and wraps round, so of several entries with this
  // address the nearest one ahead wins. With 4 entries and position 2 current, the order is 3, 0,
  // 1. An empty list never enters the loop, so there is no division by zero.
  for (int i = 1; i <= n; ++i) {
    const int k = (base + i) % n;
    if (k != cur && uri_at(k) == address) return k;
  }
  return -1;
}

void follow_track_change(const EngineStatus& status) {
  char buffer[kCurrentUriCapacity] = {};
  engine().current_uri(buffer, sizeof buffer);
  const std::string address = buffer;
  const int k = advanced_to(address, status);
  if (k < 0) {
    // No match besides the current entry is normal after play_playlist_entry, which has already
    // set the ids by the time the engine reports the track. Only a foreign address is logged, and
    // the playlist values stay as they are.
    const int cur = playlist_index_of(playlist_current_id);
    if (cur < 0 || playlist_entries[static_cast<size_t>(cur)].uri != address)
      log_info("the engine moved on to a track that is not in the playlist: " + address);
    return;
  }
  const PlaylistEntry& e = playlist_entries[static_cast<size_t>(k)];
  playlist_current_id = e.id;
  // The engine has used up its next track, so the record is emptied before the new follower is
  // queued.
  playlist_queued_id = 0;
  playlist_skip_id = 0;
  ++playlist_track_counter;
  log_info("now on playlist track " + std::to_string(e.id) + " (" + std::to_string(k + 1) + " of " +
           std::to_string(playlist_entries.size()) + ")");
  update_player_state(player_state_holder(), [&](PlayerState& s) {
    s.AVTransportURI = address;
    s.NextAVTransportURI.clear();
    s.CurrentTrack = static_cast<uint32_t>(k) + 1;
  });
  queue_next_playlist_entry();
  request_playlist_save();
}

}  // namespace

void drive_playlist(const Config&, uint32_t bits) {
  std::unique_lock<std::mutex> lock(playlist_mutex);
  if (!playlist_active) {
    // The playlist does not own the engine here, so the mutex is let go before the now-playing
    // note is made.
    lock.unlock();
    if (bits & playerevents::kTrackAdvanced) note_now_playing();
    return;
  }
  const EngineStatus status = status_now();
  // Comes before the stop check, which counts from playlist_current_id. If the engine went from 1
  // to 2 and stopped before this pass, current becomes 2 first and the entry started is the one
  // after 2, not 2 again.
  if (bits & playerevents::kTrackAdvanced) follow_track_change(status);
  // Covers a follower that was not queued in time. A stop caused by a failure, or one asked for
  // through Stop, starts nothing.
  if ((bits & playerevents::kTransportStateChanged) && status.state == kStateStopped && status.failed == 0 &&
      !playlist_halted) {
    const uint32_t next = next_playlist_id(playlist_current_id);
    if (next != 0 && next != playlist_current_id) {
      log_info("track ended with nothing queued - starting playlist track " + std::to_string(next));
      play_playlist_entry(next);
    } else {
      log_info("end of playlist");
      // Keeps later stop events from coming through here again; the next full start or skip clears
      // it.
      playlist_halted = true;
    }
  }
}

void release_playlist() {
  std::lock_guard<std::mutex> lock(playlist_mutex);
  if (!playlist_active) return;
  playlist_active = false;
  if (playlist_queued_id != 0) engine().set_next("", "", 0);
  // The entries stay, only the tie to the engine goes. With no current id, a later Play begins at
  // the entry next_playlist_id(0) gives.
  playlist_queued_id = playlist_skip_id = playlist_current_id = 0;
  playerevents::raise(playerevents::kOpenHomeChanged);
}

void halt_playlist() {
  std::lock_guard<std::mutex> lock(playlist_mutex);
  // playlist_active is left alone, so drive_playlist still follows track changes and only the
  // automatic start after a stop is held back.
  playlist_halted = true;
}
