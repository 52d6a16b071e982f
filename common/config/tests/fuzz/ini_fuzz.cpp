// Halvex.ini from any bytes: the reader takes whatever the file holds, and what the writer
// makes of the result reads back to the same file (no setting is lost or changed by a
// save and a restart).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/config/ini_file.h"
#include "common/settings_file.h"
#include "common/testing/fuzz_folder.h"
#include "common/testing/fuzz_seeds.h"
#include "common/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fixtures::FuzzFolder folder;
  const std::string path = folder.write("Halvex.ini", data, size);
  const std::string written = format_config_file(reload_config(path));
  const auto* bytes = reinterpret_cast<const uint8_t*>(written.data());
  folder.write("Halvex.ini", bytes, written.size());
  if (format_config_file(reload_config(path)) != written) __builtin_trap();
  reset_startup_warnings();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Config config;
  config.outputDevice = "USB DAC";
  const std::string defaults = format_config_file(config);
  fixtures::write_fuzz_seeds({
      defaults,
      defaults + "[DAC USB DAC]\r\neqEnabled=1\r\neqBand1=peak,1000,-3,1.41\r\nmaxSampleRate=192000\r\n",
      "[UPnP]\nfriendlyName=Den\nhttpPort=9000\n[Audio]\noutputDevice=wdmks:Speakers (2- USB DAC)\n"
      "eqPreamp=-3.5\neqLowCut=on,20,12\n",
  });
  return 0;
}
