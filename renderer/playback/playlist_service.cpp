// The OpenHome Playlist service: editing, reading and playing the playlist. Every action
// runs under playlist_mutex, engine requests included, except Pause, Stop and the two
// second seeks, which let go of it before they ask the engine.
#include <functional>
#include <map>
#include <mutex>

#include "common/config/config.h"
#include "common/soap_fault.h"
#include "common/xml.h"
#include "engine/protocol.h"
#include "renderer/playback/avtransport.h"
#include "renderer/playback/connection_manager.h"
#include "renderer/playback/openhome.h"
#include "renderer/playback/openhome_state.h"
#include "renderer/playback/player_events.h"
#include "renderer/playback/playlist.h"
#include "renderer/playback/playlist_state.h"

namespace {

using Lock = std::unique_lock<std::mutex>;
using Action = std::function<SoapArguments(const Config&, const SoapArguments&, Lock&)>;

// Never returns, so callers may use the entry or position straight after their check.
[[noreturn]] void id_not_found() { throw SoapFault("Id not found", 800); }

const char* flag(bool v) { return v ? "true" : "false"; }

// Called with playlist_mutex held after an edit. The save request takes its own mutex second,
// which is the order the saver's values require, and returns without waiting for the disk.
void changed() {
  request_playlist_save();
  playerevents::raise(playerevents::kOpenHomeChanged);
}

uint32_t id_argument(const SoapArguments& in, const char* name) {
  return read_playlist_u32(soap_argument_value(in, name));
}

// The pointer leads into playlist_entries: it holds only while playlist_mutex is held and until
// the next insert or erase. Null when the id is not in the list.
const PlaylistEntry* find_entry(uint32_t id) {
  const int at = playlist_index_of(id);
  return at < 0 ? nullptr : &playlist_entries[static_cast<size_t>(at)];
}

EngineStatus status_now() {
  EngineStatus status;
  avtransport_engine().status(&status);
  return status;
}

// Changes the engine only; playlist_queued_id is the caller's to reset.
void clear_engine_next() { avtransport_engine().set_next("", "", 0); }

// The engine's seek to a whole second; 801 for a second it cannot reach.
void seek_seconds(int64_t seconds) {
  // The product is formed and compared in 64 bits before it is narrowed, so a large second is
  // refused instead of wrapping round to a small position.
  if (seconds < 0 || seconds * 1000 > kSeekPositionMask) throw SoapFault("Seek failed", 801);
  if (avtransport_engine().seek(static_cast<uint32_t>(seconds * 1000)) != 0)
    throw SoapFault("Seek failed", 801);
}

// Prefers the entry the engine has already loaded and starts from the stream when that is refused.
void seek_to_entry(uint32_t id) {
  if (!skip_to_queued_entry(id)) play_playlist_entry(id);
}

// Resumes when paused, leaves running playback alone, and otherwise starts the current entry. The
// engine's state counts only while the playlist is active, since without that it belongs to
// AVTransport.
SoapArguments play(const Config&, const SoapArguments&, Lock&) {
  if (playlist_active) {
    const uint32_t state = status_now().state;
    if (state == kStatePaused) {
      avtransport_engine().play();
      return {};
    }
    // Playing or about to play: starting the entry again would throw the listener back to its
    // beginning.
    if (state == kStateTransitioning || state == kStatePlaying) return {};
  }
  uint32_t id = playlist_current_id;
  // With no current entry, or one no longer in the list, playback begins where next_playlist_id(0)
  // points; 0 from there means nothing can be played.
  if (!find_entry(id)) id = next_playlist_id(0);
  if (id == 0) throw SoapFault("Playlist is empty", 801);
  play_playlist_entry(id);
  return {};
}

SoapArguments pause(const Config&, const SoapArguments&, Lock& lock) {
  // The list stays free for other actions and the driver while the engine carries out the request.
  lock.unlock();
  avtransport_engine().pause();
  return {};
}

SoapArguments stop(const Config&, const SoapArguments&, Lock& lock) {
  // Set before the lock is released and the engine asked: the driver may see the stop at once, and
  // without this value would take it for the end of a track and start the next entry.
  playlist_halted = true;
  lock.unlock();
  avtransport_engine().stop();
  return {};
}

SoapArguments next(const Config&, const SoapArguments&, Lock&) {
  // Counts from a skip still under way, so quick presses add up. In the list 1, 2, 3 with 1
  // current, the first Next skips to 2; a second one before the engine arrives gives 3, which is
  // started in full because only one skip can be pending.
  const uint32_t id = next_playlist_id(playlist_skip_id != 0 ? playlist_skip_id : playlist_current_id);
  if (id != 0) seek_to_entry(id);
  return {};
}

// Steps by list position, whether or not shuffle is on. The first entry goes to the last with
// repeat and restarts without it; with no current entry nothing happens and the action still
// succeeds.
SoapArguments previous(const Config&, const SoapArguments&, Lock&) {
  const int at = playlist_index_of(playlist_current_id);
  if (at > 0) play_playlist_entry(playlist_entries[static_cast<size_t>(at) - 1].id);
  else if (at == 0 && playlist_repeat) play_playlist_entry(playlist_entries.back().id);
  else if (at == 0) play_playlist_entry(playlist_current_id);
  return {};
}

// Serves both switches, with value pointing at playlist_repeat or playlist_shuffle.
SoapArguments set_switch(bool* value, const SoapArguments& in) {
  *value = parse_action_bool(soap_argument_value(in, "Value"));
  // Either switch can change which entry follows, so the one already in the engine is checked
  // again and replaced if it differs.
  queue_next_playlist_entry();
  changed();
  return {};
}

SoapArguments seek_second_absolute(const Config&, const SoapArguments& in, Lock& lock) {
  const int32_t seconds = read_playlist_i32(soap_argument_value(in, "Value"));
  lock.unlock();
  seek_seconds(seconds);
  return {};
}

SoapArguments seek_second_relative(const Config&, const SoapArguments& in, Lock& lock) {
  const int32_t seconds = read_playlist_i32(soap_argument_value(in, "Value"));
  lock.unlock();
  // Works from the whole second reached: at 12700 ms a Value of -5 gives 12 - 5 = 7. The 64-bit
  // sum cannot overflow for any 32-bit Value.
  const int64_t target = int64_t{seconds} + status_now().positionMs / 1000;
  // Going back past the start lands on 0: at second 3 a Value of -10 gives -7, so 0. The absolute
  // seek refuses a negative second instead.
  seek_seconds(target < 0 ? 0 : target);
  return {};
}

SoapArguments seek_id(const Config&, const SoapArguments& in, Lock&) {
  const uint32_t id = id_argument(in, "Value");
  // Checked here because play_playlist_entry does nothing for an unknown id, and the caller would
  // be told of success.
  if (!find_entry(id)) id_not_found();
  seek_to_entry(id);
  return {};
}

SoapArguments seek_index(const Config&, const SoapArguments& in, Lock&) {
  const uint32_t index = id_argument(in, "Value");
  // Positions count from 0, so the last valid index is the size less one, and an empty list
  // refuses all of them.
  if (index >= playlist_entries.size()) throw SoapFault("Index out of range", 802);
  seek_to_entry(playlist_entries[index].id);
  return {};
}

SoapArguments read(const Config&, const SoapArguments& in, Lock&) {
  const PlaylistEntry* e = find_entry(id_argument(in, "Id"));
  if (!e) id_not_found();
  return {{"Uri", e->uri}, {"Metadata", e->metadata}};
}

// Answers in the order asked. Ids not in the list are left out without a fault, so a client whose
// list is slightly old still gets the rest.
SoapArguments read_list(const Config&, const SoapArguments& in, Lock&) {
  const std::string ids = soap_argument_value(in, "IdList");
  std::string list = "<TrackList>";
  size_t words = 0;
  for (size_t i = 0; i < ids.size();) {
    const size_t start = ids.find_first_not_of(" \t\r\n\f\v", i);
    if (start == std::string::npos) break;
    // The last word has no blank after it, and the minimum turns that "not found" into the end of
    // the text: in "3 17" the second word runs from 2 to 4.
    const size_t end = std::min(ids.find_first_of(" \t\r\n\f\v", start), ids.size());
    i = end;
    // Each word may name an entry again: without a bound one request could ask for
    // gigabytes of answer.
    if (++words > kPlaylistMaxReadListIds) throw SoapFault("Too many ids", 402);
    const PlaylistEntry* e = find_entry(read_playlist_u32(std::string_view(ids).substr(start, end - start)));
    if (!e) continue;
    // Metadata is itself XML carried as text, so it is escaped to keep its tags from mixing with
    // those of the TrackList.
    list += "<Entry><Id>" + std::to_string(e->id) + "</Id><Uri>" + xml_escape(e->uri) + "</Uri><Metadata>" +
            xml_escape(e->metadata) + "</Metadata></Entry>";
  }
  return {{"TrackList", list + "</TrackList>"}};
}

// Every check comes before the first change, so a refused Insert uses up no id and leaves the list
// and its token as they were.
SoapArguments insert(const Config&, const SoapArguments& in, Lock&) {
  const uint32_t after = id_argument(in, "AfterId");
  const int at = playlist_index_of(after);
  if (after != 0 && at < 0) id_not_found();
  // An id once given is never given again: after the last one the list takes no more.
  if (playlist_entries.size() >= kPlaylistMaxEntries || playlist_next_id == 0)
    throw SoapFault("Playlist full", 801);
  PlaylistEntry entry{playlist_next_id, soap_argument_value(in, "Uri"), soap_argument_value(in, "Metadata")};
  if (entry.uri.empty()) throw SoapFault("Missing Uri", 402);
  if (entry.uri.size() > kPlaylistMaxUriBytes) throw SoapFault("Uri too long", 402);
  check_control_point_uri(entry.uri, "Insert", "openhome", 402);
  if (entry.metadata.size() > kPlaylistMaxMetadataBytes) throw SoapFault("Metadata too long", 402);
  ++playlist_next_id;  // 0 after 4294967295: exhausted
  // AfterId 0 puts the entry in front. Otherwise it goes one past the named entry: in 4, 7, 9 with
  // AfterId 7, at is 1 and the new entry lands at position 2.
  playlist_entries.insert(playlist_entries.begin() + (after == 0 ? 0 : at + 1), entry);
  ++playlist_token;
  // The new entry may stand right after the current one and so take the place of the track the
  // engine already holds as next.
  queue_next_playlist_entry();
  changed();
  return {{"NewId", std::to_string(entry.id)}};
}

// Deleting the entry being played moves on to its successor or stops the engine; deleting any
// other only brings the engine's next track up to date.
SoapArguments delete_id(const Config&, const SoapArguments& in, Lock&) {
  const uint32_t id = id_argument(in, "Value");
  const int at = playlist_index_of(id);
  if (at < 0) id_not_found();
  const bool current_deleted = id == playlist_current_id && playlist_active;
  uint32_t successor = 0;
  if (current_deleted) {
    // Has to be asked before the erase, as the entry's place in the list is gone afterwards. An
    // entry that follows itself has no successor once it is deleted.
    successor = next_playlist_id(id);
    if (successor == id) successor = 0;
  }
  const bool was_queued = id == playlist_queued_id;
  playlist_entries.erase(playlist_entries.begin() + at);
  ++playlist_token;
  if (was_queued) playlist_queued_id = 0;
  if (id == playlist_skip_id) playlist_skip_id = 0;
  if (current_deleted) {
    // Playback goes on only if the engine was not stopped; deleting from a stopped playlist must
    // not start sound.
    if (successor != 0 && status_now().state != kStateStopped) {
      play_playlist_entry(successor);
    } else {
      playlist_active = false;
      // Set before the engine is stopped, as in Stop, so that no entry starts by itself.
      playlist_halted = true;
      playlist_current_id = 0;
      clear_engine_next();
      avtransport_engine().stop();
    }
  } else if (id == playlist_current_id) {
    // The playlist is not driving the engine, so only the remembered position goes and the engine
    // is left alone.
    playlist_current_id = 0;
  } else {
    // With playlist_queued_id already zeroed above, this call queues a new follower if there is
    // one but does not clear the engine when there is none; the check below does that.
    queue_next_playlist_entry();
    // The deleted entry was the engine's next track and nothing follows it now.
    if (was_queued && playlist_active && playlist_queued_id == 0) clear_engine_next();
  }
  changed();
  return {};
}

SoapArguments delete_all(const Config&, const SoapArguments&, Lock&) {
  // Remembered before the values are reset: the engine is stopped only if the playlist was using
  // it, so playback started through AVTransport goes on. playlist_next_id is left as it is, so
  // cleared ids do not return.
  const bool was_active = playlist_active;
  playlist_entries.clear();
  ++playlist_token;
  playlist_skip_id = playlist_queued_id = playlist_current_id = 0;
  playlist_active = false;
  playlist_halted = true;
  if (was_active) {
    clear_engine_next();
    avtransport_engine().stop();
  }
  changed();
  return {};
}

const std::map<std::string, Action>& action_table() {
  // Built on the first call and never changed after, which lets the HTTP workers look actions up
  // without a lock.
  static const std::map<std::string, Action> table = {
      {"Play", play},
      {"Pause", pause},
      {"Stop", stop},
      {"Next", next},
      {"Previous", previous},
      {"SetRepeat", [](const Config&, const SoapArguments& in, Lock&) { return set_switch(&playlist_repeat, in); }},
      {"Repeat", [](const Config&, const SoapArguments&, Lock&) { return SoapArguments{{"Value", flag(playlist_repeat)}}; }},
      {"SetShuffle", [](const Config&, const SoapArguments& in, Lock&) { return set_switch(&playlist_shuffle, in); }},
      {"Shuffle", [](const Config&, const SoapArguments&, Lock&) { return SoapArguments{{"Value", flag(playlist_shuffle)}}; }},
      {"SeekSecondAbsolute", seek_second_absolute},
      {"SeekSecondRelative", seek_second_relative},
      {"SeekId", seek_id},
      {"SeekIndex", seek_index},
      {"TransportState",
       [](const Config&, const SoapArguments&, Lock&) {
         return SoapArguments{{"Value", openhome_transport_state(status_now().state)}};
       }},
      {"Id", [](const Config&, const SoapArguments&, Lock&) { return SoapArguments{{"Value", std::to_string(playlist_current_id)}}; }},
      {"Read", read},
      {"ReadList", read_list},
      {"Insert", insert},
      {"DeleteId", delete_id},
      {"DeleteAll", delete_all},
      {"TracksMax", [](const Config&, const SoapArguments&, Lock&) { return SoapArguments{{"Value", std::to_string(kPlaylistMaxEntries)}}; }},
      {"IdArray",
       [](const Config&, const SoapArguments&, Lock&) {
         // Token and ids are read under one lock, so they describe the same list. A client hands
         // the token back to IdArrayChanged, which reports any difference.
         return SoapArguments{{"Token", std::to_string(playlist_token)}, {"Array", playlist_id_array()}};
       }},
      {"IdArrayChanged",
       [](const Config&, const SoapArguments& in, Lock&) {
         return SoapArguments{{"Value", flag(id_argument(in, "Token") != playlist_token)}};
       }},
      {"ProtocolInfo",
       [](const Config& config, const SoapArguments&, Lock&) {
         return SoapArguments{{"Value", sink_protocol_info(config)}};
       }},
  };
  return table;
}

bool refused_without_dac(const std::string& action) {
  return action == "Play" || action == "Next" || action == "Previous" || action == "SeekId" ||
         action == "SeekIndex";
}

}  // namespace

SoapArguments handle_playlist_action(const Config& config, const std::string& action,
                                     const SoapArguments& in) {
  if (refused_without_dac(action)) {
    // An empty text means playback is possible. Asked before playlist_mutex is taken, so this
    // engine request does not hold the list up.
    const std::string refusal = avtransport_engine().play_refusal();
    if (!refusal.empty()) throw SoapFault(refusal, 801);
  }
  const auto& table = action_table();
  const auto it = table.find(action);
  if (it == table.end()) throw SoapFault("Invalid Action", 401);
  // Handed to the action by reference so that it can let go early. On return or on a SoapFault the
  // lock is released only if it is still held.
  Lock lock(playlist_mutex);
  return it->second(config, in, lock);
}
