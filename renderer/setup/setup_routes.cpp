// Setup routes: the route table of the JSON API.
#include "renderer/setup/setup_routes.h"

#include <httplib.h>

#include "common/config/config.h"
#include "common/net.h"
#include "renderer/setup/log_view.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/status_stream.h"
#include "renderer/setup/update_actions.h"

namespace {

constexpr const char* kForbidden = R"({"ok":false,"message":"forbidden"})";

}  // namespace

std::string setup_page_url(const Config& config, const std::string& address) {
  return "http://" + dns_host_name(address) + ":" +
         std::to_string(static_cast<int32_t>(config.httpPort)) + "/renderer/setup";
}

void register_setup_routes(httplib::Server& server, const Config& config,
                           const std::string&) {
  use_neutral_update_client_unless_set(config.iniPath);
  const Config* cfg = &config;
  const SetupRoute routes[] = {
      {SetupRoute::kGet, "/renderer/api/status", nullptr,
       [cfg](const httplib::Request&, httplib::Response& res) { get_status(*cfg, res); }},
      {SetupRoute::kGet, "/renderer/api/events", nullptr,
       [cfg](const httplib::Request&, httplib::Response& res) { open_status_stream(*cfg, res); }},
      {SetupRoute::kGet, "/renderer/api/update", nullptr,
       [](const httplib::Request&, httplib::Response& res) { get_update_status(res); }},
      {SetupRoute::kPost, "/renderer/api/update/(refresh|install|later|mode)", kForbidden,
       [](const httplib::Request& req, httplib::Response& res) { update_action(req, res); }},
      {SetupRoute::kGet, "/renderer/api/log", nullptr,
       [cfg](const httplib::Request& req, httplib::Response& res) { get_log(*cfg, req, res); }},
      {SetupRoute::kPost, "/renderer/api/log/clear", nullptr,
       [cfg](const httplib::Request& req, httplib::Response& res) {
         clear_log_request(*cfg, req, res);
       }},
  };
  add_setup_routes(server, routes, from_setup_page);
}
