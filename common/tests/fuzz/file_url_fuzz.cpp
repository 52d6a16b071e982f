// "file:" addresses from any bytes: a path comes out absolute and free of NUL, and its own
// address reads back as the same path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "common/testing/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto path = file_url_to_path(url);
  if (path) {
    if (path->empty() || (*path)[0] != '/') __builtin_trap();
    if (path->find('\0') != std::string::npos) __builtin_trap();
    if (file_url_to_path(path_to_file_url(*path)) != path) __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({"file:///home/a%20b.flac", "file://localhost/caf%C3%A9.wav?x#y", "file:/x", "file:///Caf%E9%5C.flac"});
  return 0;
}
