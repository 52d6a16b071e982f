// The device cycle shared by the output back ends (WASAPI exclusive, WDM-KS): the options
// the engine start hands a back end, the bit-depth policy, format negotiation, the checks
// for a format change before and during a run, scheduler registration of the render
// thread and the end-of-session report. Render threads and back-end starts call these.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/audio_devices.h"

namespace platform {
struct RtThread;
}

struct ProbeBackend;
struct ProbeTable;
struct SinkState;

// What the engine start (engine_local_init) hands to wasapi_start or the WDM-KS start.
struct OutputOptions {
  std::string device = "default";  // without the "wdmks:" prefix
  uint64_t buffer2_bytes = 0;      // 0 = 1 GiB
  uint32_t latency_ms = 0;         // 0 = the back end's default
  uint32_t max_valid_bits = 0;     // 16, 24 or 32; anything else = automatic
  bool native_bits = false;
  const uint32_t* rates = nullptr;  // 20 values, the configured list under a rate cap, or null
  uint32_t idle_close_ms = 0;       // 0 = never close while stopped
};

struct BitDepthPolicy {
  uint32_t max_valid_bits = 0;  // 16, 24, 32 or 0 = automatic
  bool native = false;
};

// Builds the policy a back end keeps from the options (other caps become automatic).
BitDepthPolicy out_policy_from(const OutputOptions& options);
// The same, with the start's log lines of latency and bit depth under the caller's name.
BitDepthPolicy out_start_policy(const OutputOptions& options, const char* caller);

struct SessionStats {
  bool timing_on = false;
  bool packet_mode = false;
  uint64_t counter_hz = 1;
  int64_t last_event = 0;
  int64_t buffer_taken = 0;
  uint64_t period_us = 0;
  uint64_t longest_gap_us = 0;
  uint64_t longest_lock_wait_us = 0;
  uint32_t periods = 0;
  uint32_t late = 0;
  const char* extra = nullptr;
};

// The back end's test whether the device accepts one exact format.
using FormatOkFn = bool (*)(const platform::WaveFormat& format);

void out_set_log_level(int level);
int out_log_level();

// Extensible PCM format, 2 channels: packed (container = bits) or padded (container 32).
void out_init_format(platform::WaveFormat* fmt, uint32_t rate, uint32_t bits, bool packed);
// Ordered valid bit depths to try (at most 3); known: zero-terminated list or null.
int out_bit_candidates(uint32_t cap, bool native, uint32_t source_bits, const uint32_t* known,
                       uint32_t out[3]);
// Chooses and tests the format for opening at rate; sets g_sink.dev_dop. Takes the
// output ring's lock for the sink reads. True with *format_out and *valid_bits_out set.
bool out_negotiate(uint32_t rate, const BitDepthPolicy& policy, const ProbeTable& table,
                   FormatOkFn format_ok, const char* device_name,
                   platform::WaveFormat* format_out, uint32_t* valid_bits_out);
// Before an open (takes the lock): the rate and source bits of the audio about to play, the
// pending track's when one is announced.
void out_next_format(uint32_t* rate, uint32_t* source_bits);
// Output ring lock held: the valid bits the open at rate would choose for a source depth,
// from the running back end's policy and probe table; 0 when that cannot be told.
uint32_t out_predicted_valid_bits(uint32_t rate, uint32_t source_bits);
// Output ring lock held: in native mode a new source depth needs the device reopened
// only when the open would choose other valid bits (or that cannot be told).
bool out_depth_forces_reopen(bool native, int32_t dop, uint32_t bits, uint32_t open_rate, uint32_t open_src_bits,
                             uint32_t open_valid_bits);
// A back end opened the device at rate: that becomes the current rate, and with no frames
// of the current format ahead, the pending depth and DoP flag become current too.
void out_open_format_current(uint32_t rate);
// The device refused every format for the audio about to play: the controller is told.
void out_format_refused();
// Before an open: waits (at most 500 ms) while a decoder has not announced its format.
void out_wait_for_format(platform::RtEvent* format_event);
// Right after an open (takes the lock): the audio about to play needs another format.
bool out_format_moved(uint32_t open_rate, bool native, uint32_t open_bits, const char* when);
// Per period, lock held, after the pull: the render loop must end its session.
bool out_format_changed(uint32_t open_rate, bool native, uint32_t open_bits);

// The render thread's events and the thread itself, made by out_render_start and freed by
// out_render_stop (the back end's start and stop).
struct RenderControl {
  platform::RtEvent* stop_event = nullptr;  // manual reset: once stopping, every wait ends
  platform::RtEvent* wake_event = nullptr;
  platform::RtEvent* format_event = nullptr;
  platform::RtThread* thread = nullptr;
};
// Makes the events, hands wake and format to the sink and starts fn with the render
// stack; false (nothing left behind) when the thread cannot start.
bool out_render_start(RenderControl* control, void (*fn)(void*));
// Sets stop, waits for the thread at most 15 s (logging when it did not end) and frees
// what it can; true when the thread ended.
bool out_render_stop(RenderControl* control, const char* caller);
// The part of a back end's start that follows its own reset (out_set_log_level first): the
// probe back end, the output ring on the device text, the render thread (running set before
// it starts) and the hot-plug watch. name is the back end's name in the log ("WASAPI",
// "WDM-KS"); false, with running cleared, when the ring or the thread cannot start.
bool out_backend_start(const ProbeBackend& backend, const char* name, const std::string& device,
                       const OutputOptions& options, RenderControl* control, void (*fn)(void*),
                       std::atomic<bool>* running);
// Render thread: sleeps while the output is closed; false once running is cleared.
bool out_wait_while_closed(const RenderControl& control, const std::atomic<bool>& running);
// Render thread, before each open: more than a few opens within a second are paced, so
// that no disagreement about the format can make the device open and close in a loop.
void out_pace_opens(const RenderControl& control);
// Render thread, after a failed open: waits up to ms for the stop, or for the controller
// closing the output (a refused format fails the track and closes it).
void out_retry_wait(const RenderControl& control, uint32_t ms);
// Render thread: takes and clears a reopen flag of the sink (the lock is taken).
bool out_take_reopen(bool SinkState::*flag);
// Render thread: the device is gone; the output closes with device_lost and the
// controller is woken.
void out_device_lost();
// "DSD", "24-bit" or "n/a": what the decoder announced for the open (takes the lock).
void out_original_text(char* out, size_t size);

// "Pro Audio" registration of the calling render thread; nullptr when refused.
void* out_mmcss_begin();
void out_mmcss_end(void* handle);

void out_session_stats_init(SessionStats* stats, uint64_t period_us, bool packet_mode);
// Per period event (timing on): gap, late count (over 1.5 periods), periods.
void out_stats_period(SessionStats* stats);
// After the device buffer was obtained / once the ring lock is held.
void out_stats_buffer_taken(SessionStats* stats);
void out_stats_lock_taken(SessionStats* stats);
void out_reset_underruns();   // takes the lock
void out_period_snapshot();   // lock held
void out_session_end(const char* backend_name, const char* error_text, uint32_t error_code,
                     uint32_t error_packets, const SessionStats& stats);

// Render-thread placement on the CPU layout's render list (core pinning). Set by the
// engine start when pinning is on; returns true and the list in words, or false and a
// reason. Without it the render thread is not placed.
using PlaceRenderThreadFn = bool (*)(std::string* words, std::string* reason);
void out_set_render_placement(PlaceRenderThreadFn place);
// Called by a render thread at its start: places it and logs the outcome under the
// caller's name.
void out_place_render_thread(const char* caller);
