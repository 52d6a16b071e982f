// The setup page's place on the renderer's HTTP server: its address and the route table of
// its JSON API (guard and form-field readers: common/setup_json.h). Routes are registered on the HTTP server thread
// before listening starts; handlers run on the server's workers.
#pragma once

#include <string>
#include <string_view>

#include "common/setup_json.h"

struct Config;

// "http://" + the PC's DNS host name (the address when it has none) + ":" + httpPort +
// "/renderer/setup".
std::string setup_page_url(const Config& config, const std::string& address);

// Registers the setup page and JSON API routes on the server. The config outlives the
// server; address is the advertised address used for restart links.
void register_setup_routes(httplib::Server& server, const Config& config,
                           const std::string& address);

// The setup page: one HTML document with its style sheet and scripts, CR LF line ends.
std::string_view setup_page_text();

// GET "/", "/setup" and "/renderer/setup": the page, unchanged, never cached.
void serve_setup_page(httplib::Response& response);
