// Run routine of the renderer: the same steps in the console and as a service. Runs on
// the main thread; every network thread it starts gets its own copy of the settings.
#include "renderer/host/run.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/console_stop.h"
#include "common/log.h"
#include "common/net.h"
#include "common/network_wait.h"
#include "common/service.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "renderer/host/cmdline.h"
#include "common/config/config.h"
#include "renderer/host/dac_watch.h"
#include "renderer/host/engine_client.h"
#include "renderer/host/engine_host.h"
#include "renderer/upnp/gena.h"
#include "renderer/upnp/http_server.h"
#include "renderer/playback/openhome.h"
#include "renderer/playback/player_events.h"
#include "renderer/setup/status_stream.h"
#include "renderer/upnp/ssdp.h"
#include "update/update_client.h"

namespace {

constexpr const char* kProductVersion = "Orvel Dravik Network Renderer 0.6.7";
constexpr uint32_t kWaitPidMs = 15000;
constexpr uint32_t kInternetWaitSec = 30;

// Builds the list that the SSDP thread is started with. It always holds one device. The three UPnP
// services are fixed, and the OpenHome service types are appended only when config.openHome is on,
// so what is announced follows the setting.
std::vector<SsdpDevice> renderer_ssdp_devices(const Config& config) {
  SsdpDevice device;
  device.udn = config.udn;
  device.device_type = "urn:schemas-upnp-org:device:MediaRenderer:1";
  device.description_path = "/renderer/description.xml";
  device.server = ssdp_server_token();
  device.service_types = {"urn:schemas-upnp-org:service:AVTransport:1",
                         "urn:schemas-upnp-org:service:RenderingControl:1",
                         "urn:schemas-upnp-org:service:ConnectionManager:1"};
  if (config.openHome) {
    for (const std::string& name : openhome_service_names())
      device.service_types.push_back(openhome_service_type(name));
  }
  return {device};
}

// True when the HTTP server could bind its port now: bound the way the server binds it
// (all interfaces, address reuse on), then let go at once.
bool http_port_free(uint32_t port) {
  // Tested before the port is narrowed to 16 bits for the bind: 73836, for example, would become
  // 8300 there, and the probe would answer for the wrong port.
  if (port == 0 || port > 65535) return true;  // the server reports its own failure
  const platform::Socket probe = platform::tcp_socket();
  if (probe == platform::kInvalidSocket) return true;  // the server reports its own failure
  platform::socket_set_reuse_address(probe, true);
  const bool bound =
      platform::socket_bind(probe, {platform::kIpv4Any, static_cast<uint16_t>(port)}) == 0;
  // The probe has to be closed before the HTTP thread binds the same port; only the result of the
  // bind is kept.
  platform::socket_close(probe);
  return bound;
}

}  // namespace

// Takes its settings from playerevents rather than from the caller, so it can be called from
// places that hold no Config. The mask is 3 with OpenHome on and 1 without, which leaves the
// second bit out when there is no OpenHome to notify.
uint32_t final_gena_notify(uint32_t ms) {
  const Config copy = playerevents::started_config();
  notify_subscribers(copy, copy.openHome ? 3u : 1u);
  return wait_notify_idle(ms);
}

int run_renderer(const Config& settings) {
  // A working copy, because bindIp may be filled in below; the caller's settings stay as they
  // were.
  Config config = settings;
  const bool as_service = running_as_service();

  // Has to come before the port test: the process waited for may still hold the HTTP port, and
  // this run would then end with 1. The wait is bounded at 15 seconds and its result is not looked
  // at, so the start goes on either way.
  if (config.waitPid != 0) platform::wait_for_process_end(static_cast<int>(config.waitPid), kWaitPidMs);

  // A second renderer on the same data folder would share the first one's log and have
  // neither HTTP nor event port: it says so on its console before it touches the log.
  if (!http_port_free(config.httpPort)) {
    std::fprintf(stderr,
                 "%s: HTTP port %u is already in use -- is this renderer running already? "
                 "Stop the other program or change httpPort in %s\n",
                 kProductVersion, config.httpPort, config.iniPath.c_str());
    return 1;
  }

  bool log_open = false;
  // An empty logFile and a file that cannot be opened end the same way: log_open stays false,
  // stderr goes to "NUL" and logging is switched off.
  if (!config.logFile.empty()) log_open = platform::reopen_stream_append(stderr, config.logFile);
  if (!log_open) platform::reopen_stream_append(stderr, "NUL");
  set_logging(log_open);

  // These messages were queued while the settings were loaded, before there was a log to write
  // them to, so they can only go out after set_logging.
  log_startup_warnings();
  log_cpu_report();

  winsock_startup();
  if (as_service) {
    // Reported ahead of the network wait, which can take up to 30 seconds, and once more when the
    // threads have been started.
    report_service_running();
  } else {
    install_console_stop([] {
      ssdp_byebye();
      engine_host_stop();
    });
  }

  wait_for_network(config.bindIp, kInternetWaitSec);
  // Detection comes after the wait, because there may be no LAN address until the network is up.
  // The result is stored in config so that the copies handed out below carry it too; a configured
  // bindIp is left alone.
  if (config.bindIp.empty()) config.bindIp = detect_local_ip();
  const std::string ip = config.bindIp;

  if (log_open) {
    std::printf("%s - \"%s\"\n", kProductVersion, config.friendlyName.c_str());
    std::printf("Setup page: http://%s:%u/renderer/setup\n", dns_host_name(ip).c_str(),
                config.httpPort);
    std::printf("Logging to %s\n", config.logFile.c_str());
    std::printf("Close this window or press Ctrl+C to stop.\n\n");
    // Flushed because the main thread soon blocks in the joins, and buffered text could otherwise
    // stay unseen for the whole run.
    std::fflush(stdout);
  }
  if (logging_on()) {
    std::string line = std::string(kProductVersion) + " starting";
    if (as_service) line += " as a Windows service";
    line += ": friendly-name=\"" + config.friendlyName + "\" udn=" + config.udn +
            " http-port=" + std::to_string(config.httpPort) +
            " event-port=" + std::to_string(config.eventPort) + " ip=" + ip + " device=\"" +
            config.outputDevice + "\" config=" + config.iniPath;
    log_line(LOG_INFO, "main", line);
    if (ip == "127.0.0.1")
      log_line(LOG_WARN, "main",
               "could not detect a LAN address -- control points on other machines will not "
               "find this renderer; set bindIp in the ini file");
  }

  if (config.openHome) start_openhome(config, ip);
  // Started before the engine, which is handed playerevents::raise and may call it as soon as it
  // runs.
  playerevents::start(config);
  load_subscriptions(config);
  // The engine call must stay on the left of the &&: with logging_on() first, a run without a log
  // would never start the engine. A failure is only logged and the run goes on.
  if (!engine_host_init(config, playerevents::raise, nullptr) && logging_on())
    log_line(LOG_ERROR, "main", "audio engine failed to start -- the setup page is still available");
  update_client_start(config.iniPath, {[] {
                                         EngineStatus status;
                                         engine_status(&status);
                                         return status.state;
                                       },
                                       wake_status_streams});
  start_dac_watch(config);

  // The thread arguments are copied here, so config must be complete by now; a later change to the
  // local variable would not reach any of the three threads.
  std::thread ssdp_thread(run_ssdp, config, renderer_ssdp_devices(config));
  std::thread http_thread(run_http_server, config, ip);
  std::thread gena_thread(run_gena_listener, config);
  if (logging_on()) log_line(LOG_INFO, "main", "all subsystem threads started");
  report_service_running();

  // The main thread spends the run in these joins. The engine and Winsock are shut down only after
  // all three network threads have ended, since they need their sockets until then.
  ssdp_thread.join();
  http_thread.join();
  gena_thread.join();

  engine_host_stop();
  winsock_cleanup();
  return 0;
}
