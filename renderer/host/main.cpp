// Entry of the renderer program Halvex: settings from the ini file and the command line,
// then exactly one mode. Runs on the process's first thread before any other thread.
#include <cstdio>
#include <utility>

#include "common/cpu_layout.h"
#include "engine/engine_main.h"
#include "renderer/host/cmdline.h"
#include "common/config/config.h"
#include "renderer/host/run.h"

namespace {

constexpr const char* kWrittenBy = "Orvel Dravik Network Renderer 0.6.7";

// Windows service modes need the service manager, which this build does not offer yet.
int service_mode_unavailable(const char* option) {
  std::fprintf(stderr, "%s: Windows services are not available in this build\n", option);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Config config = load_config(argc, argv);

  if (config.listDevices) {
    list_output_devices(config.listDevicesFull);
    return 0;
  }
  if (config.eqSelftest) return run_eq_selftest(config);
  if (!config.engineSelftest.empty()) {
    return run_engine_selftest(config.engineSelftest, config.selftestRate,
                               config.selftestContainer, config.selftestDop,
                               config.selftestSeek);
  }
  if (config.engineMode) return engine_main(config);
  if (config.installService) return service_mode_unavailable("--install-service");
  if (config.uninstallService) return service_mode_unavailable("--uninstall-service");
  if (config.restartServiceAfter != 0) return service_mode_unavailable("--restart-service-after");

  // Logged by the run routine once the log is open.
  for (CpuReportLine& line : cpu_layout_start(config.pinCores, kWrittenBy)) {
    cpu_report_add(line.warning, std::move(line.text));
  }

  // No service dispatcher on this platform yet: the console run.
  Config run_copy = config;
  return run_renderer(run_copy);
}
