// JSON reply writer and text helpers of the setup API.
#include "renderer/setup/setup_json.h"

#include <httplib.h>

#include <cstdio>

#include "update/json.h"

void send_json(httplib::Response& response, const std::string& body, int status) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(body, "application/json; charset=utf-8");
}

const char* json_bool(bool flag) { return flag ? "true" : "false"; }

// One string writer for the whole suite: the update client's.
std::string json_text(std::string_view text) { return json_string_literal(text); }

std::string json_escaped(std::string_view text) {
  const std::string quoted = json_string_literal(text);
  return quoted.substr(1, quoted.size() - 2);
}

std::string json_real(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

void send_write_failed(httplib::Response& response, const std::string& path) {
  send_json(response, "{\"ok\":false,\"message\":" + json_text("Could not write " + path) + "}",
            500);
}
