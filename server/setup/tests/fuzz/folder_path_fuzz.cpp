// Folder picker and folder settings paths from any bytes: what is accepted is absolute,
// has no empty, "." or ".." part and no trailing "/" (but "/" itself), and is accepted
// again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/testing/fuzz_seeds.h"
#include "server/setup/folder_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string n = normalised_folder(path);
  if (n.empty()) return 0;
  if (n[0] != '/') __builtin_trap();
  if (n.size() > 1 && n.back() == '/') __builtin_trap();
  if (n.find("//") != std::string::npos) __builtin_trap();
  const std::string wrapped = n + "/";
  if (wrapped.find("/./") != std::string::npos || wrapped.find("/../") != std::string::npos) __builtin_trap();
  if (normalised_folder(n) != n) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({"/mnt/music/", "/a/../b", "//", "relative", "/x/./y", "/Disc 1"});
  return 0;
}
