// The plug-ins' face on the media server's HTTP server: /plugins/<id>/... is forwarded to
// the plug-in on the loopback interface with its token (a small reverse proxy, bodies held
// whole and capped), and /pluginapi/ offers the plug-ins the library folders and a rescan,
// to callers on 127.0.0.1 that carry a current plug-in token. Handlers run on the HTTP
// server's workers, several at a time; they keep no state of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

namespace plugins {

// The most a proxied body (either way) may hold.
inline constexpr size_t kMaxProxiedBodyBytes = 64u << 20;

// What the plug-in API reads and asks of the rest of the server.
struct PluginApiHooks {
  std::function<std::vector<std::string>()> libraryFolders;  // the folders set now
  std::function<void(const std::vector<std::string>& folders, bool full)> requestRescan;
};

// Adds the five plug-in routes (page redirect, proxy GET and POST, folders, rescan).
void register_plugin_routes(httplib::Server& server, PluginApiHooks hooks);

// The guard of the plug-in API: the caller is 127.0.0.1 and sends a current token.
bool plugin_request_allowed(const httplib::Request& request);

// The forwarded path: the request target without "/plugins/<id>", beginning with "/".
std::string plugin_path_of_target(const std::string& target, const std::string& id);

}  // namespace plugins
