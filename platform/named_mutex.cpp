// Named mutexes as lock files: flock(2) for ownership between processes, a per-process
// object with an owning thread for ownership between threads.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace platform {

namespace {

constexpr size_t kMaxNameLength = 260;
constexpr uint32_t kInvalidHandle = 6;  // ERROR_INVALID_HANDLE
constexpr uint32_t kNotOwner = 288;     // ERROR_NOT_OWNER
constexpr uint32_t kNotFound = 2;       // ERROR_FILE_NOT_FOUND

// One name's state in this process, shared by all its handles.
struct MutexObject {
  std::string path;
  int fd = -1;
  bool writable = false;  // the marker can be kept (false on a lock file of another user)
  std::mutex lock;        // guards owner and count
  std::condition_variable released;
  std::thread::id owner;  // set while a thread owns it or is taking the file lock
  uint32_t count = 0;     // waits of the owner not yet released; 0 while taking the lock
  ~MutexObject() {
    if (fd >= 0) ::close(fd);  // an owner that never released leaves its marker: abandoned
  }
};

static std::mutex registry_mutex;  // guards registry
static std::map<std::string, std::weak_ptr<MutexObject>> registry;  // by lock file path

void set_error(uint32_t* win_error, uint32_t code) {
  if (win_error) *win_error = code;
}

std::string escaped_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out + ".lock";
}

bool check_name(std::string_view name, uint32_t* win_error) {
  if (name.empty()) {
    set_error(win_error, 87);  // ERROR_INVALID_PARAMETER
    return false;
  }
  if (name.size() > kMaxNameLength) {
    set_error(win_error, 206);  // ERROR_FILENAME_EXCED_RANGE
    return false;
  }
  return true;
}

// Opens the lock file, creating it when create is set. Returns -1 with errno set.
int open_lock_file(const std::string& path, bool create, bool* writable) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      *writable = true;
      return fd;
    }
    if (errno == EACCES || errno == EPERM) {
      // Another user's lock file: the lock still works, the abandon marker does not.
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      *writable = false;
      return fd;
    }
    if (errno != ENOENT || !create) return -1;
    // O_EXCL: two processes creating the file at once both end up with the one file.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *writable = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// True when no one holds the file lock of path (tested with a descriptor of our own).
bool file_lock_free(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  ::flock(fd, LOCK_UN);
  return true;
}

// The live object of path in this process, or null.
std::shared_ptr<MutexObject> find_object(const std::string& path) {
  const auto it = registry.find(path);
  if (it == registry.end()) return nullptr;
  std::shared_ptr<MutexObject> object = it->second.lock();
  if (!object) registry.erase(it);
  return object;
}

std::shared_ptr<MutexObject> add_object(const std::string& path, int fd, bool writable) {
  auto object = std::make_shared<MutexObject>();
  object->path = path;
  object->fd = fd;
  object->writable = writable;
  registry[path] = object;
  return object;
}

// Takes the file lock within the deadline (polling: flock has no time-out).
// 0 when taken, -1 on time-out, else the errno of the failure.
int take_file_lock(int fd, uint32_t timeout_ms) {
  const uint64_t start = monotonic_ms();
  uint32_t pause = 1;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    const uint64_t waited = monotonic_ms() - start;
    if (timeout_ms != kWaitForever && waited >= timeout_ms) return -1;
    uint32_t step = pause;
    if (timeout_ms != kWaitForever) step = static_cast<uint32_t>(std::min<uint64_t>(step, timeout_ms - waited));
    sleep_ms(step);
    pause = std::min<uint32_t>(pause * 2, 16);
  }
}

// Reads and replaces the marker; true when a predecessor left its marker behind.
bool take_marker(const MutexObject& object) {
  if (!object.writable) return false;
  char buf[8];
  const bool abandoned = ::pread(object.fd, buf, sizeof buf, 0) > 0;
  const std::string marker = "owned by process " + std::to_string(::getpid()) + "\n";
  if (::ftruncate(object.fd, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(object.fd, marker.data(), marker.size(), 0);
  }
  return abandoned;
}

void drop_marker(const MutexObject& object) {
  if (object.writable) [[maybe_unused]] const int rc = ::ftruncate(object.fd, 0);
}

}  // namespace

struct NamedMutex {
  std::shared_ptr<MutexObject> object;
};

std::string named_mutex_path(std::string_view name) {
  const std::string folder = lock_folder();
  return folder.empty() ? std::string() : path_join(folder, escaped_name(name));
}

NamedMutex* named_mutex_create(std::string_view name, bool initial_owner, bool* already_exists,
                               uint32_t* win_error) {
  if (already_exists) *already_exists = false;
  if (!check_name(name, win_error)) return nullptr;
  const std::string path = named_mutex_path(name);
  std::shared_ptr<MutexObject> object;
  bool existed = false;
  {
    std::lock_guard guard(registry_mutex);
    object = find_object(path);
    if (object) {
      existed = true;
    } else {
      bool writable = false;
      const int fd = open_lock_file(path, true, &writable);
      if (fd < 0) {
        set_error(win_error, win_error_from_errno(errno));
        return nullptr;
      }
      object = add_object(path, fd, writable);
    }
  }
  auto* handle = new NamedMutex{object};
  if (!existed) {
    if (initial_owner) {
      const MutexWait got = named_mutex_wait(handle, 0);
      existed = got != MutexWait::kAcquired && got != MutexWait::kAbandoned;
    } else {
      std::lock_guard hold(object->lock);
      existed = object->owner == std::thread::id() && !file_lock_free(object->fd);
    }
  }
  if (already_exists) *already_exists = existed;
  set_error(win_error, existed ? 183 : 0);  // ERROR_ALREADY_EXISTS, as CreateMutex reports it
  return handle;
}

NamedMutex* named_mutex_open(std::string_view name, uint32_t* win_error) {
  if (!check_name(name, win_error)) return nullptr;
  const std::string path = named_mutex_path(name);
  std::lock_guard guard(registry_mutex);
  if (std::shared_ptr<MutexObject> object = find_object(path)) return new NamedMutex{object};
  bool writable = false;
  const int fd = open_lock_file(path, false, &writable);
  if (fd < 0) {
    set_error(win_error, errno == ENOENT ? kNotFound : win_error_from_errno(errno));
    return nullptr;
  }
  if (file_lock_free(fd)) {
    ::close(fd);
    set_error(win_error, kNotFound);
    return nullptr;
  }
  return new NamedMutex{add_object(path, fd, writable)};
}

bool named_mutex_is_owned(std::string_view name) {
  if (!check_name(name, nullptr)) return false;
  const std::string path = named_mutex_path(name);
  std::lock_guard guard(registry_mutex);
  if (std::shared_ptr<MutexObject> object = find_object(path)) {
    std::lock_guard hold(object->lock);
    if (object->count > 0) return true;
    if (object->owner != std::thread::id()) return false;  // one of ours is still taking it
  }
  bool writable = false;
  const int fd = open_lock_file(path, false, &writable);
  if (fd < 0) return false;
  const bool owned = !file_lock_free(fd);
  ::close(fd);
  return owned;
}

MutexWait named_mutex_wait(NamedMutex* mutex, uint32_t timeout_ms, uint32_t* win_error) {
  if (!mutex) {
    set_error(win_error, kInvalidHandle);
    return MutexWait::kFailed;
  }
  MutexObject& object = *mutex->object;
  const std::thread::id me = std::this_thread::get_id();
  const uint64_t start = monotonic_ms();
  std::unique_lock hold(object.lock);
  if (object.owner == me && object.count > 0) {
    ++object.count;
    return MutexWait::kAcquired;
  }
  // First among this process's threads, then against other processes.
  const auto free = [&] { return object.owner == std::thread::id(); };
  if (timeout_ms == kWaitForever) {
    object.released.wait(hold, free);
  } else if (!object.released.wait_for(hold, std::chrono::milliseconds(timeout_ms), free)) {
    return MutexWait::kTimedOut;
  }
  object.owner = me;
  hold.unlock();
  uint32_t left = kWaitForever;
  if (timeout_ms != kWaitForever) {
    const uint64_t waited = monotonic_ms() - start;
    left = waited >= timeout_ms ? 0 : static_cast<uint32_t>(timeout_ms - waited);
  }
  const int rc = take_file_lock(object.fd, left);
  const bool abandoned = rc == 0 && take_marker(object);
  hold.lock();
  if (rc != 0) {
    object.owner = std::thread::id();
    object.released.notify_one();
    if (rc < 0) return MutexWait::kTimedOut;
    set_error(win_error, win_error_from_errno(rc));
    return MutexWait::kFailed;
  }
  object.count = 1;
  return abandoned ? MutexWait::kAbandoned : MutexWait::kAcquired;
}

bool named_mutex_release(NamedMutex* mutex, uint32_t* win_error) {
  if (!mutex) {
    set_error(win_error, kInvalidHandle);
    return false;
  }
  MutexObject& object = *mutex->object;
  std::lock_guard hold(object.lock);
  if (object.owner != std::this_thread::get_id() || object.count == 0) {
    set_error(win_error, kNotOwner);
    return false;
  }
  if (--object.count > 0) return true;
  drop_marker(object);
  ::flock(object.fd, LOCK_UN);
  object.owner = std::thread::id();
  object.released.notify_one();
  return true;
}

void named_mutex_close(NamedMutex* mutex) {
  if (!mutex) return;
  std::lock_guard guard(registry_mutex);  // the last reference closes the file under it
  delete mutex;
}

}  // namespace platform
