// The locked ring of 8-byte stereo frames (Buffer1, and the output ring Buffer2 with its
// Buffer3 history behind the play position), the sink state that the controller, the
// decode thread and the render threads share under the output ring's lock, and the
// render pull sink_fill that every render thread (and the self-test) calls per period.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {
class RtEvent;
}

// A critical section with a spin count: spins before it blocks, so the render thread
// rarely sleeps on a short update by another thread. Usable with std::lock_guard.
class RingLock {
 public:
  void lock();
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

inline constexpr uint64_t kFrameBytes = 8;
inline constexpr uint32_t kSpinCount = 4000;

// Every position, length and size is a multiple of kFrameBytes. One frame always stays
// free, so read == write means empty; a writer never overwrites the history.
struct LockedRing {
  uint8_t* base = nullptr;        // none when allocation failed
  uint8_t* read = nullptr;        // play position
  uint8_t* write = nullptr;       // next byte to write
  uint8_t* end = nullptr;         // base + size
  uint64_t size = 0;              // storage bytes, 0 when allocation failed
  uint8_t* hist_start = nullptr;  // oldest kept byte behind read
  uint64_t hist_cap = 0;          // most bytes kept behind read; 0 = no history
  RingLock lock;                  // guards the positions (and, for the output ring, SinkState)
  bool mem_locked = false;        // the storage is locked into RAM
};

// Only ring_alloc, ring_free, ring_reset and ring_set_history take the lock themselves;
// every other ring operation expects the caller to hold it.
void ring_alloc(LockedRing* ring, uint64_t bytes);
void ring_free(LockedRing* ring);
void ring_reset(LockedRing* ring);
void ring_set_history(LockedRing* ring, uint64_t bytes);
uint64_t ring_unread(const LockedRing* ring);
uint64_t ring_readable_run(const LockedRing* ring);
uint64_t ring_free_space(const LockedRing* ring);
uint64_t ring_writable_run(const LockedRing* ring);
void ring_commit_write(LockedRing* ring, uint64_t n);
void ring_advance_read(LockedRing* ring, uint64_t n);
uint64_t ring_history(const LockedRing* ring);
void ring_restart_history(LockedRing* ring);
void ring_move_back(LockedRing* ring, uint64_t n);

// Bytes of all rings locked into RAM, and the Windows error of the last failed lock (0 none).
uint64_t ring_locked_total();
uint32_t ring_last_lock_error();

// Output-side state, one process-wide record under g_out_ring.lock (see sink_init for the
// members set before other threads run, and the back ends for dev_* set while no pull runs).
struct SinkState {
  int32_t state = -1;  // -1 closed, 0 stopped, 1 prefill, 2 playing
  uint32_t cur_rate = 0, cur_bits = 0;
  int32_t cur_dop = 0;
  uint32_t pend_rate = 0, pend_bits = 0;
  int32_t pend_dop = 0;
  uint8_t* boundary = nullptr;  // where the frames of the pending format begin
  uint32_t dev_rate = 0;        // 0 = device not open
  uint32_t dev_valid_bits = 0;
  bool dev_native = false;
  uint32_t dev_src_bits = 0;
  int32_t dev_dop = 0;
  uint32_t drain_periods = 0;
  uint32_t drain_left = 0;
  uint8_t* drain_armed_at = nullptr;
  uint32_t empty_pulls = 0;
  bool reopen_wasapi = false, reopen_wdmks = false;
  bool device_lost = false;
  uint32_t rates[20] = {};
  uint32_t bits[4] = {};
  uint64_t frames_played = 0;
  uint64_t snap_frames = 0;
  uint32_t snap_tick = 0;
  int32_t gain_left = 65536, gain_right = 65536;
  bool invert = false;
  uint32_t prefill_tenths = 0;
  uint32_t reprefill_tenths = 50;
  bool downloading = false;
  uint32_t buffered_at_start = 0;
  uint32_t underruns = 0;
  bool drained_signalled = false;
  bool auto_pause_pending = false;
  bool auto_pause_started = false, auto_pause_over = false;
  uint32_t reset_tick = 0;
  uint32_t idle_close_ms = 0;
  bool dop_allowed = false;
  bool track_started = false;
  uint32_t track_started_tick = 0;
  uint32_t reset_count = 0;
  bool decoder_waits = false;
  bool caps_known = false;
  bool format_refused = false;  // the device took no format for the audio about to play
  bool input_ended = false;     // the current track's whole stream has been read
  // A boundary was passed into an open device's buffer (pending) / the device has since
  // begun the next period, so that buffer is playing (heard; the controller takes it).
  bool start_pending = false, start_heard = false;
};

extern LockedRing g_out_ring;
extern SinkState g_sink;

// What the sink needs of its neighbours: the controller's and the decode thread's wake
// events and two questions to the decoder. Set by the engine start before sink_init; a
// missing hook does nothing (decoding and format_pending answer false).
struct SinkHooks {
  void (*controller_wake)() = nullptr;
  void (*decoder_wake)() = nullptr;
  // decode_state is 2 (running); called with the output ring's lock held, must not block.
  bool (*decoding)() = nullptr;
  // a decoder was selected and has not yet announced its format (render thread, no lock).
  bool (*format_pending)() = nullptr;
};
void sink_set_hooks(const SinkHooks& hooks);
const SinkHooks& sink_hooks();

// Buffer3 (history) bytes of the output ring, from the engine configuration; set by the
// engine start before the back end starts (0 = no history).
void sink_set_buffer3_bytes(uint64_t bytes);

// The events of the back end that runs; set by that back end's start, cleared by its stop.
void sink_set_backend_events(platform::RtEvent* wake, platform::RtEvent* format);

// Back-end start: allocates the output ring (buffer2_bytes 0 = 1 GiB, plus Buffer3),
// initialises the sink and resolves the device's capabilities (probe cache or probe).
// rates: the configured list (sample-rate cap) or nullptr. False only when the ring
// cannot be allocated.
bool sink_init(int log_level, const char* device, uint64_t buffer2_bytes,
               const uint32_t* rates, uint32_t idle_close_ms);
// Render pull, output ring lock held: writes exactly frames frames in the container of
// container_bytes (2, 3, 4) per sample, audio first then silence; returns the audio
// frames taken. *hold = true when the format switched at a boundary needing a reopen.
uint32_t sink_fill(uint8_t* out, uint32_t frames, uint32_t container_bytes, bool* hold);
void sink_reset();                  // takes the lock
bool sink_jump(int64_t frames);     // lock held; buffered seek inside the ring
void sink_set_gain(int32_t left, int32_t right);  // takes the lock
void sink_set_dop_allowed(bool on);               // takes the lock
void sink_free();
int32_t sink_next_dop();            // lock held
// Lock held: the format of the frames the next pull plays (the current one while frames
// of it lie ahead of a boundary, else the pending one); the device opens for it.
void sink_next_format(uint32_t* rate, uint32_t* bits, int32_t* dop);
uint32_t sink_open_bits();          // lock held
void sink_signal_format();
void sink_wake_render();
// caps_known under the lock: the DAC was found (status dacPresent).
bool sink_device_present();

// At level 2: "label: v1 v2 ..." up to count values or the first 0; nothing when empty.
void log_list(const char* label, const uint32_t* values, int count);
