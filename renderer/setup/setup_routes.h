// The setup page's place on the renderer's HTTP server: its address, the route table of
// its JSON API, the guard that admits changing requests only from the setup page, and the
// form-field readers of the handlers. Routes are registered on the HTTP server thread
// before listening starts; handlers run on the server's workers.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
class Server;
struct Request;
struct Response;
}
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

// True only when the request has the header X-Setup (any letter case) of exactly "1".
bool from_setup_page(const httplib::Request& request);

// The parameter map (URL query and url-encoded body) holds the name, also with no value.
bool has_field(const httplib::Request& request, const std::string& name);
// The first value given for the name; empty when there is none.
std::string field_text(const httplib::Request& request, const std::string& name);
// field_text is exactly "1", "true" or "on".
bool field_flag(const httplib::Request& request, const std::string& name);
