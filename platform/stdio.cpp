#include "platform/stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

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

PipeHandle standard_input_handle() {
  return ::fcntl(STDIN_FILENO, F_GETFD) == -1 ? kInvalidPipe : STDIN_FILENO;
}

PipeHandle standard_output_handle() {
  return ::fcntl(STDOUT_FILENO, F_GETFD) == -1 ? kInvalidPipe : STDOUT_FILENO;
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
