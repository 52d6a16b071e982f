// Update status route and actions, and the neutral update client.
#include "renderer/setup/update_actions.h"

#include <httplib.h>

#include <mutex>
#include <optional>

#include "common/config/ini_file.h"
#include "common/log.h"
#include "common/service.h"
#include "engine/protocol.h"
#include "renderer/host/engine_client.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/setup_routes.h"
#include "update/state_files.h"

namespace {

std::mutex calls_mutex;  // guards the value below
std::optional<UpdateClientCalls> installed_calls;

UpdateClientIdentity renderer_identity() {
  UpdateClientIdentity id;
  id.product = "renderer";
  id.version = "0.6.7";
  id.release_date = "2026-11-26";
  return id;
}

}  // namespace

UpdateClientCalls neutral_update_client(const std::string& ini_path) {
  UpdateClientCalls c;
  c.status_json = [ini_path] {
    EngineStatus engine;
    engine_status(&engine);
    const std::string mode = reload_config(ini_path).updateMode == "all" ? "all" : "ask";
    return "{\"orvel\":" + update_status_object(renderer_identity(), UpdateOffer{}) +
           ",\"updateMode\":" + json_text(mode) + ",\"busy\":false,\"message\":\"\"" +
           ",\"autoPending\":false,\"playing\":" + json_bool(engine.state != 0) +  // not STOPPED
           ",\"service\":" + json_bool(running_as_service()) + "}";
  };
  c.request_check = [](std::string* message) {
    *message = "checking";  // and it finds nothing: no source offers anything
    return true;
  };
  c.install_now = [](std::string* message, bool) {
    *message = "no update available";
    return false;
  };
  c.hide_until_next_check = [] {};
  c.set_mode = [ini_path](const std::string& mode, std::string* message) {
    if (mode != "ask" && mode != "all") {
      *message = "unknown setting";
      return false;
    }
    Config config = reload_config(ini_path);
    config.updateMode = mode;
    if (!write_config_file(config, ini_path)) {
      *message = "could not write " + ini_path;
      return false;
    }
    if (logging_on()) log_line(LOG_INFO, "update", "updates: " + mode);
    *message = "saved";  // nothing is offered, so nothing waits to be installed
    return true;
  };
  c.installing_update_name = [] {
    const UpdatingMarker marker = read_updating_marker();
    if (!marker.present) return std::string();
    return marker.suite.empty() ? std::string("an update") : marker.suite;
  };
  return c;
}

const UpdateClientCalls& update_client_calls() {
  std::lock_guard<std::mutex> lock(calls_mutex);
  if (!installed_calls) installed_calls = neutral_update_client({});
  return *installed_calls;
}

void set_update_client_calls(const UpdateClientCalls& calls) {
  std::lock_guard<std::mutex> lock(calls_mutex);
  installed_calls = calls;
}

void use_neutral_update_client_unless_set(const std::string& ini_path) {
  std::lock_guard<std::mutex> lock(calls_mutex);
  if (!installed_calls) installed_calls = neutral_update_client(ini_path);
}

void get_update_status(httplib::Response& response) {
  send_json(response, update_client_calls().status_json(), 200);
}

void update_action(const httplib::Request& request, httplib::Response& response) {
  const std::string action = request.matches.size() > 1 ? request.matches[1].str() : "";
  const UpdateClientCalls& calls = update_client_calls();
  bool ok = true;
  std::string message;
  if (action == "refresh") {
    ok = calls.request_check(&message);
  } else if (action == "install") {
    ok = calls.install_now(&message, field_text(request, "force") == "1");
  } else if (action == "later") {
    calls.hide_until_next_check();
    message = "hidden until the next check";
  } else {  // "mode": the pattern admits no other word
    ok = calls.set_mode(field_text(request, "mode"), &message);
  }
  if (logging_on()) {
    log_line(LOG_INFO, "setup",
             "updates: " + action + " from " + request.remote_addr + ": " + message);
  }
  send_json(response, std::string("{\"ok\":") + json_bool(ok) + ",\"message\":" +
                          json_text(message) + "}",
            200);
}
