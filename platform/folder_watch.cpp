// Folder change notifications over inotify.
#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/system.h"

namespace platform {

// Reports changes in one folder through a non-blocking inotify descriptor, the only state a watch
// holds. Opening registers the folder; waiting polls the descriptor and then drains it through
// take_events; the take function drains without polling, for a caller that polls the descriptor
// itself. Draining reads until the queue is empty, so many queued events come back as one result.
struct FolderWatch {
  int fd = -1;
};

FolderWatch* folder_watch_open(const std::string& folder, uint32_t* win_error) {
  // Non-blocking, because take_events reads until EAGAIN; a blocking descriptor would hang it once
  // the queue is empty.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    if (win_error) *win_error = win_error_from_errno(errno);
    return nullptr;
  }
  const uint32_t mask = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                        IN_MOVED_TO | IN_ONLYDIR;
  if (::inotify_add_watch(fd, folder.c_str(), mask) < 0) {
    if (win_error) *win_error = errno == ENOENT ? 3 : win_error_from_errno(errno);
    ::close(fd);
    return nullptr;
  }
  return new FolderWatch{fd};
}

namespace {

// Reads every pending event; 1 when one of them counts, 0 when none does, -1 on failure.
int take_events(int fd, const std::string& only_name) {
  alignas(inotify_event) char buf[8192];
  int counted = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? counted : -1;
    }
    if (n == 0) return counted;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->mask & IN_Q_OVERFLOW) counted = 1;  // lost events may have been ours
      else if (only_name.empty() || (e->len > 0 && only_name == e->name)) counted = 1;
      // Failure wins over a change already counted: the kernel has dropped the watch, so no later
      // event can come.
      if (e->mask & IN_IGNORED) return -1;  // the folder itself went away
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace

WatchWait folder_watch_wait(FolderWatch* watch, uint32_t timeout_ms, const std::string& only_name) {
  if (!watch) return WatchWait::kFailed;
  // The deadline is fixed once, so events of other names do not extend the wait: with 500 ms and
  // such an event after 200, the next poll gets 300.
  const uint64_t deadline = timeout_ms == kWatchForever ? 0 : monotonic_ms() + timeout_ms;
  for (;;) {
    int wait = -1;
    if (timeout_ms != kWatchForever) {
      const uint64_t now = monotonic_ms();
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    pollfd p{watch->fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WatchWait::kFailed;
    }
    if (rc == 0) return WatchWait::kTimedOut;
    const int taken = take_events(watch->fd, only_name);
    if (taken < 0) return WatchWait::kFailed;
    if (taken > 0) return WatchWait::kChanged;
  }
}

int folder_watch_descriptor(const FolderWatch* watch) { return watch ? watch->fd : -1; }

int folder_watch_take(FolderWatch* watch, const std::string& only_name) {
  return watch ? take_events(watch->fd, only_name) : -1;
}

void folder_watch_close(FolderWatch* watch) {
  if (!watch) return;
  ::close(watch->fd);
  delete watch;
}

}  // namespace platform
