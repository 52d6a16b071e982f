// The OpenHome services' evented state, worked out afresh on every call from one engine
// status and the playlist values: what GENA sends, what the Time action answers and what
// the read actions of Product and Info answer. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/xml.h"

struct Config;

// The one source, the playlist.
inline constexpr const char* kOpenHomeSourceXml =
    "<SourceList><Source><Name>Playlist</Name><Type>Playlist</Type><Visible>true</Visible>"
    "</Source></SourceList>";

// The variables of Playlist, Info, Time, Volume or Product; empty for any other name.
EventedVariables openhome_evented_state(const Config& config, const std::string& service);
// "Buffering" for 1, "Playing" for 2, "Paused" for 3, "Stopped" otherwise.
std::string openhome_transport_state(uint32_t engine_state);
// URI and DIDL-Lite of the track Info reports: the current playlist entry while the playlist
// drives playback, else the AVTransport track.
std::pair<std::string, std::string> openhome_current_track();
// The caller holds playlist_mutex.
std::string playlist_id_array();
int playlist_index_of(uint32_t id);

// Set once by start_openhome before any reader runs.
void set_openhome_identity(const std::string& room_name, const std::string& image_uri);
