// Entry of the renderer program Halvex: settings from the ini file and the command line,
// then exactly one mode. Runs on the process's first thread before any other thread.
#include <cstdio>
#include <utility>

#include "common/cpu_layout.h"
#include "engine/engine_main.h"
#include "renderer/host/cmdline.h"
#include "common/config/config.h"
#include "renderer/host/renderer_service.h"
#include "renderer/host/run.h"

namespace {

constexpr const char* kWrittenBy = "Orvel Dravik Network Renderer 0.6.7";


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
  if (config.installService) return install_service(renderer_service_program(config));
  if (config.uninstallService) return uninstall_service(renderer_service_program(config));
  if (config.restartServiceAfter != 0) {
    return restart_service_after(renderer_service_program(config),
                                 static_cast<int>(config.restartServiceAfter));
  }

  // Logged by the run routine once the log is open.
  for (CpuReportLine& line : cpu_layout_start(config.pinCores, kWrittenBy)) {
    cpu_report_add(line.warning, std::move(line.text));
  }

  Config run_copy = config;
  int exit_code = 0;
  if (run_as_service(renderer_service_program(config), [&] { return run_renderer(run_copy); },
                     renderer_service_stop, &exit_code)) {
    return exit_code;
  }
  return run_renderer(run_copy);
}
