// The media server's update front end: the checks (at start and when the setup page asks)
// and, with the mode "all" as a service, the automatic install on a thread of its own
// that waits until the renderer has been stopped for 10 minutes (at once when no renderer
// runs) and installs only when the mode is still "all" then; the setup page's operations
// and status JSON; the long poll that tells the page
// that an update of the suite has started; and the HTTP handlers of the update routes.
// One mutex over the state, never held across a web request, a file access, a wait or the
// start of an update. Every thread here is detached and runs at the lowest priority.
#pragma once

#include <cstdint>
#include <string>

#include "update/front_end.h"

namespace httplib {
struct Request;
struct Response;
}

// Called once by the run routine; returns once the folder watch and the start-up check run.
void server_update_client_start(const std::string& ini_path);

// The setup page's operations.
bool server_request_update_check(std::string* message);
bool server_install_update_now(bool force, std::string* message);
bool server_set_update_mode(const std::string& mode, std::string* message);
std::string server_update_status_json();

// Whether the renderer plays now (its Playing event is set; no renderer: false), and the
// wait until it has been idle for ms after a stop (no renderer: at once).
bool renderer_playing_now();
void wait_renderer_idle(uint32_t ms);

// The long poll's name: at once while an update is being installed, else after the next
// change in the maker's data folder, after the seconds, or when newer polls push this one
// out (at most kMaxUpdateWaits wait at once; the oldest ends first).
inline constexpr size_t kMaxUpdateWaits = 4;
std::string wait_installing_update_name(int seconds);
// The name after a wait of 300 s, without double quotes, backslashes and bytes below 0x20.
std::string update_wait_name();
// Raises the change counter of the maker's data folder (what the folder watch does).
void note_program_data_change();

// The HTTP handlers of the setup routes GET /api/update-wait, GET /api/update and
// POST /api/update/<action> (the setup guard has admitted it): refresh, install, later, mode.
void get_update_wait(const httplib::Request& request, httplib::Response& response);
void get_server_update_status(const httplib::Request& request, httplib::Response& response);
void post_update_action(const httplib::Request& request, httplib::Response& response);

UpdateFront& server_update_front();
