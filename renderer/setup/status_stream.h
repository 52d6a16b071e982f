// What the setup page shows of the renderer: the status object (transport state, track and
// metadata, output format, volume, next track, EQ, update being installed), once or as a
// server-sent event stream that carries a fresh status each time the change-event
// dispatcher or the update client wakes the streams. Nothing is sent while nothing
// changes. Each open stream keeps one HTTP worker parked; at most four are open.
#pragma once

#include <cstddef>
#include <string>

namespace httplib {
struct Response;
}
struct Config;

// The status JSON, members in a fixed order.
std::string status_json(const Config& config);

// GET /renderer/api/status: status_json, 200.
void get_status(const Config& config, httplib::Response& response);
// GET /renderer/api/events: a chunked text/event-stream response; the first message
// carries "retry: 3000" and the current status, each later one the newest status after a
// wake-up. A fifth stream ends the oldest at once.
void open_status_stream(const Config& config, httplib::Response& response);

// Raises the change counter and wakes every stream; returns at once. Any thread.
void wake_status_streams();

// Streams open now.
size_t open_status_stream_count();
// Ends every open stream (their responses end at once); for a server being stopped.
void end_status_streams();
