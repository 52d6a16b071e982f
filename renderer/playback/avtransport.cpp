// AVTransport control actions: a track address with its metadata, the gapless queue and
// the transport commands, each turned into engine requests with the player state kept in
// step and change bits raised for the subscribers. HTTP worker threads, several at once.
#include "renderer/playback/avtransport.h"

#include <cmath>
#include <map>

#include "common/log.h"
#include "common/soap_fault.h"
#include "common/text.h"
#include "engine/protocol.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "common/config/config.h"
#include "renderer/playback/didl.h"
#include "renderer/host/dac_watch.h"
#include "renderer/host/engine_client.h"
#include "renderer/playback/player_events.h"
#include "renderer/playback/player_state.h"
#include "renderer/playback/playlist.h"
#include "renderer/upnp/soap.h"

namespace {

constexpr const char* kCategory = "av-transport";
// Used only when the engine table lacks the two functions for waiting on a state change;
// wait_for_audio_start then sleeps this long between status reads.
constexpr uint32_t kAudioStartPollMs = 20;
// An engine event ends the wait; this only bounds a wait whose event went missing.
constexpr uint32_t kAudioStartEventWaitMs = 100;
// Below this a wait counts as normal and stays out of the log.
constexpr uint64_t kSlowAudioStartMs = 100;
constexpr size_t kCurrentUriCapacity = 2048;
constexpr int32_t kResourceNotFound = 716;

// Read without a lock by the action handlers, so a replacement has to be in place before requests
// arrive.
AvTransportEngine engine_table = avtransport_default_engine();  // replaced by tests only

void log_info(const std::string& text) { log_line(LOG_INFO, kCategory, text); }

bool playing_or_paused(uint32_t state) {
  return state == kStatePlaying || state == kStatePaused;
}

// Asks the engine afresh on every call, so two calls within one action may see different states.
uint32_t engine_state() {
  EngineStatus status;
  engine_table.status(&status);
  return status.state;
}

// The fallback applies only to an absent argument. One sent empty comes back empty, so an empty
// Unit does not turn into REL_TIME.
std::string argument(const SoapArguments& args, const char* name,
                     const std::string& missing = {}) {
  const auto it = args.find(name);
  return it == args.end() ? missing : it->second;
}

[[noreturn]] void transition_not_available() {
  throw SoapFault("Transition not available", 701);
}

void log_set_uri(const std::string& uri, const TrackMetadata& meta) {
  if (!logging_on()) return;
  log_info("SetAVTransportURI: " + uri + " (title=" + meta.title + ", type=" + meta.mimeType +
           ")");
}

}  // namespace

// Addresses other than file: ones return at once. The others are refused with the caller's fault
// code if they come from another PC or name something that exists but is no regular file, such as
// a directory. Both URI actions call this before they store metadata or reach the engine, so a
// refusal leaves the loaded and queued tracks untouched.
void check_control_point_uri(const std::string& uri, const char* action, const char* category,
                             int32_t code) {
  if (!is_file_url(uri)) return;
  std::string reason;
  if (!soap_caller_on_this_pc()) {
    reason = "file: addresses are taken only from control points on this PC";
  } else if (const std::optional<std::string> path = file_url_to_path(uri)) {
    platform::FileFacts facts;
    // A missing file is left to the engine, which reports it as it opens the track.
    if (platform::file_facts(*path, &facts) && !facts.regular) reason = "not a regular file";
  }
  if (reason.empty()) return;
  if (logging_on()) {
    log_line(LOG_WARN, category,
             std::string(action) + ": refused " + uri + " from " + soap_caller_address() + " - " + reason);
  }
  throw SoapFault(reason, code);
}

namespace {

// Tries the cheapest way first: rewind the loaded track, then jump to the queued one, and only
// then a full load. Each shortcut needs a playing or paused engine, and falls through to the next
// way when the engine declines it.
SoapArguments set_avtransport_uri(const Config& config, const SoapArguments& args) {
  const std::string uri = argument(args, "CurrentURI");
  if (uri.empty()) throw SoapFault("Missing CurrentURI", 402);
  check_control_point_uri(uri, "SetAVTransportURI", kCategory, kResourceNotFound);
  const std::string refusal = engine_table.play_refusal();
  if (!refusal.empty()) throw SoapFault(refusal, 701);
  // Comes after the address check and the refusal check, so a rejected request does not take the
  // playlist away.
  if (config.openHome) engine_table.release_playlist();

  const TrackMetadata meta = parse_didl(argument(args, "CurrentURIMetaData"), uri);
  PlayerStateHolder& holder = player_state_holder();

  // The loaded track sent again: back to its start inside the buffered data.
  const std::string current = copy_player_state(holder).AVTransportURI;
  if (!current.empty()) {
    // Two addresses mean the same track if they are equal, or if they differ only in the query and
    // carry the same non-empty title. With "a.flac?s=1" loaded as "Song", "a.flac?s=2" titled
    // "Song" matches; without a title it does not. A loaded track with no cached metadata compares
    // as an empty title and so never matches this way.
    bool same = current == uri;
    if (!same && strip_query(current) == strip_query(uri) && !meta.title.empty()) {
      const auto cached = find_track_metadata(holder, current);
      same = meta.title == (cached ? cached->title : std::string());
    }
    // The order of the conditions matters: the seek acts on the engine, so it is sent only once
    // the track and the state fit. Any answer but 0 leads on to the other ways.
    if (same && playing_or_paused(engine_state()) && engine_table.seek(kSeekBufferOnly) == 0) {
      store_track_metadata(holder, uri, meta);
      // The new address may differ from the stored one in its query, so the state takes over the
      // one just sent.
      update_player_state(holder, [&](PlayerState& s) { replace_current_uri(s, uri); });
      log_set_uri(uri, meta);
      playerevents::raise(playerevents::kUrisChanged);
      return {};
    }
  }

  // The queued track sent as current: the engine jumps to it inside its output buffer.
  const std::string next = copy_player_state(holder).NextAVTransportURI;
  // skip_to_next reports success with a non-zero value, the reverse of seek, play and pause, where
  // 0 is success.
  if (next == uri && playing_or_paused(engine_state()) && engine_table.skip_to_next() != 0) {
    store_track_metadata(holder, uri, meta);
    if (logging_on()) {
      log_info("SetAVTransportURI: " + uri + " (title=" + meta.title +
               ") - the queued track, already loaded: no second read");
    }
    playerevents::raise(playerevents::kUrisChanged);
    return {};
  }

  // Full load. Metadata is stored before the state names the address, and the change bit is raised
  // last, so a subscriber that reads the state in response finds the new track with its title.
  store_track_metadata(holder, uri, meta);
  log_set_uri(uri, meta);
  update_player_state(holder, [&](PlayerState& s) { start_single_track(s, uri); });
  engine_table.play_now(uri, meta.mimeType, track_duration_ms(meta));
  playerevents::raise(playerevents::kUrisChanged);
  return {};
}

// An absent NextURI counts as an empty one, and both clear the queue. In either case the player
// state changes first, then the engine, and the change bit follows once both have been told.
SoapArguments set_next_avtransport_uri(const Config&, const SoapArguments& args) {
  const std::string uri = argument(args, "NextURI");
  PlayerStateHolder& holder = player_state_holder();
  if (uri.empty()) {
    if (logging_on()) log_info("SetNextAVTransportURI: cleared");
    update_player_state(holder, [](PlayerState& s) { clear_next_track(s); });
    engine_table.set_next("", "", 0);
  } else {
    check_control_point_uri(uri, "SetNextAVTransportURI", kCategory, kResourceNotFound);
    const TrackMetadata meta = parse_didl(argument(args, "NextURIMetaData"), uri);
    store_track_metadata(holder, uri, meta);
    if (logging_on()) {
      log_info("SetNextAVTransportURI (gapless queue): " + uri + " (title=" + meta.title +
               ", type=" + meta.mimeType + ")");
    }
    update_player_state(holder, [&](PlayerState& s) { set_next_track(s, uri); });
    engine_table.set_next(uri, meta.mimeType, track_duration_ms(meta));
  }
  playerevents::raise(playerevents::kUrisChanged);
  return {};
}

// The refusal is asked for first so that the control point gets its text; a failed play yields
// only the general 701 fault. The answer is then held back until the engine has left its
// transitioning state or the time limit has passed.
SoapArguments action_play(const Config& config, const SoapArguments&) {
  const std::string refusal = engine_table.play_refusal();
  if (!refusal.empty()) throw SoapFault(refusal, 701);
  if (engine_table.play() != 0) transition_not_available();
  wait_for_audio_start(config, "Play");
  return {};
}

SoapArguments action_pause(const Config&, const SoapArguments&) {
  if (engine_table.pause() != 0) transition_not_available();
  return {};
}

// The playlist is halted before the engine stops. The engine's own answer is not looked at, so
// stopping an engine that is already stopped does not become a fault.
SoapArguments action_stop(const Config& config, const SoapArguments&) {
  if (config.openHome) engine_table.halt_playlist();
  engine_table.stop();
  return {};
}

SoapArguments action_seek(const Config& config, const SoapArguments& args) {
  const std::string unit = argument(args, "Unit", "REL_TIME");
  const std::string target = argument(args, "Target");
  // Throws on a bad unit or target, so the engine sees only positions that passed the checks.
  const uint32_t position = seek_target_ms(unit, target);
  if (logging_on()) log_info("Seek " + unit + " " + target);
  const int32_t answer = engine_table.seek(position);
  // Engine answers map to UPnP faults: -3 to 711, -2 to 701, and any other non-zero value to 710.
  if (answer == -3) throw SoapFault("Illegal seek target", 711);
  if (answer == -2) transition_not_available();
  if (answer != 0) throw SoapFault("Seek mode not supported", 710);
  wait_for_audio_start(config, "Seek");
  return {};
}

// Prefers the jump inside the output buffer, which needs no second read, and falls back to
// advance_to_next. Both return 0 for failure, so the 701 fault arises only when neither way
// worked.
SoapArguments action_next(const Config&, const SoapArguments&) {
  if (engine_table.skip_to_next() != 0) {
    if (logging_on()) log_info("Next: the queued track, already loaded - no second read");
    return {};
  }
  if (engine_table.advance_to_next() == 0) transition_not_available();
  // Brings the player state to the new track before the change bit sends subscribers to read it.
  note_now_playing();
  playerevents::raise(playerevents::kControlChanged);
  return {};
}

// Keeps no track history: a playing or paused track starts again from its beginning, and a stopped
// engine is left alone with a successful answer.
SoapArguments action_previous(const Config&, const SoapArguments&) {
  if (engine_state() != kStateStopped) {
    engine_table.stop();
    engine_table.play();
  }
  return {};
}

using ActionHandler = SoapArguments (*)(const Config&, const SoapArguments&);

// Built once, on the first call, which C++ makes safe between threads; afterwards it is only read,
// so the HTTP workers share it without a lock. The lambdas adapt getters that take no arguments to
// the common handler signature.
const std::map<std::string, ActionHandler>& action_table() {
  static const std::map<std::string, ActionHandler> table = {
      {"SetAVTransportURI", set_avtransport_uri},
      {"SetNextAVTransportURI", set_next_avtransport_uri},
      {"Play", action_play},
      {"Pause", action_pause},
      {"Stop", action_stop},
      {"Seek", action_seek},
      {"Next", action_next},
      {"Previous", action_previous},
      {"GetTransportInfo",
       [](const Config&, const SoapArguments&) { return avtransport_get_transport_info(); }},
      {"GetPositionInfo",
       [](const Config&, const SoapArguments&) { return avtransport_get_position_info(); }},
      {"GetMediaInfo",
       [](const Config&, const SoapArguments&) { return avtransport_get_media_info(); }},
      {"GetDeviceCapabilities",
       [](const Config&, const SoapArguments&) { return avtransport_get_device_capabilities(); }},
      {"GetTransportSettings",
       [](const Config&, const SoapArguments&) { return avtransport_get_transport_settings(); }},
      {"GetCurrentTransportActions",
       [](const Config&, const SoapArguments&) {
         return avtransport_get_current_transport_actions();
       }},
  };
  return table;
}

// The decimal value of ".ddd" (digits after the point; none reads 0). Digits past the
// seventeenth cannot change a millisecond.
double decimal_fraction(std::string_view text) {
  // Index 0 is the point, so reading starts at 1 and ends at the first non-digit. ".25" gives 25 /
  // 100 = 0.25 and a lone "." gives 0 / 1. Seventeen digits also fit in 64 bits, so the sum cannot
  // overflow.
  uint64_t digits = 0;
  double scale = 1;
  for (size_t i = 1; i < text.size() && i <= 17 && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = digits * 10 + static_cast<uint64_t>(text[i] - '0');
    scale *= 10;
  }
  return static_cast<double>(digits) / scale;
}

// ".n/d" as two unsigned numbers around a "/".
bool read_ratio(std::string_view text, uint64_t* n, uint64_t* d) {
  // Skips the leading point without checking it; the caller has done that. A zero denominator is
  // accepted here, so the caller must rule it out before dividing.
  size_t p = 1;
  if (!read_digits(text, &p, n) || p >= text.size() || text[p] != '/') return false;
  ++p;
  return read_digits(text, &p, d);
}

// Target of TRACK_NR, read the way atoi reads it.
bool is_track_one(std::string_view text) {
  size_t pos = 0;
  int64_t value = 0;
  return read_decimal(text, &pos, &value) && value == 1;
}

}  // namespace

uint32_t track_duration_ms(const TrackMetadata& meta) {
  if (!meta.hasDuration || !(meta.durationSeconds > 0)) return 0;
  const double ms = std::trunc(meta.durationSeconds * 1000.0);
  if (!(ms < 4294967296.0)) return 0;
  return static_cast<uint32_t>(ms);
}

// wait_for_audio_start checks the last two entries and polls if either is empty. The others are
// called here without a check, so a replacement table has to fill them.
AvTransportEngine avtransport_default_engine() {
  AvTransportEngine e;
  e.play_now = engine_play_now;
  e.set_next = engine_set_next;
  e.play = engine_play;
  e.pause = engine_pause;
  e.stop = engine_stop;
  e.seek = engine_seek;
  e.advance_to_next = engine_advance_to_next;
  e.skip_to_next = engine_skip_to_next;
  e.status = engine_status;
  e.current_uri = engine_current_uri;
  e.play_refusal = play_refusal_text;
  e.release_playlist = release_playlist;
  e.halt_playlist = halt_playlist;
  e.clock_ms = platform::monotonic_ms;
  e.sleep_ms = platform::sleep_ms;
  e.state_generation = engine_state_generation;
  e.wait_state_change = engine_wait_state_change;
  return e;
}

void avtransport_set_engine(const AvTransportEngine& engine) { engine_table = engine; }

// Refers to the live table, so a reference kept by the caller shows later replacements too.
const AvTransportEngine& avtransport_engine() { return engine_table; }

// Without a "?" find returns npos, and substr then yields the whole address.
std::string strip_query(std::string_view uri) { return std::string(uri.substr(0, uri.find('?'))); }

// Turns a target into milliseconds or throws: 710 for an unknown unit, 711 for a bad value.
// "0:03:25.5" becomes 3 * 60 + 25 + 0.5 = 205.5 s, so 205500.
uint32_t seek_target_ms(const std::string& unit, const std::string& target) {
  const auto illegal = [] { return SoapFault("Illegal seek target", 711); };
  if (unit == "TRACK_NR") {
    // A single track is loaded at a time, so track 1 is the sole valid number and means its start.
    if (!is_track_one(target)) throw illegal();
    return 0;
  }
  if (unit != "REL_TIME" && unit != "ABS_TIME") throw SoapFault("Seek mode not supported", 710);
  uint64_t hms[3] = {};
  size_t pos = 0;
  // All three fields are required: "3:25" fails because no second colon follows.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= target.size() || target[pos] != ':') throw illegal();
      ++pos;
    }
    if (!read_digits(target, &pos, &hms[i])) throw illegal();
  }
  // Hours have no limit of their own; the check against the position mask below bounds them.
  if (hms[1] > 59 || hms[2] > 59) throw illegal();
  double fraction = 0;
  if (pos < target.size() && target[pos] == '.') {
    const std::string_view rest = std::string_view(target).substr(pos);
    uint64_t n = 0, d = 0;
    // The ratio form is tried first: "0:00:10.1/4" is 10.25 s. Requiring n < d also excludes a
    // zero denominator, as no unsigned number is below 0. A ratio that fails is read as a decimal,
    // so ".3/2" counts as 0.3.
    fraction = read_ratio(rest, &n, &d) && n < d ? static_cast<double>(n) / static_cast<double>(d)
                                                 : decimal_fraction(rest);
  }
  const double ms =
      std::trunc(((static_cast<double>(hms[0]) * 60 + static_cast<double>(hms[1])) * 60 +
                  static_cast<double>(hms[2]) + fraction) * 1000 + 0.5);
  // Bits 30 and 31 of the engine's position word are control bits: a target must not
  // reach them.
  if (!(ms <= static_cast<double>(kSeekPositionMask))) throw illegal();
  // The 0.5 added before truncation rounds to the nearest millisecond, so 1.2346 s gives 1235. The
  // mask check has already made sure that the value fits.
  return static_cast<uint32_t>(ms);
}

SoapArguments handle_avtransport_action(const Config& config, const std::string& action,
                                        const std::string& body) {
  const SoapArguments args = soap_arguments(body);
  // Answered with success but without any effect, whatever mode was asked for.
  if (action == "SetPlayMode") return {};
  const auto& table = action_table();
  const auto it = table.find(action);
  if (it == table.end()) throw SoapFault("Invalid Action", 401);
  return it->second(config, args);
}

// Holds back the answer of Play or Seek while the engine is transitioning. Running out of time is
// not a fault: it logs a warning and returns, and the action still succeeds.
void wait_for_audio_start(const Config& config, const std::string& name) {
  const uint64_t start = engine_table.clock_ms();
  // Widened to 64 bits before the arithmetic. A bufferMaxWaitSec of 10 gives 12 s, or 12000 ms at
  // a wait scale of 1.
  const uint64_t limit_sec = static_cast<uint64_t>(config.bufferMaxWaitSec) + 2;
  const auto limit_ms =
      static_cast<uint64_t>(static_cast<double>(limit_sec * 1000) * platform::test_wait_scale());
  // Both functions are needed: one supplies the generation last seen, the other waits for it to
  // change.
  const bool by_event = engine_table.state_generation && engine_table.wait_state_change;
  uint32_t seen = by_event ? engine_table.state_generation() : 0;
  EngineStatus status;
  engine_table.status(&status);
  // Any other state ends the wait, stopped included, so returning from here does not prove that
  // audio is playing.
  while (status.state == kStateTransitioning) {
    if (engine_table.clock_ms() - start >= limit_ms) {
      if (logging_on()) {
        log_line(LOG_WARN, kCategory,
                 name + " answered before the audio started (still buffering after " +
                     std::to_string(limit_sec) + " s)");
      }
      return;
    }
    if (by_event) {
      // the generation is read before the status: an event between the two ends the wait
      engine_table.wait_state_change(seen, kAudioStartEventWaitMs);
      seen = engine_table.state_generation();
    } else {
      engine_table.sleep_ms(kAudioStartPollMs);
    }
    engine_table.status(&status);
  }
  const uint64_t elapsed = engine_table.clock_ms() - start;
  if (elapsed >= kSlowAudioStartMs && logging_on()) {
    log_info(name + " answered once the audio started (" + std::to_string(elapsed) + " ms)");
  }
}

// Takes the address from the engine, which knows what it is playing. The buffer starts zeroed, so
// if nothing is written it reads as empty and the player state stays as it was.
void note_now_playing() {
  char buffer[kCurrentUriCapacity] = {};
  engine_table.current_uri(buffer, sizeof buffer);
  const std::string uri = buffer;
  if (uri.empty()) return;
  // Set inside the state update but used after it, which keeps the logging out of the update
  // callback.
  bool changed = false;
  update_player_state(player_state_holder(),
                      [&](PlayerState& s) { advance_to_track(s, uri, &changed); });
  if (changed && logging_on()) log_info("now playing " + uri);
}
