// The renderer's side of the audio engine child process: start with three pipes, the
// ready wait, the frame and log readers, restart with back-off, replay of the remembered
// transport state, shutdown and the restart with new audio settings.
// Threads: the run routine, the service stop, the console handler, the setup API and the
// DAC watch call in; each engine has a detached frame reader and log reader, and each
// unexpected end a detached restart thread. Locks: lifecycle, request, state (in that order).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe.h"

struct Config;

// The renderer's copy of one engine track slot; empty when uri is empty.
struct EngineTrack {
  std::string uri;          // the address as the control point gave it
  std::string contentType;  // MIME type from the metadata; may be empty
  uint32_t durationMs = 0;  // 0 = unknown
  std::string engineUri;    // the local "file:///" address sent instead of uri; empty if none
};

// The result of the last engine start (ready or start-failed frame).
struct EngineStartReport {
  bool complete = false;      // the payload carried the whole 28-byte memory report
  uint32_t memoryMb[6] = {};  // total, free, usable, needed, stream buffer, output buffer
  bool reduced = false;       // the buffers were made smaller than set
  bool belowMinimum = false;  // even the minimum sizes leave too little free RAM
  bool running = false;       // true after ready; false after start-failed or a pipe end
  std::string message;        // the start-failure reason; empty after ready
};

// Change callback (the renderer passes playerevents::raise): 0x1 transport state changed,
// 0x2 the engine moved to the queued track. Called with no engine host lock held.
using EngineEventCallback = void (*)(uint32_t bits, void* context);

// Once, from the run routine: remembers the callback, the output device, the ini path and
// the --volume/--mute values, starts the engine and replays the state into it.
// True when the engine came up (reported ready within the ready wait).
bool engine_host_init(const Config& config, EngineEventCallback callback, void* context);

// Shuts the engine down (request 12, then a bounded wait for the process; an engine that
// does not end is killed). after_dac_closed, when given, runs once the DAC is closed, or
// at once when no engine runs. No restart follows until the next start.
void engine_host_stop(const std::function<void()>& after_dac_closed = {});

// Shuts the engine down, rereads the ini file and starts a new engine with it; the
// back-off starts over. True when the new engine came up.
bool engine_restart_with_settings();

// A copy of the last start's report.
EngineStartReport engine_start_report();

// The outputDevice the current engine was started with.
std::string current_output_device();

// Copies of both track slots, taken together under the state lock.
void engine_track_slots(EngineTrack* current, EngineTrack* next);

// One exchange: true only when the answer of this very engine process arrived; result and
// answer (each when given) then hold the answer's i32 result and the bytes after it.
bool engine_request(uint8_t opcode, std::string_view payload, int32_t* result = nullptr,
                    std::string* answer = nullptr);
// engine_request with an empty payload; the answer's result, or fallback without one.
int32_t engine_simple_request(uint8_t opcode, int32_t fallback);
// Payload of requests 1 and 2: engineUri (or uri when empty), contentType, durationMs.
std::string engine_track_payload(const EngineTrack& track);

// Moves at every answered request but 10 and 11 and every engine event, end and restart:
// what a cache of the engine's answers taken at another value no longer holds.
uint32_t engine_state_generation();
void engine_state_changed();
// Waits at most timeout_ms for the generation to move from seen; true when it did.
bool engine_wait_state_change(uint32_t seen, uint32_t timeout_ms);

// ---- test seam ----

// The program, the clock and an observer of the engine host; the defaults are the
// product's. The waits (30 s ready, 5 s answer, the back-off, the shutdown bound) follow
// the suite's one test setting, platform::test_wait_scale().
struct EngineHostOptions {
  std::string program;                            // empty: this executable
  std::vector<std::string> args{"--engine"};      // arguments after the program
  uint64_t (*clockMs)() = nullptr;                // monotonic ms; null: the platform clock
  void (*onRestartDelay)(uint32_t ms) = nullptr;  // sees each back-off delay (table value)
};
// Takes effect for the next start, request and wait.
void engine_host_set_options(const EngineHostOptions& options);
// Forgets the callback, the remembered volume, mute, tracks and output device, the back-off
// step and the start report, as at program start. Only after a stop (readers of the
// stopped engine may still be finishing; they change nothing).
void engine_host_reset();
// The process id of the current engine; -1 when there is none.
int engine_process_id();

// ---- shared with the request side (engine_client.cpp) ----
namespace engine_host_internal {

// Taken for a whole request exchange, before the state lock.
void lock_requests();
void unlock_requests();

// A request in flight: the engine process it went to and its place in that engine's
// order of answers.
struct RequestTicket {
  platform::PipeHandle pipe = platform::kInvalidPipe;
  uint32_t generation = 0;
  uint32_t sequence = 0;
};
// Under the state lock: false when the engine is not running; otherwise the request pipe,
// the generation and the sequence number of the request about to be written.
bool begin_request(RequestTicket* ticket);

enum AnswerWait { kAnswered, kEngineGone, kNoAnswer };
// Waits at most the answer wait for the answer of that request. Answers the engine gives
// to earlier requests that were given up are passed over.
AnswerWait wait_answer(const RequestTicket& ticket, int32_t* result, std::string* payload);

void set_current_track(const EngineTrack& track);  // also empties the next slot
void set_next_track(const EngineTrack& track);
void advance_tracks();  // next becomes current, next emptied
void remember_volume(int volume);
void remember_mute(bool mute);

// What the status shows while no engine answers.
struct HostView {
  bool running = false;
  bool engineFailed = false;
  int volume = 100;
  bool mute = false;
  bool nextQueued = false;
  std::string currentUri;
};
HostView host_view();

uint64_t now_ms();
uint32_t answer_wait_ms();

}  // namespace engine_host_internal
