// The setup page's place on the renderer's HTTP server: its address and the route table
// of its JSON API (the guard and the form-field readers are common/setup_json.h's).
// Routes are registered on the HTTP server thread before listening starts; handlers run
// on the server's workers.
#pragma once

#include <string>

#include "common/setup_json.h"

struct Config;

// "http://" + the PC's DNS host name (the address when it has none) + ":" + httpPort +
// "/renderer/setup".
std::string setup_page_url(const Config& config, const std::string& address);

// Registers the setup page and JSON API routes on the server. The config outlives the
// server; address is the advertised address used for restart links.
void register_setup_routes(httplib::Server& server, const Config& config,
                           const std::string& address);

