// The setup page's log view: the end of the renderer's log file as plain text, and
// emptying it. Both requests are logged with the caller's address and browser. HTTP
// workers; the log writer keeps the file open meanwhile.
#pragma once

#include <cstddef>
#include <string>

namespace httplib {
struct Request;
struct Response;
}
struct Config;

// The most of the log a view shows: 256 KiB.
inline constexpr size_t kLogTailBytes = 262144;

// The log file: the config's logFile, or the default path when that is empty.
std::string log_file_path(const Config& config);

// The last limit bytes of the file; when that cut a file short, starting after the first
// LF in them (a tail without any LF is returned whole). Empty when it cannot be read.
std::string read_log_tail(const std::string& path, size_t limit);

// GET /renderer/api/log: the tail as text/plain, or a line saying there is no log file.
void get_log(const Config& config, const httplib::Request& request,
             httplib::Response& response);
// POST /renderer/api/log/clear: refused (403) without the setup header; otherwise empties
// the log and answers {"ok":true}, or {"ok":false,...} when it could not.
void clear_log_request(const Config& config, const httplib::Request& request,
                       httplib::Response& response);
