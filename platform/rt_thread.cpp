// Threads, events and real-time scheduling on Linux: eventfd events with poll, pthreads
// with an explicit stack size, SCHED_FIFO bounded by RLIMIT_RTTIME.
#include "platform/rt_thread.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fs.h"

namespace platform {

// ---------------------------------------------------------------- events

RtEvent::RtEvent(bool manual_reset) : manual_(manual_reset) {
  // Non-blocking, because reset() and a waiter that loses the race in rt_wait_any read a counter
  // that may be zero. If creation fails, fd_ is negative: set() and reset() then do nothing and
  // waits skip the event.
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

RtEvent::~RtEvent() {
  if (fd_ >= 0) close(fd_);
}

// The counter adds up, and one read takes it all, so several sets before a wait release an
// auto-reset waiter only once.
void RtEvent::set() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;  // a full counter is still signalled
}

void RtEvent::reset() {
  if (fd_ < 0) return;
  uint64_t value;
  ssize_t n = ::read(fd_, &value, sizeof value);
  (void)n;  // EAGAIN: already clear
}

int RtEvent::wait(int timeout_ms) {
  RtEvent* self = this;
  int r = rt_wait_any(&self, 1, timeout_ms);
  // Index 0 of the one-element array means this event was signalled; other results pass through
  // unchanged.
  return r == 0 ? kWaitSignalled : r;
}

static int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Returns the lowest ready index. A manual-reset event stays signalled, an auto-reset one is
// consumed, and other ready events keep their signal for a later call.
int rt_wait_any(RtEvent* const* events, int count, int timeout_ms) {
  if (count <= 0 || count > 16) return kWaitFailed;
  // A fixed end time, so interrupted polls and lost races don't lengthen the wait; -1 means no
  // limit.
  const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  pollfd fds[16];
  for (;;) {
    int n = 0;
    int index_of[16];
    for (int i = 0; i < count; ++i) {
      // Unusable entries are left out, so index_of maps poll slots back to the caller's positions:
      // for {null, B}, B polls in slot 0 but is reported as 1.
      if (!events[i] || events[i]->fd_ < 0) continue;
      fds[n].fd = events[i]->fd_;
      fds[n].events = POLLIN;
      fds[n].revents = 0;
      index_of[n++] = i;
    }
    if (n == 0) return kWaitFailed;
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      // With no time left the poll still runs once, so a time-out of 0 tests the events without
      // waiting.
      wait = left > 0 ? int(left) : 0;
    }
    int r = poll(fds, nfds_t(n), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (r == 0) return kWaitTimeout;
    for (int k = 0; k < n; ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      RtEvent* e = events[index_of[k]];
      if (e->manual_) return index_of[k];
      uint64_t value;
      // Poll can wake several threads for one signal; the read decides which of them gets it, and
      // the others fail with EAGAIN.
      if (::read(e->fd_, &value, sizeof value) == sizeof value) return index_of[k];
      // another waiter took this signal: look at the others, then wait again
    }
    if (deadline >= 0 && now_ms() >= deadline) return kWaitTimeout;
  }
}

// ---------------------------------------------------------------- threads

struct RtThread {
  pthread_t handle;
  RtThreadFn fn;
  void* arg;
};

// Reads only fn and arg: pthread_create may not have stored handle yet when the new thread gets
// here.
static void* thread_entry(void* p) {
  RtThread* t = static_cast<RtThread*>(p);
  t->fn(t->arg);
  return nullptr;
}

RtThread* rt_thread_start(RtThreadFn fn, void* arg, size_t stack_bytes) {
  RtThread* t = new RtThread{pthread_t(), fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes != 0) {
    // sanitizer builds need more room for the same frames
#if defined(__SANITIZE_ADDRESS__)
    stack_bytes *= 4;
#endif
    // pthread_attr_setstacksize rejects sizes below the minimum, which would leave the default
    // size in place.
    if (stack_bytes < size_t(PTHREAD_STACK_MIN)) stack_bytes = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stack_bytes);
  }
  int rc = pthread_create(&t->handle, &attr, thread_entry, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

// True means the thread has ended and its record is freed, so the pointer must not be used again.
// After a time-out the record remains valid for another join or for rt_thread_abandon.
bool rt_thread_join(RtThread* thread, int timeout_ms) {
  if (!thread) return true;
  int rc;
  if (timeout_ms < 0) {
    rc = pthread_join(thread->handle, nullptr);
  } else {
    timespec ts;
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, not the monotonic clock used for
    // events.
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += long(timeout_ms % 1000) * 1000000L;
    // Nanoseconds must stay below one second: 10.7 s plus 1500 ms first gives 11 s and 1200000000
    // ns, then 12 s and 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec += 1;
      ts.tv_nsec -= 1000000000L;
    }
    rc = pthread_timedjoin_np(thread->handle, nullptr, &ts);
  }
  if (rc != 0) return false;
  delete thread;
  return true;
}

void rt_thread_abandon(RtThread* thread) {
  if (!thread) return;
  pthread_detach(thread->handle);
  // the RtThread record stays with the running thread's entry; leaked on purpose
}

// ---------------------------------------------------------------- "Pro Audio"

namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotSupported = 50;
constexpr int kMaxPromoted = 16;
constexpr rlim_t kRtTimeSoftUs = 2000000;  // 2 s without blocking is a runaway
constexpr rlim_t kRtTimeHardUs = 4000000;

std::atomic<pid_t> promoted[kMaxPromoted];  // threads now under SCHED_FIFO
// Starts at 1 so that a handle is never 0, even in slot 0: 1 << 8 | 0 is 256.
std::atomic<uint64_t> next_task_index{1};
std::once_flag rt_once;

// SIGXCPU from RLIMIT_RTTIME: demote every promoted thread (raw syscalls only).
void on_sigxcpu(int) {
  // The handler isn't told which thread overran, so it demotes all of them. Slots stay taken until
  // their threads call rt_pro_audio_end. SCHED_OTHER requires priority 0.
  sched_param normal{};
  for (auto& slot : promoted) {
    pid_t tid = slot.load();
    if (tid != 0) sched_setscheduler(tid, SCHED_OTHER, &normal);
  }
}

void rt_setup_once() {
  rlimit limit;
  if (getrlimit(RLIMIT_RTTIME, &limit) == 0) {
    rlimit want = limit;
    rlim_t hard = limit.rlim_max;
    // At the soft limit the kernel sends SIGXCPU, at the hard limit SIGKILL. Both are only capped
    // here, since an unprivileged process can't raise its hard limit: unlimited becomes 2 s and 4
    // s, while a hard limit of 1 s gives 1 s for both.
    want.rlim_cur = (hard == RLIM_INFINITY || hard > kRtTimeSoftUs) ? kRtTimeSoftUs : hard;
    if (hard == RLIM_INFINITY || hard > kRtTimeHardUs) want.rlim_max = kRtTimeHardUs;
    setrlimit(RLIMIT_RTTIME, &want);
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigxcpu;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGXCPU, &sa, nullptr);
}

}  // namespace

bool rt_realtime_disabled() {
  // Evaluated on the first call; later changes to the variable have no effect.
  static const bool disabled = [] {
    const char* v = std::getenv("ORVEL_NO_REALTIME");
    return v && std::strcmp(v, "1") == 0;
  }();
  return disabled;
}

// Returns 0 only when real-time is disabled. Otherwise the low byte holds the slot, or 0xFF
// without promotion, and the task index sits above it: index 2 in slot 3 gives 515, unpromoted
// 767.
uint64_t rt_pro_audio_begin(uint32_t* register_error, uint32_t* priority_error) {
  if (register_error) *register_error = 0;
  if (priority_error) *priority_error = 0;
  if (rt_realtime_disabled()) {
    if (register_error) *register_error = kErrorNotSupported;
    return 0;
  }
  std::call_once(rt_once, rt_setup_once);
  pid_t tid = pid_t(syscall(SYS_gettid));
  int slot = -1;
  for (int i = 0; i < kMaxPromoted; ++i) {
    pid_t expected = 0;
    // The slot is claimed before the promotion, so the SIGXCPU handler can already find this
    // thread when it becomes real-time.
    if (promoted[i].compare_exchange_strong(expected, tid)) {
      slot = i;
      break;
    }
  }
  uint64_t index = next_task_index.fetch_add(1);
  if (slot < 0) {
    if (priority_error) *priority_error = kErrorNotSupported;
    return index << 8 | 0xFF;
  }
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) {
    // Without this, failed attempts would use up the table.
    promoted[slot].store(0);
    if (priority_error) *priority_error = rc == EPERM ? kErrorAccessDenied : win_error_from_errno(rc);
    return index << 8 | 0xFF;
  }
  return index << 8 | uint64_t(slot);
}

void rt_pro_audio_end(uint64_t handle) {
  if (handle == 0) return;
  uint64_t slot = handle & 0xFF;
  if (slot == 0xFF) return;  // never promoted
  sched_param normal{};
  // Acts on the calling thread, so the thread that began the task must also end it. Demotion comes
  // before the slot is freed, so the handler can find the thread for as long as it is real-time.
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  if (slot < uint64_t(kMaxPromoted)) promoted[slot].store(0);
}

// Nanoseconds, matching the rate from rt_counter_hz; only differences between two readings are
// meaningful.
int64_t rt_counter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

uint64_t rt_counter_hz() { return 1000000000ULL; }

}  // namespace platform
