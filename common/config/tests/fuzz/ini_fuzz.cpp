// Halvex.ini from any bytes: the reader takes whatever the file holds, and what the writer
// makes of the result reads back to the same settings (no setting is lost or changed by a
// save and a restart).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/config/dac_settings.h"
#include "common/config/ini_file.h"
#include "common/settings_file.h"
#include "common/testing/fuzz_folder.h"
#include "common/testing/fuzz_seeds.h"
#include "common/config/config.h"

namespace {

// The file without its outputDevice line: a save may write the device in its normal form
// ("wdmks: X" as "wdmks:X"), which names the same DAC.
std::string without_device(const std::string& text) {
  const size_t at = text.find("\noutputDevice=");
  if (at == std::string::npos) return text;
  return text.substr(0, at) + text.substr(text.find('\n', at + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fixtures::FuzzFolder folder;
  const std::string path = folder.write("Halvex.ini", data, size);
  const Config first = reload_config(path);
  const std::string written = format_config_file(first);
  folder.write("Halvex.ini", reinterpret_cast<const uint8_t*>(written.data()), written.size());
  const Config second = reload_config(path);
  if (without_device(format_config_file(second)) != without_device(written)) __builtin_trap();
  if (dac_key(second.outputDevice) != dac_key(first.outputDevice)) __builtin_trap();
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
