// A filter-file path from any bytes: a path the EQ file routes accept is absolute, has no
// parent step, no NUL and no trailing "/" (but at the root), and names itself, not the
// target of a link.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/testing/fuzz_seeds.h"
#include "platform/fs.h"
#include "renderer/setup/eq_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({"/", "/tmp/", "/tmp/../etc", "relative/x", "/tmp//a.txt",
                              std::string("/tmp/\0x", 7)});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> path = to_local_path(text);
  if (!path) return 0;
  if (path->empty() || (*path)[0] != '/' || path->find("/..") != std::string::npos ||
      path->find('\0') != std::string::npos || (path->size() > 1 && path->back() == '/') ||
      platform::real_path(*path) != *path) {
    __builtin_trap();
  }
  return 0;
}
