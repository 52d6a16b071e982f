// The read side of AVTransport: the polled queries and the LastChange variables, built
// afresh from a copy of the player state, the cached metadata and the engine status.
// HTTP workers and the change-event dispatcher, any number at once; nothing is changed.
#include <optional>
#include <string>

#include "engine/protocol.h"
#include "renderer/playback/avtransport.h"
#include "renderer/playback/didl.h"
#include "renderer/playback/player_state.h"

namespace {

// The count AVTransport reports for positions it does not count.
constexpr const char* kNotCounted = "2147483647";

// The status comes from whichever engine table is in use, so an engine installed with
// avtransport_set_engine answers here too. Callers fetch it once per answer and derive the state,
// position and duration from that one copy, which keeps those fields consistent with each other.
EngineStatus read_status() {
  EngineStatus status;
  avtransport_engine().status(&status);
  return status;
}

// The metadata's duration when it has one above 0, else the engine's.
double track_seconds(const std::optional<TrackMetadata>& meta, const EngineStatus& status) {
  // A duration of 0 in the metadata, as from "0:00:00", counts as unknown and falls through to the
  // engine's value.
  if (meta && meta->hasDuration && meta->durationSeconds > 0) return meta->durationSeconds;
  // Dividing by 1000.0 keeps the fraction for format_hms to round: 215500 ms becomes 215.5 s and
  // is shown as "0:03:36".
  return status.durationMs / 1000.0;
}

double position_seconds(const EngineStatus& status) { return status.positionMs / 1000.0; }

// The failure flag is independent of the transport state, so an answer can pair "STOPPED" with
// "ERROR_OCCURRED".
const char* transport_status_name(const EngineStatus& status) {
  return status.failed != 0 ? "ERROR_OCCURRED" : "OK";
}

}  // namespace

const char* transport_state_name(uint32_t state) {
  switch (state) {
    case kStateTransitioning: return "TRANSITIONING";
    case kStatePlaying: return "PLAYING";
    case kStatePaused: return "PAUSED_PLAYBACK";
    // kStateStopped has no case of its own; it lands here together with numbers the engine
    // constants do not name.
    default: return "STOPPED";
  }
}

// Needs the engine status alone, so the player state is neither copied nor searched. The speed is
// constant.
SoapArguments avtransport_get_transport_info() {
  const EngineStatus status = read_status();
  return {{"CurrentTransportState", transport_state_name(status.state)},
          {"CurrentTransportStatus", transport_status_name(status)},
          {"CurrentSpeed", "1"}};
}

SoapArguments avtransport_get_position_info() {
  PlayerStateHolder& holder = player_state_holder();
  // Everything below works from this copy. The metadata is looked up by the copied URI, so
  // TrackURI and TrackMetaData belong together even if an action changes the state meanwhile. The
  // engine status is a separate, later read and may already be newer than the copy.
  const PlayerState state = copy_player_state(holder);
  const auto meta = find_track_metadata(holder, state.AVTransportURI);
  const EngineStatus status = read_status();
  // One text serves both RelTime and AbsTime, so the two cannot differ by a rounding step.
  const std::string position = format_hms(position_seconds(status));
  return {{"Track", std::to_string(state.CurrentTrack)},
          {"TrackDuration", format_hms(track_seconds(meta, status))},
          {"TrackMetaData", didl_lite_xml(meta)},
          {"TrackURI", state.AVTransportURI},
          {"RelTime", position},
          {"AbsTime", position},
          {"RelCount", kNotCounted},
          {"AbsCount", kNotCounted}};
}

SoapArguments avtransport_get_media_info() {
  PlayerStateHolder& holder = player_state_holder();
  const PlayerState state = copy_player_state(holder);
  const auto meta = find_track_metadata(holder, state.AVTransportURI);
  std::string next_metadata;
  // Without a next track both NextURI and NextURIMetaData are empty. A next track with no cached
  // metadata still reports its URI, because didl_lite_xml turns a missing record into an empty
  // text.
  if (!state.NextAVTransportURI.empty()) {
    next_metadata = didl_lite_xml(find_track_metadata(holder, state.NextAVTransportURI));
  }
  const EngineStatus status = read_status();
  const double seconds = track_seconds(meta, status);
  // An unknown duration is written with two hour digits here, while format_hms, and so
  // TrackDuration, gives "0:00:00" for it.
  return {{"NrTracks", std::to_string(state.NumberOfTracks)},
          {"MediaDuration", seconds > 0 ? format_hms(seconds) : "00:00:00"},
          {"CurrentURI", state.AVTransportURI},
          {"CurrentURIMetaData", didl_lite_xml(meta)},
          {"NextURI", state.NextAVTransportURI},
          {"NextURIMetaData", next_metadata},
          {"PlayMedium", "NETWORK"},
          {"RecordMedium", "NOT_IMPLEMENTED"},
          {"WriteStatus", "NOT_IMPLEMENTED"}};
}

SoapArguments avtransport_get_device_capabilities() {
  return {{"PlayMedia", "NETWORK"},
          {"RecMedia", "NOT_IMPLEMENTED"},
          {"RecQualityModes", "NOT_IMPLEMENTED"}};
}

SoapArguments avtransport_get_transport_settings() {
  return {{"PlayMode", "NORMAL"}, {"RecQualityMode", "NOT_IMPLEMENTED"}};
}

SoapArguments avtransport_get_current_transport_actions() {
  // The list is constant and does not follow the transport state.
  return {{"Actions", "Play,Stop,Pause,Seek,Next,Previous"}};
}

// Uses the same helpers as the polled queries, so an evented value and a polled one have the same
// format. The URI and the duration each fill two variables, and so does the position.
EventedVariables avtransport_evented_state(const Config&) {
  PlayerStateHolder& holder = player_state_holder();
  const PlayerState state = copy_player_state(holder);
  const auto meta = find_track_metadata(holder, state.AVTransportURI);
  const EngineStatus status = read_status();
  const std::string duration = format_hms(track_seconds(meta, status));
  const std::string position = format_hms(position_seconds(status));
  return {{"TransportState", transport_state_name(status.state)},
          {"TransportStatus", transport_status_name(status)},
          {"AVTransportURI", state.AVTransportURI},
          {"CurrentTrackURI", state.AVTransportURI},
          {"CurrentTrackMetaData", didl_lite_xml(meta)},
          {"CurrentTrackDuration", duration},
          {"CurrentMediaDuration", duration},
          {"RelativeTimePosition", position},
          {"AbsoluteTimePosition", position},
          {"NumberOfTracks", std::to_string(state.NumberOfTracks)},
          {"CurrentTrack", std::to_string(state.CurrentTrack)}};
}
