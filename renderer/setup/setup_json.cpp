// The renderer's own setup replies.
#include "renderer/setup/setup_json.h"

void send_write_failed(httplib::Response& response, const std::string& path) {
  send_json(response, "{\"ok\":false,\"message\":" + json_text("Could not write " + path) + "}",
            500);
}
