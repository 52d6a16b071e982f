// The media server as a system service and its restarts (see server_service.h).
#include "server/host/server_service.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/system.h"
#include "server/content/server_ssdp.h"
#include "server/host/server_config.h"
#include "server/host/server_log.h"

namespace {

// Ends the server process in an orderly way and, for a restart, first starts the process that
// brings it back. Each ending says goodbye on the network through server_ssdp_byebye and leaves
// through end_process; in the service the state is reported to the service manager as well.
constexpr uint32_t kStopWaitHintMs = 5000;
constexpr uint32_t kRestartPauseMs = 400;  // the reply to the browser goes out first

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, which other threads still running could trip over;
  // it need not flush stdio either, hence the two calls before it.
  std::_Exit(code);
}

}  // namespace

ServiceProgram server_service_program(const ServerConfig& config) {
  return suite_service_program(
      "Biblorn", "Orvel Dravik Media Server",
      "music library server: serves the music library on this PC to control points such as "
      "JPLAY or mConnect. Set up at http://<this PC>:9400/setup",
      static_cast<uint32_t>(config.httpPort), static_cast<uint32_t>(config.eventPort));
}

void server_service_stop() {
  // Reported before the goodbye, so the service manager knows to allow up to 5000 ms.
  set_service_status(kStateStopPending, 0, kStopWaitHintMs);
  server_ssdp_byebye();
  if (logging_on() && log_info_on()) log_line(LOG_INFO, "service", "service stopped");
  set_service_status(kStateStopped, 0, 0);
  end_process(0);
}

void server_restart_service() {
  const std::string pid = std::to_string(platform::current_process_id());
  // The helper has to be started first, since server_service_stop never returns.
  if (platform::spawn_detached(platform::exe_path(), {"--restart-service-after", pid})) {
    if (logging_on() && log_info_on())
      log_line(LOG_INFO, "service", "restarting the service with the new settings");
    server_service_stop();
  }
  if (logging_on()) {
    log_line(LOG_ERROR, "service",
             "could not start the restart helper (error " + std::to_string(platform::last_system_error()) +
                 ") - Windows will restart the service");
  }
  // kStateStopped is not reported on this path: ending with code 1 while still pending is what
  // marks the end as a failure.
  set_service_status(kStateStopPending, 0, kStopWaitHintMs);
  server_ssdp_byebye();
  end_process(1);
}

void restart_server() {
  platform::sleep_ms(kRestartPauseMs);
  // Does not return in the service, so the lines below run only in the console.
  if (running_as_service()) server_restart_service();
  const std::string pid = std::to_string(platform::current_process_id());
  // Started before the goodbye: if it fails, this instance serves on and control points have not
  // been told that it left.
  if (!platform::spawn_detached(platform::exe_path(), {"--wait-pid", pid})) {
    if (logging_on()) {
      log_line(LOG_ERROR, "setup",
               "restart failed: could not start a new instance (error " +
                   std::to_string(platform::last_system_error()) + ")");
    }
    return;
  }
  if (logging_on() && log_info_on()) log_line(LOG_INFO, "setup", "restarting with the new settings");
  server_ssdp_byebye();
  end_process(0);
}
