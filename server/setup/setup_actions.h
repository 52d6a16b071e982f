// The small routes of the setup API: the log view and its reset, rescans, the album
// report, a new device identity, a restart and the plug-in list. Handlers run on the HTTP
// server's workers, any number at once; the config is the HTTP thread's running copy.
#pragma once

#include <cstddef>
#include <string>

#include <httplib.h>

struct ServerConfig;

inline constexpr size_t kLogTailLimit = 262144;

// The last limit bytes of the file, cut after its first LF when the cut fell inside the
// file (the view starts with a whole line); empty when the file cannot be read.
std::string read_log_tail(const std::string& path, size_t limit);

// GET /api/log: the Browse statistics are flushed first, then the log tail as text.
void server_serve_log(const ServerConfig& config, httplib::Response& response);
// POST /api/log/clear: guarded here, a refusal is logged with the peer.
void server_clear_log(const ServerConfig& config, const httplib::Request& request,
                      httplib::Response& response);
// POST /api/rescan (?full=1): a pass over the published folders.
void server_rescan(const httplib::Request& request, httplib::Response& response);
// GET /api/albumreport as text.
void server_serve_album_report(httplib::Response& response);
// POST /api/new-identity: a fresh udn into the ini file, then a restart.
void server_new_identity(const ServerConfig& config, const httplib::Request& request,
                         httplib::Response& response);
// POST /api/restart.
void server_restart(const ServerConfig& config, const httplib::Request& request,
                    httplib::Response& response);
// GET /api/plugins.
void server_serve_plugins(httplib::Response& response);
