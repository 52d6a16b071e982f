// Positioned writes over pwrite(2), flushes over fsync(2).
#include "platform/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace platform {

namespace {

// Takes an errno value and translates it, so callers can also pass a code of their own choosing,
// such as ENOSPC.
void set_error(uint32_t* win_error, int err) {
  if (win_error) *win_error = win_error_from_errno(err);
}

// The mode matters only when flags contain O_CREAT, and the process umask reduces it further.
FileHandle open_for_write(const std::string& path, int flags, uint32_t* win_error) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) set_error(win_error, errno);
  return fd < 0 ? kInvalidFile : fd;
}

}  // namespace

FileHandle file_create_write(const std::string& path, uint32_t* win_error) {
  const FileHandle fd = open_for_write(path, O_WRONLY | O_CREAT | O_TRUNC, win_error);
  if (fd != kInvalidFile) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// Without O_CREAT or O_TRUNC, a missing file is an error and existing contents stay.
FileHandle file_open_read_write(const std::string& path, uint32_t* win_error) {
  return open_for_write(path, O_RDWR, win_error);
}

// Continues after partial writes: if 6 of 10 bytes go out, the next pass writes 4 at offset + 6.
// The offset is tested on each pass because it moves; with n = 0 nothing is tested or written and
// the result is true.
bool file_write_at(FileHandle file, uint64_t offset, const void* data, size_t n,
                   uint32_t* win_error) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      set_error(win_error, EINVAL);
      return false;
    }
    const ssize_t done = ::pwrite(file, p, n, static_cast<off_t>(offset));
    if (done < 0) {
      // Nothing has advanced yet, so the same range is tried again.
      if (errno == EINTR) continue;
      set_error(win_error, errno);
      return false;
    }
    // A write without progress would repeat forever, so it is reported as a full disk.
    if (done == 0) {
      set_error(win_error, ENOSPC);
      return false;
    }
    p += done;
    n -= static_cast<size_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return true;
}

bool file_flush(FileHandle file, uint32_t* win_error) {
  if (::fsync(file) == 0) return true;
  set_error(win_error, errno);
  return false;
}

// The steps are not undone on failure: if fchmod fails, the new owner may already be in place.
bool file_copy_owner_mode(FileHandle file, const std::string& from, uint32_t* win_error) {
  struct stat source {}, own {};
  if (::stat(from.c_str(), &source) != 0 || ::fstat(file, &own) != 0) {
    set_error(win_error, errno);
    return false;
  }
  // Skipping fchown when owner and group already match lets a process without the right to change
  // them succeed.
  if ((source.st_uid != own.st_uid || source.st_gid != own.st_gid) &&
      ::fchown(file, source.st_uid, source.st_gid) != 0) {
    set_error(win_error, errno);
    return false;
  }
  // After the owner: a change of owner may clear the set-id bits.
  if (::fchmod(file, source.st_mode & 07777) != 0) {
    set_error(win_error, errno);
    return false;
  }
  return true;
}

}  // namespace platform
