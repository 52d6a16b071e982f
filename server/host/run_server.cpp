// Run routine of the media server (see run_server.h). Runs on the main thread.
#include "server/host/run_server.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/console_stop.h"
#include "common/log.h"
#include "common/net.h"
#include "common/network_wait.h"
#include "common/service.h"
#include "common/settings_file.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "server/content/didl.h"
#include "server/content/http_server.h"
#include "server/update/update_front.h"
#include "server/enrich/enrich_store.h"
#include "server/host/server_cpu.h"
#include "server/enrich/musicbrainz.h"
#include "server/host/server_log.h"
#include "server/library/scan.h"
#include "server/host/server_version.h"
#include "server/library/folder_tag_writing.h"
#include "server/content/server_gena.h"
#include "server/content/server_ssdp.h"
#include "server/plugins/plugins.h"

namespace {

constexpr const char* kProductVersion = kServerProductVersion;
constexpr uint32_t kWaitPidMs = 15000;
constexpr uint32_t kInternetWaitSec = 30;

void info(const std::string& text) {
  if (logging_on() && log_info_on()) log_line(LOG_INFO, "main", text);
}

void warn(const std::string& text) {
  if (logging_on()) log_line(LOG_WARN, "main", text);
}

}  // namespace

int run_server(ServerConfig config) {
  platform::limit_heap_retention();  // answers of megabytes must not stay resident
  const bool as_service = running_as_service();
  if (config.waitPid != 0) platform::wait_for_process_end(static_cast<int>(config.waitPid), kWaitPidMs);

  bool log_open = false;
  if (!config.logFile.empty()) log_open = platform::reopen_stream_append(stderr, config.logFile);
  if (!log_open) platform::reopen_stream_append(stderr, "NUL");
  set_logging(log_open);
  set_log_level(config.logLevel, log_open);

  winsock_startup();
  if (as_service) {
    report_service_running();
  } else {
    install_console_stop(server_ssdp_byebye);
  }
  info(std::string(kProductVersion) + " starting" + (as_service ? " as a Windows service" : ""));
  place_server_process(config.pinCores);

  wait_for_network(config.bindIp, kInternetWaitSec);
  const std::string ip = config.bindIp.empty() ? detect_local_ip() : config.bindIp;

  if (log_open) {
    std::printf("%s - music library server - \"%s\"\n", kProductVersion, config.friendlyName.c_str());
    std::printf("Setup page: http://%s:%d/setup\n", dns_host_name(ip).c_str(), config.httpPort);
    std::printf("Logging to %s\n", config.logFile.c_str());
    std::printf("Close this window or press Ctrl+C to stop.\n\n");
    std::fflush(stdout);
  }
  info("friendly-name=\"" + config.friendlyName + "\" udn=" + config.udn + " ip=" + ip +
       " http-port=" + std::to_string(config.httpPort) + " event-port=" +
       std::to_string(config.eventPort) + " config=" + config.configPath);
  for (const std::string& folder : config.folders) info("library folder: " + folder);
  if (config.folders.empty()) warn("no library folders set yet - add them on the setup page");
  if (ip == "127.0.0.1")
    warn("could not detect a LAN address - control points on other machines will not find this server");
  if (!config.tagViews) info("top level: Folders only (tag views hidden)");
  std::string tags;
  for (const std::string& t : config.tagsOn) tags += (tags.empty() ? "" : ", ") + t;
  info("optional tags sent: " + (tags.empty() ? std::string("none") : tags));
  info(std::string("local playback (file://) is ") +
       (config.localFiles ? "ON: tracks are offered as file:/// paths" : "OFF: tracks are offered as http:// links"));
  library::log_folder_tagging_setup(config);
  // Before the library is built: its builds apply the filled-in tags.
  enrich::load_enrich_store(data_folder());
  server_update_client_start(config.configPath);
  if (!enrich::use_musicbrainz_site_from_environment())
    warn("ORVEL_MUSICBRAINZ_SITE is not an http or https address - album lookups use " + enrich::musicbrainz_base());

  set_local_files(config.localFiles);
  set_tag_views(config.tagViews);
  set_enabled_optional_tags(config.tagsOn);
  // The library: the cached index at once, then the scanner's first pass; a published
  // change is evented.
  library::start_library(config.folders, sibling_path(config.configPath, "library.cache"),
                         [] { notify_library_changed(); });
  plugins::discover_plugins(config);
  report_service_running();
  // The HTTP thread serves for the life of the process; it returns only when its port
  // could not be had, and the run ends with it. Eventing and discovery live as long, or
  // end early on their own when their ports cannot be had.
  std::thread http_thread(run_media_server_http, config);
  std::thread(run_event_listener, config).detach();
  std::thread(run_server_ssdp, config, ip).detach();
  http_thread.join();
  server_ssdp_byebye();
  winsock_cleanup();
  // Only a port that could not be had ends the HTTP thread: a failed run, so that the
  // service manager starts the server again.
  return 1;
}
