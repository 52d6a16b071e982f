// Files and folders over POSIX calls.
#include "platform/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <vector>

#include "platform/process.h"

namespace platform {

namespace {

void set_error(uint32_t* win_error, int err) {
  if (win_error) *win_error = win_error_from_errno(err);
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string exe_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string path_join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool file_last_write_ms(const std::string& path, int64_t* ms) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return true;
}

std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string r(resolved);
  std::free(resolved);
  return r;
}

bool set_file_mode(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool copy_file(const std::string& source, const std::string& target) {
  struct stat st;
  const std::optional<std::string> bytes = read_file(source);
  if (!bytes || ::stat(source.c_str(), &st) != 0) return false;
  if (!write_file_replace(target, *bytes, ReplaceMode::kWriteThrough) ||
      ::chmod(target.c_str(), st.st_mode & 07777) != 0) {
    ::unlink(target.c_str());
    return false;
  }
  return true;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool create_folder(const std::string& path, uint32_t* win_error) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  const int err = errno;
  if (err == EEXIST && is_folder(path)) return true;
  set_error(win_error, err);
  return false;
}

bool create_folders(const std::string& path, uint32_t* win_error) {
  if (path.empty()) return false;
  if (is_folder(path)) return true;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!create_folders(path.substr(0, slash), win_error)) return false;
  }
  return create_folder(path, win_error);
}

std::optional<std::string> read_file(const std::string& path, uint32_t* win_error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_error(win_error, errno);
    return std::nullopt;
  }
  // Read straight into the string: callers include 64 KiB render threads, so no large
  // buffer may live on the stack.
  std::string out;
  size_t used = 0;
  for (;;) {
    if (out.size() - used < 4096) out.resize(out.size() < 4096 ? 8192 : out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_error(win_error, errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  ::close(fd);
  return out;
}

namespace {

bool replace_through(const std::string& path, const std::string& tmp, int open_flags,
                     std::string_view data, ReplaceMode mode, uint32_t* win_error) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | open_flags, 0644);
  if (fd < 0) {
    set_error(win_error, errno);
    return false;
  }
  bool ok = write_all(fd, data);
  if (ok && mode == ReplaceMode::kWriteThrough) ok = ::fsync(fd) == 0;
  const int err = ok ? 0 : errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    set_error(win_error, ok ? errno : err);
    ::unlink(tmp.c_str());
    return false;
  }
  if (mode == ReplaceMode::kWriteThrough) {
    const int dfd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return true;
}

}  // namespace

bool write_file_replace(const std::string& path, std::string_view data, ReplaceMode mode,
                        uint32_t* win_error) {
  // A unique temporary name per process and call, so two writers never share one.
  static std::atomic<unsigned> counter{0};
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                          std::to_string(counter.fetch_add(1));
  return replace_through(path, tmp, O_EXCL, data, mode, win_error);
}

bool write_file_replace_via(const std::string& path, const std::string& temp,
                            std::string_view data, ReplaceMode mode, uint32_t* win_error) {
  return replace_through(path, temp, O_TRUNC, data, mode, win_error);
}

// The pid of a temporary name "<prefix><pid>.<n>" that write_file_replace makes; 0 for
// any other name.
static int replace_temp_pid(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return 0;
  const std::string_view rest = name.substr(prefix.size());
  const size_t dot = rest.find('.');
  const auto all_digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == s.npos;
  };
  if (dot == rest.npos || !all_digits(rest.substr(0, dot)) || !all_digits(rest.substr(dot + 1)))
    return 0;
  return std::atoi(std::string(rest.substr(0, dot)).c_str());
}

size_t remove_stale_replace_files(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  const std::string folder = folder_of(path);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(d)) {
    const int pid = replace_temp_pid(entry->d_name, prefix);
    // Our own pid may be a write in progress on another thread; a live pid is its writer.
    if (pid > 0 && pid != ::getpid() && !process_exists(pid)) stale.push_back(entry->d_name);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const std::string& name : stale) {
    if (::unlink(path_join(folder, name).c_str()) == 0) ++removed;
  }
  return removed;
}

bool delete_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool truncate_existing_file(const std::string& path, uint32_t* win_error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    if (win_error) *win_error = win_error_from_errno(errno);
    return false;
  }
  ::close(fd);
  return true;
}

uint32_t win_error_from_errno(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: return 2;        // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;       // ERROR_PATH_NOT_FOUND
    case EMFILE: case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EACCES: case EPERM: case EROFS: return 5;  // ERROR_ACCESS_DENIED
    case EBADF: return 6;         // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;        // ERROR_NOT_ENOUGH_MEMORY
    case EBUSY: case ETXTBSY: return 32;  // ERROR_SHARING_VIOLATION
    case ENOSPC: return 112;      // ERROR_DISK_FULL
    case EEXIST: return 183;      // ERROR_ALREADY_EXISTS
    case EINVAL: return 87;       // ERROR_INVALID_PARAMETER
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EPIPE: return 109;       // ERROR_BROKEN_PIPE
    case ETIMEDOUT: return 1460;  // ERROR_TIMEOUT
    case ECONNREFUSED: return 10061;  // WSAECONNREFUSED
    case ECONNRESET: return 10054;    // WSAECONNRESET
    case EADDRINUSE: return 10048;    // WSAEADDRINUSE
    case EHOSTUNREACH: return 10065;  // WSAEHOSTUNREACH
    case ENETUNREACH: return 10051;   // WSAENETUNREACH
    default: return static_cast<uint32_t>(err);
  }
}

}  // namespace platform
