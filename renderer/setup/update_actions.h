// The setup page's Updates card in front of the update client: the update status route
// and the four actions (check now, install now, hide the offer, choose the mode), each
// logged with its outcome. The update client does the work and serialises itself; the
// handlers hold no lock. HTTP workers.
#pragma once

#include <functional>
#include <string>

namespace httplib {
struct Request;
struct Response;
}

// The update client's calls as the setup API uses them.
struct UpdateClientCalls {
  // The update status object (offer, mode, busy, message, autoPending, playing, service).
  std::function<std::string()> status_json;
  // Starts a manual check; false with "busy - try again in a moment" while one runs.
  std::function<bool(std::string* message)> request_check;
  std::function<bool(std::string* message, bool force)> install_now;
  std::function<void()> hide_until_next_check;
  // Only exactly "ask" or "all"; anything else is "unknown setting" and writes nothing.
  std::function<bool(const std::string& mode, std::string* message)> set_mode;
  // The suite of the update being installed, "an update" when its marker names none,
  // empty when none is.
  std::function<std::string()> installing_update_name;
};

// The calls of a renderer without an update source: nothing is ever offered, so a check
// finds nothing and an installation has nothing to install; the mode is saved in the ini
// file at ini_path; "updating" follows the suite's update marker.
UpdateClientCalls neutral_update_client(const std::string& ini_path);

// The calls in use; the neutral client of the first registered setup routes until
// replaced. Replace before the HTTP server listens (tests: while no request runs).
const UpdateClientCalls& update_client_calls();
void set_update_client_calls(const UpdateClientCalls& calls);
// Installs the neutral client for ini_path unless calls were installed already.
void use_neutral_update_client_unless_set(const std::string& ini_path);

// GET /renderer/api/update: the status object, 200.
void get_update_status(httplib::Response& response);
// POST /renderer/api/update/<action> (the guard has admitted it): always 200 with
// {"ok":<flag>,"message":<text>}.
void update_action(const httplib::Request& request, httplib::Response& response);
