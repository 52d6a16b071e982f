// GET /api/status: the library's state for the setup page's Library card, and the
// instance id the page watches while the server restarts. Any thread; no state.
#pragma once

#include <string>

#include <httplib.h>

// The status object: one library snapshot, the subscriber count and the folder tagging
// results, members in their fixed order.
std::string server_status_json();
// Answers it with "Access-Control-Allow-Origin: *" (the renderer's page reads it too).
void server_serve_status(httplib::Response& response);
