// The setup route table of the media server: the page, its images and every setup route.
#include "server/setup/setup_routes.h"

#include <httplib.h>

#include "common/embedded_file.h"
#include "common/net.h"
#include "common/text.h"
#include "platform/net.h"
#include "server/host/server_config.h"
#include "server/setup/folder_api.h"
#include "server/setup/settings_api.h"
#include "server/setup/setup_actions.h"
#include "server/setup/setup_assets.h"
#include "server/setup/status_api.h"
#include "server/update/update_front.h"
#include "server/setup/untagged_api.h"

namespace {

using Request = httplib::Request;
using Response = httplib::Response;

}  // namespace

void server_register_setup_routes(httplib::Server& server, const ServerConfig& config) {
  setup_instance_id();
  const ServerConfig* cfg = &config;
  // Rows before the published folders: the album report, the update routes, the
  // untagged-albums page and its actions, the plug-in list.
  const SetupRoute first[] = {
      {SetupRoute::kGet, "/api/albumreport", nullptr,
       [](const Request&, Response& res) { server_serve_album_report(res); }},
      {SetupRoute::kGet, "/api/update", nullptr, get_server_update_status},
      {SetupRoute::kGet, "/api/update-wait", nullptr, get_update_wait},
      {SetupRoute::kPost, "/api/update/(refresh|install|later|mode)", kSetupForbidden, post_update_action},
      {SetupRoute::kGet, "/untagged", nullptr, server_serve_untagged_page},
      {SetupRoute::kGet, "/api/untagged", nullptr, [](const Request&, Response& res) { server_serve_untagged(res); }},
      // The image route reads picture files and fetches from the internet: guarded too.
      {SetupRoute::kGet, "/api/untagged/image", kSetupForbidden, server_serve_untagged_image},
      {SetupRoute::kPost, kUntaggedActionPattern, kSetupForbidden, server_untagged_action},
      {SetupRoute::kGet, "/api/plugins", nullptr,
       [](const Request&, Response& res) { server_serve_plugins(res); }},
  };
  add_setup_routes(server, first, is_setup_request, kSetupForbidden);
  publish_library_folders(config.folders);
  const SetupRoute rest[] = {
      {SetupRoute::kGet, "/", nullptr, server_serve_setup_page},
      {SetupRoute::kGet, "/setup", nullptr, server_serve_setup_page},
      // The device description names the icons: control points fetch them by any name.
      {SetupRoute::kGet, "/images/LogoOrvel.jpg", nullptr, serve_logo, SetupRoute::kAnyHost},
      {SetupRoute::kGet, server_icon_table()[0].path, nullptr, serve_icon, SetupRoute::kAnyHost},
      {SetupRoute::kGet, server_icon_table()[1].path, nullptr, serve_icon, SetupRoute::kAnyHost},
      {SetupRoute::kGet, server_icon_table()[2].path, nullptr, serve_icon, SetupRoute::kAnyHost},
      {SetupRoute::kGet, server_icon_table()[3].path, nullptr, serve_icon, SetupRoute::kAnyHost},
      {SetupRoute::kGet, "/api/settings", nullptr,
       [cfg](const Request&, Response& res) { server_serve_settings(*cfg, res); }},
      {SetupRoute::kGet, "/api/status", nullptr,
       [](const Request&, Response& res) { server_serve_status(res); }},
      {SetupRoute::kGet, "/api/folders", kSetupForbidden, server_browse_folders},
      {SetupRoute::kPost, "/api/settings", kSetupForbidden,
       [cfg](const Request& req, Response& res) { server_save_settings(*cfg, req, res); }},
      {SetupRoute::kPost, "/api/rescan", kSetupForbidden,
       [](const Request& req, Response& res) { server_rescan(req, res); }},
      {SetupRoute::kPost, "/api/new-identity", kSetupForbidden,
       [cfg](const Request& req, Response& res) { server_new_identity(*cfg, req, res); }},
      {SetupRoute::kPost, "/api/restart", kSetupForbidden,
       [cfg](const Request& req, Response& res) { server_restart(*cfg, req, res); }},
      {SetupRoute::kGet, "/api/log", nullptr,
       [cfg](const Request&, Response& res) { server_serve_log(*cfg, res); }},
      // Guarded by the handler: a refusal is logged with its own text.
      {SetupRoute::kPost, "/api/log/clear", nullptr,
       [cfg](const Request& req, Response& res) { server_clear_log(*cfg, req, res); },
       SetupRoute::kHandlerChecks},
  };
  add_setup_routes(server, rest, is_setup_request, kSetupForbidden);
}
