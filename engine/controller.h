// The engine controller: the current and the queued track, the transport state the
// renderer sees, and the one stream in flight. Its thread opens tracks, follows the
// stream through its phases, notices track starts and ends on the output and raises the
// change events. The request handlers (main thread) change the same state under the same
// lock. Lock order: the controller lock first, then the output ring's lock, Buffer1's
// lock or the decoder lock, each taken alone under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/decode/decoders.h"
#include "engine/decode/mp4_index.h"
#include "engine/engine_config.h"

inline constexpr size_t kSlotTextBytes = 2048;  // address, open address: 2047 characters
inline constexpr size_t kContentTypeBytes = 128;
inline constexpr size_t kFormatNameBytes = 16;

// One of the two tracks; plain, copied whole when the queued track becomes current.
struct TrackSlot {
  bool present = false;
  char address[kSlotTextBytes] = {};      // as the renderer gave it; answered by request 11
  char openAddress[kSlotTextBytes] = {};  // what is opened; replaced by followed redirects
  char contentType[kContentTypeBytes] = {};
  char formatName[kFormatNameBytes] = {};
  uint32_t durationHint = 0;  // ms, 0 = unknown
  char decoderLetter = 0;
  uint64_t totalLength = 0;   // bytes of the whole resource, 0 = unknown
  bool formatFixed = false;
  bool flacFactsSaved = false, pcmFactsSaved = false, dsdFactsSaved = false,
       mp4FactsSaved = false, mp3FactsSaved = false;
  // What the decoder learnt from the file's header, so that a seek can reopen the stream
  // in the middle of the file.
  FlacTrackFacts flacFacts;
  PcmTrackFacts pcmFacts;
  DsdTrackFacts dsdFacts;
  Mp4TrackFacts mp4Facts;  // with the id of the kept sample table a seek resumes from
  Mp3TrackFacts mp3Facts;
};

enum StreamPhase : uint32_t {
  kPhaseNone = 0,
  kPhaseOpened = 1,    // waiting for the response headers
  kPhaseHeaders = 2,   // headers handled, waiting for the first bytes
  kPhaseDecoding = 3,
};

enum Transport : int32_t {
  kStopped = 0,
  kTransitioning = 1,
  kPlaying = 2,
  kPaused = 3,
};

// The controller's copies of the output values, taken under the output ring's lock.
struct OutputCopy {
  uint64_t snapFrames = 0;
  uint32_t snapTick = 0;
  uint32_t curRate = 0;
  uint32_t curBits = 0;
  int32_t curDop = 0;
  uint32_t trackStartedTick = 0;
};

struct ControllerState {
  int32_t transport = kStopped;
  bool trackFailed = false;
  uint32_t pendingEvents = 0;
  uint32_t streamSlot = 0;  // 0 none, 1 current, 2 next
  uint32_t streamPhase = kPhaseNone;
  uint32_t phaseTick = 0;
  bool inputEnded = false;
  bool inputBroken = false;  // ... and it ended with an error (reset, cut short)
  bool decodeStarted = false;
  bool openCurrent = false, openNext = false;
  uint32_t generation = 0;
  uint32_t redirects = 0;
  bool currentStarted = false, currentDecoded = false;
  bool playingWhenHeard = false;  // the current track began: playing once the device plays it
  bool nextOpened = false, nextDecoded = false;
  // The slot's stream broke off: once what came of it has played, the track fails.
  bool currentBroken = false, nextBroken = false;
  uint32_t positionBase = 0;
  uint32_t pausedPosition = 0;
  uint32_t volume = 100;
  bool mute = false;
  bool seekReopen = false;
  uint64_t seekStart = 0, seekEnd = 0;
  uint64_t startOffset = 0;
  uint32_t downloadRate = 0, rateTick = 0;
  uint32_t trackByteRate = 0;
  uint32_t prefillTick = 0;
  uint32_t autoPauseTick = 0;
  OutputCopy out;
  bool running = false;
  EngineEventCallback callback = nullptr;
  void* context = nullptr;
  TrackSlot current, next;
};

extern std::mutex g_ctl_lock;  // the controller lock: guards g_ctl
extern ControllerState g_ctl;

// Zeroes the state (volume 100, stopped) and stores the event callback. Before the
// controller thread runs.
void controller_reset_state(EngineEventCallback callback, void* context);
// Marks the controller running and starts its thread. 0, or -1 when the thread cannot
// be started (running is cleared again).
int controller_start();
// Clears running, wakes the thread and waits at most timeout_ms for it. True when it
// ended (or never ran).
bool controller_stop(uint32_t timeout_ms);
// Sets the controller's wake event; any thread.
void controller_wake();
// Hands the pending event bits to the callback, outside the lock. Lock NOT held.
void flush_events();

// ---- with the controller lock held ----

// Stops everything of the stream in flight; the slots stay.
void close_pipeline();
void fail_current(const char* reason);
void drop_next(const char* reason);
void fail_stream(const char* reason);
// The pre-opened queued track becomes the current one (event 2).
void promote_next();
// Track-start check, promoting the queued track when it began to play (event 2).
void check_track_started();
// Sets the transport and raises event 1, only when it really changes.
void set_transport(int32_t transport);
uint32_t position_ms(uint32_t now);
// From the saved facts, else the renderer's duration hint; 0 = unknown. Pure.
uint32_t track_duration_ms(const TrackSlot& slot);
// track_duration_ms, or while that is 0 and the slot's stream is being decoded (not a seek
// reopen), what the running decoder read from the stream's header. Decoder lock taken.
uint32_t known_duration_ms(const TrackSlot& slot);
// Copies the running decoder's facts into the slot (not for a seek reopen, whose decoder
// saw no file header). Takes the decoder lock.
void save_decoder_facts(TrackSlot* slot);
// Recomputes the output gain from volume and mute.
void apply_volume();
// Copies the output values into g_ctl.out; the output ring's lock held as well.
void copy_output_values();
// Output ring lock held as well: sets the sink state; wakes the render thread when the
// sink leaves the closed state.
void set_output_state(int32_t new_state, const char* reason);
// Fills a slot as requests 1 and 2 do (texts cut to their sizes).
void slot_assign(TrackSlot* slot, const char* address, const char* content_type,
                 uint32_t duration_ms);
// The next slot is emptied.
void slot_clear(TrackSlot* slot);

// ---- pure helpers ----

// Gain in 1/65536 steps: 0 muted or volume 0; 65536 at 100; half a decibel per step.
int32_t volume_gain(uint32_t volume, bool mute);

struct DownloadStats {
  bool valid = false;
  bool rateKnown = false;
  uint32_t downloadRate = 0;  // B/s
  uint32_t trackRate = 0;     // B/s
  bool sizeKnown = false;
  uint64_t bytesToCome = 0;
};
DownloadStats download_stats(uint32_t now);
// Prefill target in tenths of a second: enough that the rest of the download keeps up,
// capped by the adaptive buffering limit (limit_sec), never below minimum.
uint32_t buffer_target_tenths_for(const DownloadStats& stats, uint32_t minimum,
                                  uint32_t limit_sec);
uint32_t buffer_target_tenths(const DownloadStats& stats, uint32_t minimum);
