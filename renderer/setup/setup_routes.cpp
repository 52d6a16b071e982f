// Setup routes: the route table of the JSON API.
#include "renderer/setup/setup_routes.h"

#include <httplib.h>

#include "common/config/config.h"
#include "common/net.h"
#include "renderer/setup/devices.h"
#include "renderer/setup/eq_files.h"
#include "renderer/setup/eq_settings.h"
#include "renderer/setup/log_view.h"
#include "renderer/setup/restarts.h"
#include "renderer/setup/settings_api.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/status_stream.h"
#include "renderer/setup/update_actions.h"

namespace {

// Every setup address is one row of a table: method, path, refusal body and handler. The handlers
// are thin lambdas that add the running Config and, where a URL has to be built, the server's
// address, then pass the request on to the module that does the work. The table goes to
// add_setup_routes together with the shared request check, so access rules are set per row here
// and not inside most handlers.
constexpr const char* kForbidden = R"({"ok":false,"message":"forbidden"})";
// The EQ file routes carry their text under "error" where the others use "message", so the two
// bodies are not interchangeable.
constexpr const char* kForbiddenFile = R"({"ok":false,"error":"forbidden"})";

}  // namespace

// Unlike restart_url, this passes the address through dns_host_name, and it takes the port from
// the given config.
std::string setup_page_url(const Config& config, const std::string& address) {
  return "http://" + dns_host_name(address) + ":" +
         std::to_string(static_cast<int32_t>(config.httpPort)) + "/renderer/setup";
}

void serve_setup_page(httplib::Response& response) {
  const std::string_view page = setup_page_text();
  response.status = 200;
  // Keeps browsers from storing the page, so a reload after a restart fetches the text of the
  // instance now running.
  response.set_header("Cache-Control", "no-store");
  // The size is passed explicitly because a string_view need not end in a zero byte.
  response.set_content(page.data(), page.size(), "text/html; charset=utf-8");
}

void register_setup_routes(httplib::Server& server, const Config& config,
                           const std::string& address) {
  // Handlers keep this pointer and run long after this function has returned, so the Config must
  // outlive the server. The address is captured by value instead, which frees the caller from
  // keeping its string.
  const Config* cfg = &config;
  // A null third field means the row names no refusal body, as with the pages and plain reads.
  // Reading EQ files is a GET that does name one. Paths are patterns: the update row matches
  // exactly its four action names, and one handler serves them all.
  const SetupRoute routes[] = {
      {SetupRoute::kGet, "/", nullptr,
       [](const httplib::Request&, httplib::Response& res) { serve_setup_page(res); }},
      {SetupRoute::kGet, "/setup", nullptr,
       [](const httplib::Request&, httplib::Response& res) { serve_setup_page(res); }},
      {SetupRoute::kGet, "/renderer/setup", nullptr,
       [](const httplib::Request&, httplib::Response& res) { serve_setup_page(res); }},
      {SetupRoute::kGet, "/renderer/api/status", nullptr,
       [cfg](const httplib::Request&, httplib::Response& res) { get_status(*cfg, res); }},
      {SetupRoute::kGet, "/renderer/api/events", nullptr,
       [cfg](const httplib::Request&, httplib::Response& res) { open_status_stream(*cfg, res); }},
      {SetupRoute::kGet, "/renderer/api/eq/files", kForbiddenFile,
       [](const httplib::Request& req, httplib::Response& res) { get_eq_files(req, res); }},
      {SetupRoute::kGet, "/renderer/api/eq/file", kForbiddenFile,
       [](const httplib::Request& req, httplib::Response& res) { get_eq_file(req, res); }},
      {SetupRoute::kPost, "/renderer/api/eq/file", kForbiddenFile,
       [](const httplib::Request& req, httplib::Response& res) { post_eq_file(req, res); }},
      {SetupRoute::kGet, "/renderer/api/settings", nullptr,
       [cfg](const httplib::Request&, httplib::Response& res) { get_settings(*cfg, res); }},
      {SetupRoute::kPost, "/renderer/api/settings", kForbidden,
       [cfg, address](const httplib::Request& req, httplib::Response& res) {
         // The address is needed for the restartUrl when the saved bindIp is empty.
         save_settings(*cfg, address, req, res);
       }},
      {SetupRoute::kPost, "/renderer/api/eq-enabled", kForbidden,
       [cfg](const httplib::Request& req, httplib::Response& res) {
         set_eq_enabled(*cfg, req, res);
       }},
      {SetupRoute::kPost, "/renderer/api/regenerate-udn", kForbidden,
       [cfg, address](const httplib::Request& req, httplib::Response& res) {
         regenerate_udn(*cfg, address, req, res);
       }},
      {SetupRoute::kPost, "/renderer/api/probe", kForbidden,
       [cfg, address](const httplib::Request& req, httplib::Response& res) {
         probe_dac(*cfg, address, req, res);
       }},
      {SetupRoute::kPost, "/renderer/api/restart", kForbidden,
       [cfg, address](const httplib::Request& req, httplib::Response& res) {
         // Restarts the audio engine alone; the whole-renderer restart is reached through a
         // settings save or a new UDN.
         restart_engine_request(*cfg, address, req, res);
       }},
      {SetupRoute::kGet, "/renderer/api/update", nullptr,
       [](const httplib::Request&, httplib::Response& res) { get_update_status(res); }},
      {SetupRoute::kPost, "/renderer/api/update/(refresh|install|later|mode)", kForbidden,
       [](const httplib::Request& req, httplib::Response& res) { update_action(req, res); }},
      {SetupRoute::kGet, "/renderer/api/devices", nullptr,
       [cfg](const httplib::Request&, httplib::Response& res) { get_devices(*cfg, res); }},
      {SetupRoute::kGet, "/renderer/api/log", nullptr,
       [cfg](const httplib::Request& req, httplib::Response& res) { get_log(*cfg, req, res); }},
      {SetupRoute::kPost, "/renderer/api/log/clear", nullptr,
       [cfg](const httplib::Request& req, httplib::Response& res) {
         // This row names no refusal body and is marked kHandlerChecks because the handler does
         // its own check and answers 403 itself. Dropping that check would leave the route open.
         clear_log_request(*cfg, req, res);
       },
       SetupRoute::kHandlerChecks},
  };
  // setup_request_allowed is the one check shared by the table, with kForbidden passed along as
  // the general refusal body.
  add_setup_routes(server, routes, setup_request_allowed, kForbidden);
}
