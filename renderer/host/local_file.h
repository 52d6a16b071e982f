// Playing the media server's tracks from disk: before a media-server address whose host is
// this PC goes to the engine, the server is asked for the track's own file
// (GET /media/<id>/path, answered with a "file:///" address only to callers on this PC)
// and the engine reads that file instead; every failure leaves the track on HTTP. Two small
// caches remember the answers, and the reverse mapping shows the control point's own
// address again wherever the renderer reports the track it plays. Any thread.
#pragma once

#include <string>
#include <string_view>

// The "file:///" address to send to the engine in place of address, or an empty text when
// address is not a media-server track of this PC or the lookup failed (logged as WARN).
std::string local_file_for(const std::string& address);

// The control point's address behind a "file:///" address that local_file_for produced
// (the current or next track's, or a cached one); any other text unchanged.
std::string control_point_url_of(const std::string& text);

// The path is "/media/", 16 hexadecimal digits, "." and an extension of letters and digits;
// *id gets the 16 digits.
bool media_id_of(std::string_view path, std::string* id);

// Tests only: empties both caches.
void local_file_clear_caches();
