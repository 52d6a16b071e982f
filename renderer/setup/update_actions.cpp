// Update status route and actions.
#include "renderer/setup/update_actions.h"

#include <httplib.h>

#include <string>

#include "common/log.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/setup_routes.h"
#include "update/update_client.h"

// Passes status requests and posted actions to the update front end and turns the outcome into
// JSON. The action word is the route pattern's first capture. The chosen call fills one message
// that goes into both the log line and the reply, so a refused action still answers 200, with ok
// false.
void get_update_status(httplib::Response& response) { send_json(response, update_status_json(), 200); }

void update_action(const httplib::Request& request, httplib::Response& response) {
  const std::string action = request.matches.size() > 1 ? request.matches[1].str() : "";
  bool ok = true;
  std::string message;
  if (action == "refresh") {
    ok = request_update_check(&message);
  } else if (action == "install") {
    // Only the exact text "1" forces; "true" or an absent field asks for an ordinary install.
    ok = install_update_now(field_text(request, "force") == "1", &message);
  } else if (action == "later") {
    hide_update_until_next_check();
    message = "hidden until the next check";
  } else {  // "mode": the pattern admits no other word
    ok = set_update_mode(field_text(request, "mode"), &message);
  }
  if (logging_on()) {
    log_line(LOG_INFO, "setup",
             "updates: " + action + " from " + request.remote_addr + ": " + message);
  }
  send_json(response, std::string("{\"ok\":") + json_bool(ok) + ",\"message\":" +
                          json_text(message) + "}",
            200);
}
