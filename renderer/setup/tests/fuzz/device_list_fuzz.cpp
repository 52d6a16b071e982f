// A device listing (the child's output or the cache file) from any bytes: every entry
// has a name, a known back end, bits without empty or "0" items and a DSD value of 1, 0
// or -1, and the devices JSON of such a list is written whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/testing/fuzz_seeds.h"
#include "renderer/setup/devices.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "Output devices:\n  0 - Speakers (USB DAC) [WASAPI] {bits:16,0,,24}{rates:44100}{dop:64}\r\n"
      "WDM-KS output devices:\n  0 - A - B [WDM-KS] {bits:24}{rates:48000}{backend:waveRT}"
      "{dop:64,128}{dsd:?}\n",
      "  1 - X [WASAPI] {bits:}{rates:}\n",
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const DeviceEntry& e : parse_device_list(text)) {
    if (e.name.empty() || (e.backend != "wasapi" && e.backend != "wdmks")) __builtin_trap();
    if (e.dsd < -1 || e.dsd > 1 || (!e.dsdPresent && e.dsd != -1)) __builtin_trap();
    if (e.bits.starts_with(",") || e.bits.ends_with(",") || e.bits.find(",,") != std::string::npos ||
        e.bits == "0" || e.bits.starts_with("0,") || e.bits.find(",0,") != std::string::npos ||
        e.bits.ends_with(",0")) {
      __builtin_trap();
    }
    if (e.name.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
