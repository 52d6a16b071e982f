// What the media server's setup routes and their handlers share: the guard of the routes
// that change state, the reply conventions (common/setup_json.h, one implementation for
// both programs), the instance id that lets the page see a restart through, the published
// list of library folders and the restart scheduling. Handlers run on the HTTP workers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/setup_json.h"

struct ServerConfig;

// The setup API's names for the shared reply helpers.
inline void reply_json(httplib::Response& response, const std::string& body, int status) {
  send_json(response, body, status);
}
inline std::string server_json_escape(std::string_view text) { return json_escaped(text); }
inline std::string quoted_json(std::string_view text) { return json_text(text); }
inline std::string json_string_array(const std::vector<std::string>& texts) {
  return json_text_array(texts);
}

inline constexpr const char* kSetupForbidden = R"({"ok":false,"error":"forbidden"})";


// True when the request's X-Setup header is exactly "1" and its Host names this PC
// (setup_request_allowed: a page of another site that has rebound its name to this PC's
// address sends its own name in Host and is refused). Every setup route but the icons
// answers only this PC's names, the open ones too.
bool is_setup_request(const httplib::Request& request);

// "<process id>-<milliseconds since boot>", fixed at the first call.
const std::string& setup_instance_id();

// The library folders the running server scans: set at registration and by a settings
// save; read by the rescan route and the plug-in API.
void publish_library_folders(const std::vector<std::string>& folders);
std::vector<std::string> current_library_folders();

// The config's log file when it names one, else the default log path.
std::string effective_log_path(const ServerConfig& config);
// "http://" + the local address the request arrived on + ":" + port + "/setup".
std::string server_setup_page_url(const httplib::Request& request, int port);
// Starts the restart on a detached thread (restart_server: 400 ms later this process
// hands over to a new one), so that the reply already given reaches the page first.
void server_schedule_restart();

// Tests: what server_schedule_restart runs instead of restart_server; empty restores it.
void set_restart_for_tests(std::function<void()> restart);
