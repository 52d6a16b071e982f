// Whole-renderer restart, engine restart route and UDN regeneration.
#include "renderer/setup/restarts.h"

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/config/config.h"
#include "common/config/ini_file.h"
#include "common/log.h"
#include "common/service.h"
#include "common/settings_file.h"
#include "engine/protocol.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "renderer/host/engine_client.h"
#include "renderer/host/engine_host.h"
#include "renderer/host/renderer_service.h"
#include "renderer/setup/setup_json.h"
#include "renderer/upnp/ssdp.h"

namespace {

// A whole restart runs from schedule_restart through a detached thread to restart_renderer, which
// starts the successor before it gives anything up and then ends this process. An engine restart
// runs on the request's own thread, and its reply waits for the outcome. restart_pending lets one
// whole restart run at a time, and restart_action is shared under action_mutex. regenerate_udn
// fills in its reply before it schedules, and the pause at the start of restart_renderer gives
// that reply time to leave.
constexpr uint32_t kRestartPauseMs = 400;  // the reply to the browser goes out first

// Set from the first schedule until the process ends or its restart gave up: two saves a
// moment apart must not start two new instances that fight over the ports.
std::atomic<bool> restart_pending{false};

std::mutex action_mutex;
std::function<void()> restart_action;  // tests only; empty: restart_renderer

}  // namespace

std::string restart_url(const std::string& host, uint32_t port) {
  return "http://" + host + ":" + std::to_string(static_cast<int32_t>(port)) +
         "/renderer/setup";
}

std::vector<std::string> restart_arguments(int pid, int volume, bool mute) {
  std::vector<std::string> args = {"--wait-pid", std::to_string(pid), "--volume",
                                   std::to_string(volume)};
  if (mute) args.push_back("--mute");
  return args;
}

bool schedule_restart() {
  // exchange reads and sets in one step, so of two callers arriving together exactly one sees
  // false and goes on. A separate test and store could let both through.
  if (restart_pending.exchange(true)) return false;
  std::function<void()> action;
  {
    // The action is copied under the lock and run without it, so a slow action does not block
    // set_restart_action_for_tests.
    std::lock_guard<std::mutex> lock(action_mutex);
    action = restart_action;
  }
  std::thread([action] {
    if (action) {
      action();
    } else {
      restart_renderer();
    }
    restart_pending = false;  // it returned: the restart did not go ahead
  }).detach();
  return true;
}

void restart_renderer() {
  platform::sleep_ms(kRestartPauseMs);
  if (running_as_service()) renderer_restart_service();
  EngineStatus status;
  // The volume and mute in use travel on the command line. Process 4120 at volume 35, muted, gives
  // --wait-pid 4120 --volume 35 --mute.
  engine_status(&status);
  const std::vector<std::string> args = restart_arguments(
      platform::current_process_id(), static_cast<int>(status.volume), status.mute != 0);
  // The new instance shares this one's console (and its process group, so that Ctrl+C
  // there reaches it) and outlives this process.
  platform::SpawnOptions spawn;
  spawn.program = platform::exe_path();
  spawn.args = args;
  spawn.stdin_fd = 0;
  spawn.stdout_fd = 1;
  spawn.stderr_fd = 2;
  spawn.die_with_parent = false;
  spawn.own_process_group = false;
  platform::Process instance;
  uint32_t error = 0;
  // The spawn comes before the byebye and the engine stop, so a failure here leaves this instance
  // playing and announced. The return lets the scheduling thread clear restart_pending, and a
  // later save can try again.
  if (platform::process_spawn(spawn, &instance, &error) != platform::kProcessOk) {
    if (logging_on()) {
      log_line(LOG_ERROR, "setup",
               "restart failed: could not start a new instance (error " + std::to_string(error) +
                   ") -- still running with the old settings");
    }
    return;
  }
  platform::process_close(instance);
  if (logging_on()) log_line(LOG_INFO, "setup", "restarting with the new settings");
  ssdp_byebye();
  engine_host_stop();
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers and flushes no streams, which is why the engine
  // stop and both flushes are done by hand above.
  std::_Exit(0);
}

void restart_engine_request(const Config& running, const std::string& address,
                            const httplib::Request& request, httplib::Response& response) {
  if (logging_on()) {
    log_line(LOG_INFO, "setup", "audio engine restart requested from " + request.remote_addr);
  }
  // The HTTP server is not touched by an engine restart, so the URL uses the running port and
  // address.
  restart_engine_and_reply(restart_url(address, running.httpPort), response);
}

void restart_engine_and_reply(const std::string& url, httplib::Response& response,
                              const std::function<void()>& after_restart) {
  const bool engine_ok = engine_restart_with_settings();
  // Runs after a failed start too, and before the reply is composed.
  if (after_restart) after_restart();
  const std::string engine_error = engine_ok ? "" : engine_start_report().message;
  // "ok" says only that the request was carried out; whether the engine came up is in engineOk,
  // with the reason in engineError.
  send_json(response,
            "{\"ok\":true,\"engineOnly\":true,\"engineOk\":" + std::string(json_bool(engine_ok)) +
                ",\"engineError\":" + json_text(engine_error) + ",\"restartUrl\":" + json_text(url) +
                "}",
            200);
}

void regenerate_udn(const Config& running, const std::string& address,
                    const httplib::Request& request, httplib::Response& response) {
  // Starting from the file rather than the running record keeps settings that were saved but are
  // not in force yet.
  Config config = reload_config(running.iniPath);
  const std::string old_udn = config.udn.empty() ? running.udn : config.udn;
  config.udn = new_device_uuid();
  if (!write_config_file(config, running.iniPath)) {
    send_write_failed(response, running.iniPath);
    return;
  }
  if (logging_on()) {
    log_line(LOG_WARN, "setup",
             "UDN regenerated from " + request.remote_addr + ": " + old_udn + " -> " + config.udn);
  }
  const std::string host = config.bindIp.empty() ? address : config.bindIp;
  send_json(response,
            "{\"ok\":true,\"udn\":" + json_text(config.udn) +
                ",\"restartUrl\":" + json_text(restart_url(host, config.httpPort)) + "}",
            200);
  schedule_restart();
}

void set_restart_action_for_tests(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(action_mutex);
  restart_action = std::move(action);
}
