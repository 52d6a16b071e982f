// A USB configuration descriptor from any bytes: the raw-stream walk answers -1, 0 or 1
// and never reads past the bytes it was given (the sanitizers see any overread).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/output/wdmks_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // an exact-size copy, so that a read past the end is one past a heap block
  const std::vector<uint8_t> bytes(data, data + size);
  const int r = usb_descriptor_raw_stream(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  if (r < -1 || r > 1) std::abort();
  return 0;
}
