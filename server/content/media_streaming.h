// The bytes behind the addresses of the DIDL-Lite answers: tracks ("/media/<id>.<ext>"),
// covers ("/art/<id>.<ext>", a folder's image file or the picture embedded in a track) and,
// for a renderer on this PC, a track's file address ("/media/<id>/path"). The extension in
// an address is decoration. Files are read with positioned reads into one 256 KiB buffer
// per response; byte ranges (one or several) and HEAD are served from that. Each request
// works on its own library snapshot; any worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The route handlers; the route's first match group is the 16-digit id.
void handle_media(const httplib::Request& request, httplib::Response& response);
void handle_art(const httplib::Request& request, httplib::Response& response);
void handle_media_path(const httplib::Request& request, httplib::Response& response);

// The HTTP library's error hook: a Range header it cannot read is refused (416) before any
// route runs; on a track or cover address that answer gets the headers the handler would
// have set.
void add_media_headers_to_refusal(const httplib::Request& request, httplib::Response& response);

// Serves the file at path (UTF-8), whole (window_length 0) or the window of window_length
// bytes at window_offset (404 when the file is shorter). A non-empty label begins the line
// written at line_level when the response is over. count_stream: the open file counts as
// a stream for the MusicBrainz client's gate.
void stream_file(const httplib::Request& request, httplib::Response& response, const std::string& path,
                 const std::string& content_type, std::string label, int line_level,
                 uint64_t window_offset, uint64_t window_length, bool count_stream);

// 1234567 as "1,234,567".
std::string group_thousands(uint64_t n);
