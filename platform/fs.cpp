// Files and folders over POSIX calls.
#include "platform/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <set>
#include <vector>

#include "platform/dir_list.h"
#include "platform/process.h"

namespace platform {

namespace {

// Reads, writes, copies and replaces files over POSIX calls, with errno turned into Windows error
// numbers where a caller asks for them. Replacement content is first written under a temporary
// name and then renamed over the target, so whoever opens the target finds either the old content
// or the new. With kWriteThrough the data is fsynced before the rename and the folder after it.
// The calls share little state: the counter behind unique temporary names and the set of paths
// already cleared of leftovers.
void set_error(uint32_t* win_error, int err) {
  if (win_error) *win_error = win_error_from_errno(err);
}

// Textual only, the disk is not asked: "a/b" gives "a", "/b" gives "/", and a bare "b" gives "."
// so that the result can always be opened as a folder.
std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A write may take only part of the data, so the loop goes on from where the last one stopped. On
// false, errno still holds the cause, and part of the data may have been written.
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
  // readlink adds no terminating zero, so the string is built from the returned length. Empty when
  // the link cannot be read.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// An empty value removes the variable, so get_env then gives nullopt and not an empty string.
void set_env(const char* name, const std::string& value) {
  if (value.empty()) ::unsetenv(name);
  else ::setenv(name, value.c_str(), 1);
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // A copy, since a later change of the environment may invalidate the pointer getenv returned.
  return std::string(v);
}

// Adds a slash only where one is missing: "a" and "a/" with "b" both give "a/b". An empty folder
// leaves the name as it is, so it stays relative.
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

// Whole milliseconds since 1970, the rest cut off: 5 s and 250999999 ns give 5250. On false *ms is
// untouched.
bool file_last_write_ms(const std::string& path, int64_t* ms) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return true;
}

std::string real_path(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed here. It resolves links
  // and fails when a component does not exist, which gives the empty string.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string r(resolved);
  std::free(resolved);
  return r;
}

bool set_file_mode(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool create_folder(const std::string& path, uint32_t* win_error) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  const int err = errno;
  // An existing folder is success, so two callers making the same folder at once both succeed. Any
  // other kind of file under that name still fails, with 183.
  if (err == EEXIST && is_folder(path)) return true;
  set_error(win_error, err);
  return false;
}

// Works from the top down by recursion: for "a/b/c" with only "a" present, "a/b" is made first and
// then "a/b/c". The recursion ends at the first existing folder, or at a path with no parent left
// to cut off. Folders made before a failure stay.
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
    // At least 4096 bytes are free before each read, and the size doubles as needed. A file of
    // 10000 bytes read in full steps fills 8192, grows the string to 16384, takes the other 1808,
    // and is cut to 10000 after the read that returns 0.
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

// A rename or a new link lasts through a power loss only once the folder holding the name is on
// disk too. Best effort: the change has already taken effect, so a failure here is not reported.
void fsync_folder_of(const std::string& path) {
  const int dfd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool rename_over(const std::string& from, const std::string& to, ReplaceMode mode,
                 uint32_t* win_error) {
  // rename swaps the name in one step and works only within one file system, so the temporary file
  // must be on the same one as the target.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    set_error(win_error, errno);
    return false;
  }
  if (mode == ReplaceMode::kWriteThrough) fsync_folder_of(to);
  return true;
}

bool replace_through(const std::string& path, const std::string& tmp, int open_flags,
                     std::string_view data, ReplaceMode mode, uint32_t* win_error) {
  // open_flags decides what happens to an existing temporary file: O_EXCL refuses it, O_TRUNC
  // empties and reuses it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | open_flags, 0644);
  if (fd < 0) {
    set_error(win_error, errno);
    return false;
  }
  bool ok = write_all(fd, data);
  // The data must reach the disk before the rename does; otherwise a crash could leave the new
  // name on an empty or partial file.
  if (ok && mode == ReplaceMode::kWriteThrough) ok = ::fsync(fd) == 0;
  // Kept before close, which may overwrite errno.
  const int err = ok ? 0 : errno;
  ::close(fd);
  if (!ok) {
    set_error(win_error, err);
    ::unlink(tmp.c_str());
    return false;
  }
  if (!rename_over(tmp, path, mode, win_error)) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A unique temporary name beside path per process and call, so two writers never share
// one; remove_stale_replace_files knows the form.
std::string unique_temp_name(const std::string& path) {
  // The pid separates processes and the counter separates calls and threads within one: process
  // 4120 writing "a.conf" for the first time uses "a.conf.tmp.4120.0".
  static std::atomic<unsigned> counter{0};
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// Copies every byte of in to out from their current positions: in-kernel where the file
// systems allow it, else through a buffer.
bool copy_data(int in, int out) {
  for (;;) {
    // With null offsets the kernel moves the positions of both descriptors itself. Each call
    // copies at most 1 GiB and may copy less, so only 0, the end of the source, finishes the loop.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean that the in-kernel copy is not available here, not that the copy failed.
    // The positions already stand behind whatever was copied, so the buffer loop carries on from
    // there.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return false;
  }
  // On the heap, since 1 MiB would not fit the stack of a small thread.
  std::vector<char> buffer(1u << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
  }
}

// Opens the source of a copy: a regular file (a folder is access denied, as on Windows).
// -1 with *win_error set on failure.
int open_copy_source(const std::string& source, struct stat* st, uint32_t* win_error) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    set_error(win_error, errno);
    return -1;
  }
  if (::fstat(in, st) != 0 || !S_ISREG(st->st_mode)) {
    set_error(win_error, S_ISDIR(st->st_mode) ? EACCES : errno);
    ::close(in);
    return -1;
  }
  return in;
}

}  // namespace

// Copies content, owner, mode and times, and replaces an existing target only once the whole copy
// is on disk. When the source has another owner or group than this process runs as, the ownership
// must be passed on; if that is not permitted the copy fails and the target stays as it was.
bool copy_file(const std::string& source, const std::string& target, uint32_t* win_error) {
  struct stat st {};
  const int in = open_copy_source(source, &st, win_error);
  if (in < 0) return false;
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::string tmp = unique_temp_name(target);
  // 0600 until the copy is complete, so others cannot read the content before the source's own
  // mode is applied.
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    set_error(win_error, errno);
    ::close(in);
    return false;
  }
  // Set after the data is written, because each write would move the modification time again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The owner before the mode: a change of owner may clear the set-id bits.
  bool ok = copy_data(in, out) &&
            ((st.st_uid == ::geteuid() && st.st_gid == ::getegid()) ||
             ::fchown(out, st.st_uid, st.st_gid) == 0) &&
            ::fchmod(out, st.st_mode & 07777) == 0 && ::futimens(out, times) == 0 &&
            ::fsync(out) == 0;
  // Meaningful only when a step failed; taken before the two closes can change it.
  const int err = errno;
  ::close(in);
  ::close(out);
  if (!ok) {
    set_error(win_error, err);
    ::unlink(tmp.c_str());
    return false;
  }
  if (!rename_over(tmp, target, ReplaceMode::kWriteThrough, win_error)) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

namespace {

// CreateFile's CREATE_NEW and CopyFile's fail-if-exists report an existing file as 80.
void set_create_error(uint32_t* win_error, int err) {
  if (win_error) *win_error = err == EEXIST ? 80 : win_error_from_errno(err);
}

}  // namespace

// Like copy_file, but an existing target is kept and reported as 80. Only the content is copied:
// the new file belongs to the caller, with mode 0644 less the umask and fresh times.
bool copy_file_new(const std::string& source, const std::string& target, uint32_t* win_error) {
  struct stat st {};
  const int in = open_copy_source(source, &st, win_error);
  if (in < 0) return false;
  const std::string tmp = unique_temp_name(target);
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    set_error(win_error, errno);
    ::close(in);
    return false;
  }
  bool ok = copy_data(in, out) && ::fsync(out) == 0;
  // link replaces this value if it fails, so err names the step that went wrong even after the
  // unlink that follows in every case. After a successful link that unlink drops only the second
  // name of the file.
  int err = errno;
  ::close(in);
  ::close(out);
  // link(2) fails when the name exists: the check and the creation are one step.
  if (ok && ::link(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (!ok) {
    set_create_error(win_error, err);
    return false;
  }
  fsync_folder_of(target);
  return true;
}

bool write_new_file(const std::string& path, std::string_view data, uint32_t* win_error) {
  // O_EXCL makes the check and the creation one step, so of two callers only one gets the file. It
  // also means that the file removed after a failed write is the one this call made.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    set_create_error(win_error, errno);
    return false;
  }
  const bool ok = write_all(fd, data);
  const int err = errno;
  ::close(fd);
  if (!ok) {
    set_error(win_error, err);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

bool file_owner(const std::string& path, uint32_t* uid, uint32_t* gid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return true;
}

bool set_file_owner(const std::string& path, uint32_t uid, uint32_t gid) {
  return ::chown(path.c_str(), uid, gid) == 0;
}

bool file_facts(const std::string& path, FileFacts* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out->regular = S_ISREG(st.st_mode);
  out->folder = S_ISDIR(st.st_mode);
  // The permission bits with set-id and sticky bits, without the file type, which the two flags
  // above carry.
  out->mode = static_cast<unsigned>(st.st_mode & 07777);
  out->uid = st.st_uid;
  return true;
}

// Asks for the real user, not the effective one, and is also true for a folder that user may
// enter.
bool file_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Both outputs are set only on success; a failed stat leaves them untouched.
bool file_stamp(const std::string& path, uint64_t* size, uint64_t* modified, uint32_t* win_error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    set_error(win_error, errno);
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  *modified = file_time_from_unix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  return true;
}

bool move_file_replace(const std::string& from, const std::string& to, ReplaceMode mode,
                       uint32_t* win_error) {
  if (mode == ReplaceMode::kWriteThrough) {
    // fsync needs only a descriptor of the file, so read-only is enough. The content goes to disk
    // before the rename, as in replace_through.
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      set_error(win_error, errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
  }
  return rename_over(from, to, mode, win_error);
}

bool write_file_replace(const std::string& path, std::string_view data, ReplaceMode mode,
                        uint32_t* win_error) {
  // A writer killed half-way leaves its temporary file: the first write of each path in a
  // process clears those of writers that no longer run, so none piles up.
  static std::mutex cleaned_mutex;
  // Keyed by the path as the caller spells it and kept for the life of the process.
  static std::set<std::string> cleaned;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(cleaned_mutex);
    // Only the insert is under the lock; the scan of the folder runs outside it, so writers of
    // other paths do not wait for it.
    first = cleaned.insert(path).second;
  }
  if (first) remove_stale_replace_files(path);
  return replace_through(path, unique_temp_name(path), O_EXCL, data, mode, win_error);
}

// The caller picks the temporary name, and a leftover under it is emptied and reused. Two writers
// must not use the same name at once, and it has to be on the file system of path.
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
    // At most nine digits, so that atoi cannot overflow an int.
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == s.npos;
  };
  // Both parts must be pure digits: with the prefix "a.conf.tmp.", the name "a.conf.tmp.4120.7"
  // gives 4120, while "a.conf.tmp.4120.7.bak" gives 0 and is left alone.
  if (dot == rest.npos || !all_digits(rest.substr(0, dot)) || !all_digits(rest.substr(dot + 1)))
    return 0;
  return std::atoi(std::string(rest.substr(0, dot)).c_str());
}

// Returns how many files were removed; a folder that cannot be opened counts as 0. A leftover
// whose pid now belongs to another running process stays until a later call.
size_t remove_stale_replace_files(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  const std::string folder = folder_of(path);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  // Names are collected first and deleted after the listing is closed, so the folder does not
  // change while it is being read.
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

// Without O_CREAT a missing file is an error (2) and is not created.
bool truncate_existing_file(const std::string& path, uint32_t* win_error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    if (win_error) *win_error = win_error_from_errno(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// Refuses a symbolic link as the last part of the path, though links in the folders above it are
// followed. A missing or unreadable file also counts as kNotAFile. A size equal to max_bytes is
// still accepted, and out is empty on every result but kOk.
SmallFileRead read_regular_file(const std::string& path, uint64_t max_bytes, std::string* out) {
  out->clear();
  // O_NONBLOCK: a FIFO must not hold the caller until a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SmallFileRead::kNotAFile;
  struct stat st {};
  // Checked on the open descriptor, so the file that is tested is the file that is read, even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return SmallFileRead::kNotAFile;
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return SmallFileRead::kTooLarge;
  }
  // The size is fixed here: a file that grows is read only up to it, and one that shrinks ends the
  // loop early and gives kReadFailed.
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != out->size()) {
    out->clear();
    return SmallFileRead::kReadFailed;
  }
  return SmallFileRead::kOk;
}

// Several errno values may share one code, so the result cannot be turned back into errno. An
// unlisted value passes through as its own number: a rename across file systems gives EXDEV, 18 on
// Linux.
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

bool remove_empty_folder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

}  // namespace platform
