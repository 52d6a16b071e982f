#include "platform/stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool closed_at_start[3] = {};

// Runs before any static object of the program is made. A standard descriptor that was
// closed when the process started is remembered and held on /dev/null, so that no file,
// socket or event opened later takes its number: a request reader would read from it,
// and log lines or frames would be written into it.
__attribute__((constructor(101))) void hold_closed_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    closed_at_start[fd] = true;
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

bool usable(int fd) { return !closed_at_start[fd] && ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

bool reopen_stream_append(FILE* stream, const std::string& path) {
  const std::string target = (path == "NUL") ? "/dev/null" : path;
  if (std::freopen(target.c_str(), "a", stream)) return true;
  std::freopen("/dev/null", "a", stream);
  return false;
}

bool truncate_stream(FILE* stream) {
  std::fflush(stream);
  const int fd = fileno(stream);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;  // /dev/null, a console
  if (::ftruncate(fd, 0) != 0) return false;
  std::fseek(stream, 0, SEEK_SET);  // later lines start at 0, append mode or not
  return true;
}

PipeHandle standard_input_handle() { return usable(STDIN_FILENO) ? STDIN_FILENO : kInvalidPipe; }

PipeHandle standard_output_handle() {
  return usable(STDOUT_FILENO) ? STDOUT_FILENO : kInvalidPipe;
}

int take_standard_output(PipeHandle* frames) {
  *frames = kInvalidPipe;
  std::fflush(stdout);
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return -1;
  *frames = copy;
  // freopen keeps descriptor 1, now on /dev/null; the copy stays on the pipe.
  if (!std::freopen("/dev/null", "w", stdout)) {
    // The runtime's stream is unusable then; at least keep raw writes off the pipe.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::close(null_fd);
    }
  }
  return 0;
}

void unbuffer_standard_error() { std::setvbuf(stderr, nullptr, _IONBF, 0); }

}  // namespace platform
