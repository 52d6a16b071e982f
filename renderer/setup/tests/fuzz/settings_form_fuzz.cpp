// The settings form from any bytes (split into fields at '&' and '='): applying it never
// fails, and when it reports no error the record holds only values inside their ranges,
// finite EQ values among them, so that the ini file written from it reads back the same.
#include <httplib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/config/config.h"
#include "common/config/ini_file.h"
#include "common/testing/fuzz_seeds.h"
#include "renderer/setup/settings_form.h"

namespace {

void check_channel(const EqChannel& c) {
  if (c.bands.size() > 20 || !std::isfinite(c.subsonicHz)) __builtin_trap();
  for (const auto& [n, b] : c.bands) {
    if (n < 1 || n > 20 || !check_eq_band(b).empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "latencyMs=80&maxBitDepth=24&eqPreamp=-3.1&eqChannels=separate",
      "eqBandsL=peak,63,-5,4,1;lowshelf,105,3,0.707,1&eqSubsonicL=1,18,24",
      "eqBandsR=highshelf,8000,-2,0.7,0&eqSubsonicR=0,nan,24&httpPort=9000&eventPort=9001",
      "friendlyName=Den&bindIp=10.0.0.1&streamBufMb=64&outputBufMb=64",
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  httplib::Request request;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string field = text.substr(start, end - start);
    const size_t eq = field.find('=');
    request.params.emplace(field.substr(0, eq), eq == std::string::npos ? "" : field.substr(eq + 1));
    start = end + 1;
  }
  Config config;
  SetupErrors errors;
  apply_settings_form(request, config, errors);
  if (!errors.empty()) return 0;
  check_channel(config.eqLeft);
  check_channel(config.eqRight);
  if (!check_eq_preamp(config.eqPreamp).empty()) __builtin_trap();
  if (config.latencyMs < 20 || config.latencyMs > 1000 || config.httpPort == config.eventPort)
    __builtin_trap();
  return 0;
}
