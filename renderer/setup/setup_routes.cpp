// Setup routes: the route table of the JSON API, its guard and the form-field readers.
#include "renderer/setup/setup_routes.h"

#include <httplib.h>

#include <functional>

#include "common/config/config.h"
#include "common/net.h"
#include "renderer/setup/devices.h"
#include "renderer/setup/eq_settings.h"
#include "renderer/setup/log_view.h"
#include "renderer/setup/restarts.h"
#include "renderer/setup/settings_api.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/status_stream.h"
#include "renderer/setup/update_actions.h"

namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

enum class Method { kGet, kPost };

struct Route {
  Method method;
  const char* pattern;  // matched against the whole path, without the query
  // The 403 body of a request without the setup header; nullptr: open to any caller.
  // The log-clear route applies the guard itself (it logs the refused request first).
  const char* refusal;
  Handler handler;
};

constexpr const char* kForbidden = R"({"ok":false,"message":"forbidden"})";

}  // namespace

std::string setup_page_url(const Config& config, const std::string& address) {
  return "http://" + dns_host_name(address) + ":" +
         std::to_string(static_cast<int32_t>(config.httpPort)) + "/renderer/setup";
}

bool from_setup_page(const httplib::Request& request) {
  return request.has_header("X-Setup") && request.get_header_value("X-Setup") == "1";
}

bool has_field(const httplib::Request& request, const std::string& name) {
  return request.has_param(name.c_str());
}

std::string field_text(const httplib::Request& request, const std::string& name) {
  // The parameter map is a multimap in arrival order: the first value comes first.
  return request.get_param_value(name.c_str());
}

bool field_flag(const httplib::Request& request, const std::string& name) {
  const std::string value = field_text(request, name);
  return value == "1" || value == "true" || value == "on";
}

void register_setup_routes(httplib::Server& server, const Config& config,
                           const std::string& address) {
  use_neutral_update_client_unless_set(config.iniPath);
  const Config* cfg = &config;
  const Route routes[] = {
      {Method::kGet, "/renderer/api/status", nullptr,
       [cfg](const httplib::Request&, httplib::Response& res) { get_status(*cfg, res); }},
      {Method::kGet, "/renderer/api/events", nullptr,
       [cfg](const httplib::Request&, httplib::Response& res) { open_status_stream(*cfg, res); }},
      {Method::kGet, "/renderer/api/settings", nullptr,
       [cfg](const httplib::Request&, httplib::Response& res) { get_settings(*cfg, res); }},
      {Method::kPost, "/renderer/api/settings", kForbidden,
       [cfg, address](const httplib::Request& req, httplib::Response& res) {
         save_settings(*cfg, address, req, res);
       }},
      {Method::kPost, "/renderer/api/eq-enabled", kForbidden,
       [cfg](const httplib::Request& req, httplib::Response& res) {
         set_eq_enabled(*cfg, req, res);
       }},
      {Method::kPost, "/renderer/api/regenerate-udn", kForbidden,
       [cfg, address](const httplib::Request& req, httplib::Response& res) {
         regenerate_udn(*cfg, address, req, res);
       }},
      {Method::kPost, "/renderer/api/probe", kForbidden,
       [cfg, address](const httplib::Request& req, httplib::Response& res) {
         probe_dac(*cfg, address, req, res);
       }},
      {Method::kPost, "/renderer/api/restart", kForbidden,
       [cfg, address](const httplib::Request& req, httplib::Response& res) {
         restart_engine_request(*cfg, address, req, res);
       }},
      {Method::kGet, "/renderer/api/update", nullptr,
       [](const httplib::Request&, httplib::Response& res) { get_update_status(res); }},
      {Method::kPost, "/renderer/api/update/(refresh|install|later|mode)", kForbidden,
       [](const httplib::Request& req, httplib::Response& res) { update_action(req, res); }},
      {Method::kGet, "/renderer/api/devices", nullptr,
       [cfg](const httplib::Request&, httplib::Response& res) { get_devices(*cfg, res); }},
      {Method::kGet, "/renderer/api/log", nullptr,
       [cfg](const httplib::Request& req, httplib::Response& res) { get_log(*cfg, req, res); }},
      {Method::kPost, "/renderer/api/log/clear", nullptr,
       [cfg](const httplib::Request& req, httplib::Response& res) {
         clear_log_request(*cfg, req, res);
       }},
  };
  for (const Route& route : routes) {
    Handler guarded = route.handler;
    if (route.refusal != nullptr) {
      const std::string refusal = route.refusal;
      guarded = [refusal, inner = route.handler](const httplib::Request& req,
                                                 httplib::Response& res) {
        if (!from_setup_page(req)) {
          send_json(res, refusal, 403);
          return;
        }
        inner(req, res);
      };
    }
    if (route.method == Method::kGet) server.Get(route.pattern, guarded);
    else server.Post(route.pattern, guarded);
  }
}
