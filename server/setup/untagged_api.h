// The untagged-albums routes of the setup API: the page data, the cover preview image and
// the album actions (lookup, choose, use, write, discard, apply, reject, savecover), each a
// thin call into the album enrichment; long work is queued there, so replies come at once.
// HTTP worker threads.
#pragma once

#include <httplib.h>

// GET /api/untagged: the document, 200.
void server_serve_untagged(httplib::Response& response);
// GET /api/untagged/image?album=&src=: the scaled JPEG with X-Image-Size, or 404 text.
void server_serve_untagged_image(const httplib::Request& request, httplib::Response& response);
// POST /api/untagged/<action>: {"ok":..,"message":..}, 200.
void server_untagged_action(const httplib::Request& request, httplib::Response& response);

// The path pattern of the action route, its first capture the action word.
inline constexpr const char* kUntaggedActionPattern =
    R"(/api/untagged/(lookup|choose|use|write|discard|apply|reject|savecover))";
