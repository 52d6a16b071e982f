#include "platform/stdio.h"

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
  return ::ftruncate(fd, 0) == 0;
}

}  // namespace platform
