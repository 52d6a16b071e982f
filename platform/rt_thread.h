// What the real-time output path needs of the system: threads with a small fixed stack,
// events (auto- and manual-reset) with a wait on several at once, and the "Pro Audio"
// scheduling of a render thread.
//
// "Pro Audio" maps to SCHED_FIFO where the process may use it. It is bounded: each
// promoted thread gets RLIMIT_RTTIME (a thread that runs for 2 s without blocking is
// signalled and demoted by the kernel), and ORVEL_NO_REALTIME=1 turns promotion off for
// the whole process (tests). Any thread may call these functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// An event object. Auto-reset: a successful wait consumes the signal.
class RtEvent {
 public:
  explicit RtEvent(bool manual_reset = false);
  ~RtEvent();
  RtEvent(const RtEvent&) = delete;
  RtEvent& operator=(const RtEvent&) = delete;

  bool valid() const { return fd_ >= 0; }
  void set();
  void reset();
  // kWaitSignalled or kWaitTimeout. timeout_ms < 0 waits for ever.
  int wait(int timeout_ms);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool manual_ = false;
  friend int rt_wait_any(RtEvent* const* events, int count, int timeout_ms);
};

inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;
inline constexpr int kWaitSignalled = 0;
// Waits until one of the events is signalled (null entries are skipped). Returns the
// index of the first signalled event (consuming it when auto-reset), kWaitTimeout or
// kWaitFailed. timeout_ms < 0 waits for ever.
int rt_wait_any(RtEvent* const* events, int count, int timeout_ms);

struct RtThread;
using RtThreadFn = void (*)(void* arg);
inline constexpr size_t kRenderStackBytes = 65536;
// Starts fn(arg) on a new thread with the given stack size (0 = the default).
// Returns the thread or nullptr when it cannot be created.
RtThread* rt_thread_start(RtThreadFn fn, void* arg, size_t stack_bytes);
// Waits at most timeout_ms (< 0 for ever) for the thread to end. True when it ended; the
// handle is then freed. False: the thread still runs and the handle stays valid.
bool rt_thread_join(RtThread* thread, int timeout_ms);
// Gives up the handle of a thread that did not end (it is left running, detached).
void rt_thread_abandon(RtThread* thread);

// "Pro Audio" at critical priority for the calling thread. Returns a handle (> 0) when
// the thread was registered; *priority_error is 0 when the critical priority was granted,
// else the Windows-style error. Returns 0 with *register_error set when registration was
// refused (real-time off, not permitted): the thread runs at normal priority.
uint64_t rt_pro_audio_begin(uint32_t* register_error, uint32_t* priority_error);
// Back to normal scheduling; 0 is ignored.
void rt_pro_audio_end(uint64_t handle);
// True when ORVEL_NO_REALTIME=1 (read once per process).
bool rt_realtime_disabled();

// A high-resolution counter and its frequency (Hz, 0 when unavailable).
int64_t rt_counter();
uint64_t rt_counter_hz();

}  // namespace platform
