// The media server's one HTTP server: device and service descriptions, the two SOAP
// control routes, the track, cover and local-path routes and the setup page with its API on
// httpPort. Its own thread runs the accept loop; every request runs on a worker of the
// low-priority task queue.
#pragma once

#include <string>

#include "common/http_server.h"
#include "server/content/soap.h"

struct ServerConfig;

// What the control routes call: the two services' action functions.
// media_server_actions() gives this build's; tests supply their own.
struct MediaServerActions {
  SoapActionFunction content_directory;
  SoapActionFunction connection_manager;
};
MediaServerActions media_server_actions();

// Thread body: serves on 0.0.0.0:httpPort for the life of the process; returns only when
// binding or listening failed (logged).
void run_media_server_http(ServerConfig config);

// Sets up a server as run_media_server_http does (limits, time-outs, routes), without
// binding; config and actions must outlive the server.
void configure_media_server(httpserver::HttpServer& server, const ServerConfig& config,
                            const MediaServerActions& actions);

