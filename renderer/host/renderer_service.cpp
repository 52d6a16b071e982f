// The renderer as a system service (see renderer_service.h).
#include "renderer/host/renderer_service.h"

#include <cstdio>
#include <cstdlib>

#include "common/config/config.h"
#include "common/log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "renderer/host/engine_host.h"
#include "renderer/host/run.h"
#include "renderer/upnp/gena.h"
#include "renderer/upnp/ssdp.h"

namespace {

// Spent inside the engine stop, so it counts against the 30000 ms hint that the stop sequence
// reports first.
constexpr uint32_t kFinalNotifyMs = 3000;
constexpr uint32_t kStopWaitHintMs = 30000;

}  // namespace

ServiceProgram renderer_service_program(const Config& config) {
  return suite_service_program(
      "Halvex", "Orvel Dravik Network Renderer",
      "bit-perfect UPnP/DLNA and OpenHome renderer. Plays music sent by control points such as "
      "JPLAY or mConnect, from servers such as MinimServer, Tidal and Qobuz. Set up at "
      "http://<this PC>:8300/renderer/setup",
      config.httpPort, config.eventPort);
}

void renderer_service_stop() {
  set_service_status(kStateStopPending, 0, kStopWaitHintMs);
  // The callback runs once the DAC is closed, or at once when no engine runs, so the last
  // notification does not hold the output device.
  engine_host_stop([] { final_gena_notify(kFinalNotifyMs); });
  save_subscriptions();
  ssdp_byebye();
  if (logging_on()) log_line(LOG_INFO, "service", "service stopped");
  set_service_status(kStateStopped, 0, 0);
  // _Exit flushes no stdio buffers and runs no static destructors, which detached engine threads
  // could still depend on; hence the explicit flushes.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void renderer_restart_service() {
  const std::string pid = std::to_string(platform::current_process_id());
  if (platform::spawn_detached(platform::exe_path(), {"--restart-service-after", pid})) {
    if (logging_on()) log_line(LOG_INFO, "service", "restarting the service with the new settings");
    // Ends the process with _Exit(0), so everything below runs only when the helper could not be
    // spawned.
    renderer_service_stop();
  }
  if (logging_on()) {
    log_line(LOG_ERROR, "service",
             "could not start the restart helper (error " +
                 std::to_string(platform::last_system_error()) +
                 ") -- Windows will restart the service");
  }
  // Stopped is never reported on this path: the service manager treats a process that ends without
  // it as failed, which is what its recovery restart reacts to.
  set_service_status(kStateStopPending, 0, 8000);
  ssdp_byebye();
  engine_host_stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}
