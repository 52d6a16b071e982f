// HTTP server thread and route table of the media server.
#include "server/content/http_server.h"

#include <httplib.h>

#include "common/http_range.h"
#include "common/log.h"
#include "common/task_queue.h"
#include "server/content/browse_stats.h"
#include "server/content/connection_manager.h"
#include "server/content/content_directory.h"
#include "server/content/descriptions.h"
#include "server/content/media_streaming.h"
#include "server/host/server_config.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"
#include "server/plugins/routes.h"
#include "server/setup/setup_routes.h"

namespace {

// Streamed tracks go to players that pause for a long time without reading.
constexpr time_t kWriteTimeoutSec = 3600;

}  // namespace

MediaServerActions media_server_actions() {
  return {content_directory_action, connection_manager_action};
}

void configure_media_server(httpserver::HttpServer& server, const ServerConfig& config,
                            const MediaServerActions& actions) {
  httpserver::set_server_limits(server, kWriteTimeoutSec);
  // Tracks and covers may stall for the write time-out; so does the update long poll.
  server.set_stream_paths({"/media/", "/art/", "/api/update-wait"});
  const ServerConfig* cfg = &config;
  const MediaServerActions* a = &actions;
  // Descriptions and SOAP answers go whole: they name a status of their own, and the
  // library would cut a slice of them under it.
  server.Get("/description.xml", [cfg](const httplib::Request& req, httplib::Response& res) {
    httpserver::serve_whole(req);
    serve_description_xml(*cfg, req, res);
  });
  server.Get("/ContentDirectory.xml", [](const httplib::Request& req, httplib::Response& res) {
    httpserver::serve_whole(req);
    serve_content_directory_xml(req, res);
  });
  server.Get("/ConnectionManager.xml", [](const httplib::Request& req, httplib::Response& res) {
    httpserver::serve_whole(req);
    serve_connection_manager_xml(req, res);
  });
  server.Post("/ctl/ContentDirectory", [cfg, a](const httplib::Request& req, httplib::Response& res) {
    httpserver::serve_whole(req);
    handle_soap(req, res, *cfg, "ContentDirectory", a->content_directory);
  });
  server.Post("/ctl/ConnectionManager", [cfg, a](const httplib::Request& req, httplib::Response& res) {
    httpserver::serve_whole(req);
    handle_soap(req, res, *cfg, "ConnectionManager", a->connection_manager);
  });
  server.Get(R"(/media/([0-9a-fA-F]{16})\.\w+)", handle_media);
  server.Get(R"(/media/([0-9a-fA-F]{16})/path)", handle_media_path);
  server.Get(R"(/art/([0-9a-fA-F]{16})\.\w+)", handle_art);
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) {
        add_media_headers_to_refusal(req, res);
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  server_register_setup_routes(server, config);
  // Plug-ins: their pages under /plugins/, their API under /pluginapi/; the plug-ins see
  // the library folders as the last settings save published them.
  plugins::register_plugin_routes(server, {current_library_folders, library::request_rescan});
}

void run_media_server_http(ServerConfig config) {
  lower_thread_priority_once();
  const MediaServerActions actions = media_server_actions();
  httpserver::HttpServer server;
  configure_media_server(server, config, actions);
  const std::string port = std::to_string(config.httpPort);
  if (logging_on() && log_info_on()) {
    log_line(LOG_INFO, "http", "HTTP server listening on port " + port);
  }
  const bool bound = httpserver::bind_http_server(server, "0.0.0.0", config.httpPort) > 0;
  if ((!bound || !server.listen_after_bind()) && logging_on()) {
    log_line(LOG_ERROR, "http",
             "could not listen on HTTP port " + port +
                 " (in use by another program? change httpPort in " + config.configPath + ")");
  }
}
