// The UPnP AVTransport:1 service: control actions turned into audio-engine requests with
// the player state kept in step, the read-only queries control points poll, and the
// evented variables that GENA puts into LastChange. Actions run on the HTTP workers (the
// SOAP layer holds the change-event dispatcher meanwhile); the evented state is read on
// the dispatcher thread. Nothing here keeps state besides the player state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/xml.h"

struct Config;
struct EngineStatus;
struct TrackMetadata;

// Engine transport states as the engine status reports them.
inline constexpr uint32_t kStateStopped = 0;
inline constexpr uint32_t kStateTransitioning = 1;
inline constexpr uint32_t kStatePlaying = 2;
inline constexpr uint32_t kStatePaused = 3;

// "STOPPED", "TRANSITIONING", "PLAYING", "PAUSED_PLAYBACK"; unknown values are "STOPPED".
const char* transport_state_name(uint32_t state);

// The LastChange variables of the transport, built afresh from the player state, the
// cached metadata and the engine status: TransportState, AVTransportURI, CurrentTrackURI,
// CurrentTrackMetaData, CurrentTrackDuration, CurrentMediaDuration, RelativeTimePosition,
// AbsoluteTimePosition, NumberOfTracks, CurrentTrack, and TransportStatus (what
// GetTransportInfo answers; only the standard event form carries it). The settings are
// not read.
EventedVariables avtransport_evented_state(const Config& config);

// Dispatcher of the SOAP layer: out-arguments of the named action, or SoapFault (401 for
// a name not in the table; compared exactly).
SoapArguments handle_avtransport_action(const Config& config, const std::string& action,
                                        const std::string& body);

// The read-only actions; in-arguments are not read.
SoapArguments avtransport_get_transport_info();
SoapArguments avtransport_get_position_info();
SoapArguments avtransport_get_media_info();
SoapArguments avtransport_get_device_capabilities();
SoapArguments avtransport_get_transport_settings();
SoapArguments avtransport_get_current_transport_actions();

// After Play and Seek: returns once the engine leaves TRANSITIONING, polling every 20 ms,
// or after bufferMaxWaitSec + 2 s (times the test wait scale) with a WARN line.
void wait_for_audio_start(const Config& config, const std::string& name);

// Brings AVTransportURI in line with the track the engine plays (after a track change).
void note_now_playing();

// The metadata's duration for the engine in ms; 0 (unknown) without one or when it does
// not fit.
uint32_t track_duration_ms(const TrackMetadata& meta);

// A "file:" address names a file of this PC, so it is taken only from a control point on
// this PC, and only when it names a regular file (a FIFO would hold the engine's reader
// until a writer came). Anything else is refused with a WARN line (category) naming the
// action and the caller, and SoapFault code with the reason. Other addresses pass.
void check_control_point_uri(const std::string& uri, const char* action, const char* category,
                             int32_t code);

// The text before the first "?", or all of it.
std::string strip_query(std::string_view uri);

// The seek target of a Unit/Target pair in milliseconds; SoapFault 710 for a unit other
// than TRACK_NR, REL_TIME and ABS_TIME, 711 for a target that cannot be read or does not
// fit the engine's 30-bit position field.
uint32_t seek_target_ms(const std::string& unit, const std::string& target);

// ---- test seam ----

// What the service calls outside itself. The defaults are the engine client's requests,
// the DAC check and the OpenHome playlist hand-over; tests put in a scripted engine.
struct AvTransportEngine {
  void (*play_now)(const std::string& uri, const std::string& mime, uint32_t duration_ms);
  void (*set_next)(const std::string& uri, const std::string& mime, uint32_t duration_ms);
  int32_t (*play)();
  int32_t (*pause)();
  int32_t (*stop)();
  int32_t (*seek)(uint32_t position);
  int32_t (*advance_to_next)();
  int32_t (*skip_to_next)();
  void (*status)(EngineStatus* out);
  void (*current_uri)(char* buffer, size_t capacity);
  std::string (*play_refusal)();  // empty when playback can be served
  void (*release_playlist)();     // OpenHome gives up control (SetAVTransportURI)
  void (*halt_playlist)();        // OpenHome starts no next entry (Stop)
  uint64_t (*clock_ms)();         // monotonic; the audio-start wait
  void (*sleep_ms)(uint32_t ms);
  // The engine's state generation and a wait for it to move (true when it did); without
  // them the audio-start wait polls with sleep_ms.
  uint32_t (*state_generation)() = nullptr;
  bool (*wait_state_change)(uint32_t seen, uint32_t timeout_ms) = nullptr;
};
AvTransportEngine avtransport_default_engine();
// The table in use.
const AvTransportEngine& avtransport_engine();
// Replaces the table for every later call (not while actions run).
void avtransport_set_engine(const AvTransportEngine& engine);
