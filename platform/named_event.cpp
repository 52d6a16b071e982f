// Named events as state files with their creator's identity (see named_event.h).
#include "platform/named_event.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/folder_watch.h"
#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/system.h"

namespace platform {

namespace {

// A process as it was when it made the event: its id and its start time (clock ticks
// since boot), so a later process that got the same id is not taken for it.
struct Creator {
  int pid = -1;
  unsigned long long start = 0;
  bool operator==(const Creator&) const = default;
};

// False for a process that does not exist or has ended.
bool process_start_time(int pid, unsigned long long* start) {
  const std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // Field 22, counted after the command name, which ends at the last ")".
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  if (state == 'Z' || state == 'X') return false;  // ended, not yet collected by its parent
  const char* p = stat->c_str() + close + 1;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  char* end = nullptr;
  *start = std::strtoull(p, &end, 10);
  return end != p;
}

bool alive(const Creator& c) {
  unsigned long long start = 0;
  return c.pid > 0 && process_start_time(c.pid, &start) && start == c.start;
}

// The file "<pid> <start> <0|1>"; false when it is missing or malformed.
bool read_state(const std::string& path, Creator* creator, bool* set) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return false;
  int state = -1;
  if (std::sscanf(text->c_str(), "%d %llu %d", &creator->pid, &creator->start, &state) != 3) return false;
  if (state != 0 && state != 1) return false;
  *set = state == 1;
  return true;
}

bool write_state(const std::string& path, const Creator& c, bool set, uint32_t* win_error = nullptr) {
  const std::string text = std::to_string(c.pid) + " " + std::to_string(c.start) + " " + (set ? "1" : "0") + "\n";
  if (!write_file_replace(path, text, ReplaceMode::kReplaceOnly, win_error)) return false;
  set_file_mode(path, 0600);  // like the lock files: the owner's alone
  return true;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

struct NamedEvent {
  std::string path;
  Creator creator;
};

std::string named_event_path(std::string_view name) {
  std::string path = named_mutex_path(name);
  if (path.empty()) return path;  // no lock folder: no event can be made or found
  if (path.ends_with(".lock")) path.resize(path.size() - 5);
  return path + ".event";
}

NamedEvent* named_event_create(std::string_view name, bool initially_set, bool* already_exists,
                               uint32_t* win_error) {
  if (already_exists) *already_exists = false;
  if (name.empty()) {
    if (win_error) *win_error = 87;
    return nullptr;
  }
  const std::string path = named_event_path(name);
  if (path.empty()) {
    if (win_error) *win_error = 3;  // ERROR_PATH_NOT_FOUND
    return nullptr;
  }
  Creator existing;
  bool set = false;
  if (read_state(path, &existing, &set) && alive(existing)) {
    if (already_exists) *already_exists = true;
    return new NamedEvent{path, existing};
  }
  Creator self{current_process_id(), 0};
  if (!process_start_time(self.pid, &self.start)) {
    if (win_error) *win_error = last_system_error();
    return nullptr;
  }
  if (!write_state(path, self, initially_set, win_error)) return nullptr;
  return new NamedEvent{path, self};
}

NamedEvent* named_event_open(std::string_view name, uint32_t* win_error) {
  const std::string path = named_event_path(name);
  Creator c;
  bool set = false;
  if (name.empty() || !read_state(path, &c, &set) || !alive(c)) {
    if (win_error) *win_error = 2;
    return nullptr;
  }
  return new NamedEvent{path, c};
}

namespace {

bool switch_state(NamedEvent* event, bool set) {
  if (!event) return false;
  Creator now;
  bool old = false;
  if (!read_state(event->path, &now, &old) || !(now == event->creator) || !alive(now)) return false;
  return old == set || write_state(event->path, now, set);
}

// 1 set, 0 clear, -1 gone.
int current(const NamedEvent& event) {
  Creator now;
  bool set = false;
  if (!read_state(event.path, &now, &set) || !(now == event.creator) || !alive(now)) return -1;
  return set ? 1 : 0;
}

}  // namespace

bool named_event_set(NamedEvent* event) { return switch_state(event, true); }
bool named_event_reset(NamedEvent* event) { return switch_state(event, false); }
bool named_event_is_set(NamedEvent* event) { return event && current(*event) == 1; }

EventWait named_event_wait(NamedEvent* event, uint32_t timeout_ms) {
  if (!event) return EventWait::kFailed;
  // Watch first, then look: a change between the look and the wait is not missed.
  FolderWatch* watch = folder_watch_open(folder_of(event->path));
  if (!watch) return EventWait::kFailed;
  const int pidfd = open_pidfd(event->creator.pid);
  const std::string file = name_of(event->path);
  const bool forever = timeout_ms == 0xFFFFFFFF;
  const uint64_t deadline = forever ? 0 : monotonic_ms() + timeout_ms;
  EventWait result = EventWait::kFailed;
  for (;;) {
    const int state = current(*event);
    if (state != 0) {
      result = state == 1 ? EventWait::kSignaled : EventWait::kGone;
      break;
    }
    int wait = -1;
    if (!forever) {
      const uint64_t now = monotonic_ms();
      if (now >= deadline) {
        result = EventWait::kTimedOut;
        break;
      }
      wait = static_cast<int>(deadline - now);
    }
    pollfd p[2] = {{folder_watch_descriptor(watch), POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int rc = ::poll(p, pidfd >= 0 ? 2 : 1, wait);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && pidfd >= 0 && (p[1].revents & POLLIN)) {
      result = EventWait::kGone;  // the creator ended
      break;
    }
    if (rc > 0 && (p[0].revents & POLLIN) && folder_watch_take(watch, file) < 0) break;
  }
  if (pidfd >= 0) ::close(pidfd);
  folder_watch_close(watch);
  return result;
}

void named_event_close(NamedEvent* event) { delete event; }

}  // namespace platform
