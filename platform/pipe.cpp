/*
 * Moves bytes through anonymous pipes and turns the outcome of each system call into a kPipe code.
 * Timed reads and writes note a start time, then alternate between polling with what is left of
 * the time-out and transferring as much as the pipe takes or gives, until the full length is done.
 * Writes also run under a guard that keeps SIGPIPE from reaching the process. Nothing is shared
 * between calls except the descriptors, which the caller owns and closes.
 */
#include "platform/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "platform/system.h"

namespace platform {

namespace {

// Milliseconds left of a call's time-out; -1 for ever.
int time_left(int timeout_ms, uint64_t start_ms) {
  if (timeout_ms < 0) return -1;
  // With a time-out of 500, 120 ms spent leaves 380 and 620 ms spent leaves 0. A result of 0 still
  // lets poll report data that is already there.
  const uint64_t spent = monotonic_ms() - start_ms;
  if (spent >= static_cast<uint64_t>(timeout_ms)) return 0;
  return timeout_ms - static_cast<int>(spent);
}

// Waits for the event on the descriptor; kPipeOk, kPipeTimeout or kPipeError.
// POLLHUP and POLLERR count as ready: the following read/write reports them.
int wait_for(int fd, short events, int timeout_ms) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    // POLLNVAL means the descriptor is not open, so no later read or write could succeed.
    if (n > 0) return (p.revents & POLLNVAL) ? kPipeError : kPipeOk;
    if (n == 0) return kPipeTimeout;
    if (errno != EINTR) return kPipeError;
  }
}

// Blocks SIGPIPE on this thread while writing and swallows a SIGPIPE the write raised,
// so a vanished reader shows as EPIPE and never ends the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Taken before the write: a SIGPIPE already pending belongs to someone else. Standard signals
    // do not queue, so a second one would merge with it, and the destructor must then leave it
    // alone.
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    if (raised_ && !already_pending_) {
      const timespec zero{0, 0};
      // Must happen before the old mask returns, or the pending signal would be delivered at once.
      // The zero time-out makes this a mere look, and only an interrupted call is repeated.
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_raised() { raised_ = true; }

 private:
  sigset_t pipe_set_{};
  sigset_t old_{};
  bool already_pending_ = false;
  bool blocked_ = false;
  bool raised_ = false;
};

}  // namespace

int pipe_create(PipeHandle* read_end, PipeHandle* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *read_end = *write_end = kInvalidPipe;
    return kPipeError;
  }
  *read_end = fds[0];
  *write_end = fds[1];
  return kPipeOk;
}

void pipe_close(PipeHandle handle) {
  if (handle >= 0) ::close(handle);
}

int pipe_duplicate(PipeHandle handle, PipeHandle* copy) {
  *copy = kInvalidPipe;
  if (handle < 0) return kPipeError;
  // The copy gets the lowest free number and is close-on-exec, so child programs do not inherit it
  // and hold the pipe open.
  const int fd = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return kPipeError;
  *copy = fd;
  return kPipeOk;
}

// Tells only that the descriptor is open, not that it is a pipe.
bool pipe_valid(PipeHandle handle) { return handle >= 0 && ::fcntl(handle, F_GETFD) != -1; }

int pipe_read_exact(PipeHandle handle, void* buf, size_t len, int timeout_ms, size_t* got) {
  size_t done = 0;
  if (got) *got = 0;
  if (handle < 0) return kPipeError;
  const uint64_t start = monotonic_ms();
  auto* p = static_cast<unsigned char*>(buf);
  while (done < len) {
    if (timeout_ms >= 0) {
      const int rc = wait_for(handle, POLLIN, time_left(timeout_ms, start));
      if (rc != kPipeOk) return rc;
    }
    const ssize_t n = ::read(handle, p + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      // Updated after each piece, so a caller still learns the partial count: if the writer closes
      // after 3 of 8 bytes, the result is kPipeClosed with *got at 3.
      if (got) *got = done;
      continue;
    }
    if (n == 0) return kPipeClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A non-blocking descriptor without a time-out: wait for ever.
      const int rc = wait_for(handle, POLLIN, time_left(timeout_ms, start));
      if (rc != kPipeOk) return rc;
      continue;
    }
    return kPipeError;
  }
  return kPipeOk;
}

int pipe_read_some(PipeHandle handle, void* buf, size_t len, size_t* got) {
  *got = 0;
  // A length of 0 is refused because read would return 0, which looks the same as a closed pipe.
  if (handle < 0 || len == 0) return kPipeError;
  for (;;) {
    const ssize_t n = ::read(handle, buf, len);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return kPipeOk;
    }
    if (n == 0) return kPipeClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      const int rc = wait_for(handle, POLLIN, -1);
      if (rc != kPipeOk) return rc;
      continue;
    }
    return kPipeError;
  }
}

int pipe_write_all(PipeHandle handle, const void* buf, size_t len, int timeout_ms) {
  if (handle < 0) return kPipeError;
  // Covers the whole loop, and its destructor runs on every return below.
  SigpipeGuard guard;
  const uint64_t start = monotonic_ms();
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < len) {
    if (timeout_ms >= 0) {
      const int rc = wait_for(handle, POLLOUT, time_left(timeout_ms, start));
      if (rc != kPipeOk) return rc;
    }
    const ssize_t n = ::write(handle, p + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      // Tells the guard that there is a signal to swallow; without this it would be delivered when
      // the mask is restored.
      guard.note_raised();
      return kPipeClosed;
    }
    if (n < 0 && errno == EAGAIN) {
      const int rc = wait_for(handle, POLLOUT, time_left(timeout_ms, start));
      if (rc != kPipeOk) return rc;
      continue;
    }
    return kPipeError;  // includes a write of 0 bytes
  }
  return kPipeOk;
}

int pipe_wait_readable(PipeHandle handle, int timeout_ms) {
  if (handle < 0) return kPipeError;
  // Success can also mean that the writer is gone, in which case the next read reports the close.
  return wait_for(handle, POLLIN, timeout_ms);
}

int pipe_get_size(PipeHandle handle) {
  const int n = ::fcntl(handle, F_GETPIPE_SZ);
  return n < 0 ? kPipeError : n;
}

int pipe_set_size(PipeHandle handle, int bytes) {
  if (bytes <= 0) return kPipeError;
  const int n = ::fcntl(handle, F_SETPIPE_SZ, bytes);
  // Returns the capacity actually set, which can exceed the request because the kernel rounds up:
  // with 4096-byte pages, 5000 becomes 8192.
  return n < 0 ? kPipeError : n;
}

}  // namespace platform
