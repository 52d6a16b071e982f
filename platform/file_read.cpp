// Local file reads over open(2), with O_DIRECT for the unbuffered form.
#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fs.h"

namespace platform {

namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;

// Shared by the whole process and read on each open and read, so a change also affects handles
// that are already open.
std::atomic<UnbufferedFault> fault{UnbufferedFault::kNone};

void set_error(uint32_t* win_error, uint32_t code) {
  if (win_error) *win_error = code;
}

// A handle is a bare descriptor with no record of how it was opened, so the kernel is asked for
// its flags. If that query fails, the file counts as buffered.
bool direct_io(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0;
}

}  // namespace

FileHandle file_open_read(const std::string& path, bool unbuffered, uint32_t* win_error) {
  if (unbuffered && fault.load() == UnbufferedFault::kRefuseOpen) {
    set_error(win_error, kErrorInvalidParameter);
    return kInvalidFile;
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer (and a device must not wait for
  // its carrier); only regular files are taken, after which reads block as usual.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (unbuffered) flags |= O_DIRECT;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved first, because the stat call below may overwrite errno.
    const int err = errno;
    // O_DIRECT is refused (EINVAL) before the kind of file is looked at.
    struct stat named {};
    const bool not_a_file = err == EINVAL && ::stat(path.c_str(), &named) == 0 &&
                            !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode);
    set_error(win_error, not_a_file ? kErrorNotAFile : win_error_from_errno(err));
    return kInvalidFile;
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the answer holds for this very file even
  // if the name is replaced meanwhile.
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder and a failed fstat both give access denied; other non-regular files give
    // kErrorNotAFile.
    set_error(win_error, known && !S_ISDIR(st.st_mode) ? kErrorNotAFile : kErrorAccessDenied);
    return kInvalidFile;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!unbuffered) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

FileHandle file_open_random(const std::string& path, uint32_t* win_error) {
  const FileHandle fd = file_open_read(path, false, win_error);
  // Replaces the sequential hint that file_open_read has just set for the whole file.
  if (fd != kInvalidFile) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return fd;
}

void file_close(FileHandle file) {
  if (file != kInvalidFile) ::close(file);
}

bool file_size(FileHandle file, uint64_t* size, uint32_t* win_error) {
  struct stat st {};
  if (::fstat(file, &st) != 0) {
    set_error(win_error, win_error_from_errno(errno));
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool file_seek(FileHandle file, uint64_t offset, uint32_t* win_error) {
  // The range test comes first because off_t is signed: a larger offset would turn negative in the
  // cast. It also decides the error below, as errno means something only if lseek ran.
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      ::lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) {
    set_error(win_error, offset > static_cast<uint64_t>(INT64_MAX) ? kErrorInvalidParameter
                                                                   : win_error_from_errno(errno));
    return false;
  }
  return true;
}

// Retries when a signal interrupts the read, but may still return fewer bytes than asked; callers
// that need all of them must loop.
long long file_read(FileHandle file, void* buffer, size_t n, uint32_t* win_error) {
  if (fault.load() == UnbufferedFault::kRefuseRead && direct_io(file)) {
    set_error(win_error, kErrorInvalidParameter);
    return -1;
  }
  ssize_t got;
  do {
    got = ::read(file, buffer, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    set_error(win_error, win_error_from_errno(errno));
    return -1;
  }
  return got;
}

// Uses pread, so the position kept by file_seek and file_read is neither used nor changed.
long long file_read_at(FileHandle file, uint64_t offset, void* buffer, size_t n,
                       uint32_t* win_error) {
  if (fault.load() == UnbufferedFault::kRefuseRead && direct_io(file)) {
    set_error(win_error, kErrorInvalidParameter);
    return -1;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    set_error(win_error, kErrorInvalidParameter);
    return -1;
  }
  ssize_t got;
  do {
    got = ::pread(file, buffer, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    set_error(win_error, win_error_from_errno(errno));
    return -1;
  }
  return got;
}

// Loops over short reads: for n = 10 and a first read of 6, the next asks for 4 bytes at offset +
// 6. A count of 0 means the file ended early and gives false. With n = 0 it returns true without
// reading.
bool file_read_exact_at(FileHandle file, uint64_t offset, void* buffer, size_t n) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    // Unsigned addition wraps, so a sum smaller than offset shows the overflow.
    if (offset + done < offset) return false;  // past 2^64
    const long long got = file_read_at(file, offset + done, out + done, n - done, nullptr);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

void set_unbuffered_fault_for_tests(UnbufferedFault f) { fault.store(f); }

}  // namespace platform
