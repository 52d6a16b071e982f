// Halvex.probe from any bytes: reading takes whatever the file holds, and once a device's
// line is written, reading finds exactly what was written, whatever else the file held.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/testing/fuzz_folder.h"
#include "engine/output/probe_cache.h"
#include "common/testing/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fixtures::FuzzFolder folder;
  const std::string path = folder.write("Halvex.probe", data, size);
  probe_cache_set_path(path.c_str());

  // The device named at the start of the file, as a real cache would begin.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string device(text.substr(0, text.find_first_of(std::string_view("\t\r\n\0", 4))));
  if (device.empty()) device = "D";

  uint32_t rates[20], bits[4];
  ProbeTable table;
  for (const char letter : {'w', 'k'}) probe_cache_read(device.c_str(), letter, rates, bits, &table);

  const uint32_t written_rates[20] = {96000, 48000, 44100};
  const uint32_t written_bits[4] = {16, 24};
  ProbeTable written;
  written.count = 2;
  written.entry_rate[0] = 44100;
  written.entry_bits[0] = 16;
  written.packed_ok[0] = true;
  written.entry_rate[1] = 96000;
  written.entry_bits[1] = 24;
  written.padded_ok[1] = true;
  probe_cache_write(device.c_str(), 'k', written_rates, written_bits, written);
  if (!probe_cache_read(device.c_str(), 'k', rates, bits, &table)) __builtin_trap();
  if (std::memcmp(rates, written_rates, sizeof rates) != 0) __builtin_trap();
  if (std::memcmp(bits, written_bits, sizeof bits) != 0) __builtin_trap();
  if (table.count != 2 || table.entry_rate[1] != 96000 || !table.padded_ok[1] || table.packed_ok[1])
    __builtin_trap();
  if (probe_cache_read(device.c_str(), 'w', rates, bits, &table)) __builtin_trap();  // replaced
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "Example DAC\tw\t384000,192000,96000,48000,44100\t16,24,32\t44100:16:1:1;48000:24:0:1;96000:32:1:0\r\n"
      "Example DAC\tk\t96000\t24\t96000:24:1:1\n",
  });
  return 0;
}
