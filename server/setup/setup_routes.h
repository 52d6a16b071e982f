// The media server's setup page and its JSON API on the HTTP port: the one registration
// that puts the page, its images and every setup route on the server in their order.
// Registration runs on the HTTP server thread before listening; handlers on its workers.
#pragma once

#include "server/setup/setup_common.h"

struct ServerConfig;

// Registers the whole table on the server (after the UPnP routes, before the plug-in
// routes). The config is the HTTP server thread's own copy and outlives the server.
void server_register_setup_routes(httplib::Server& server, const ServerConfig& config);
