// DIDL-Lite of the control points read into a TrackMetadata, and the renderer's own
// DIDL-Lite of a track written back from that record; also the DLNA protocolInfo of a
// track and the UPnP time text. Text matching only, no XML parser. No state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "renderer/playback/player_state.h"

// Metadata beyond this size is not read: the track then gets a title from its address.
inline constexpr size_t kMaxDidlBytes = 256 * 1024;

// Title, artist, album, cover, duration and MIME type of the res element of uri (or the
// first res element); a title from the address's file name when the metadata has none.
TrackMetadata parse_didl(std::string_view metadata, const std::string& uri);

// The attribute text of the res start tag whose content is uri, else of the first complete
// res element; nothing when there is none.
std::optional<std::string> find_res_attributes(std::string_view metadata, std::string_view uri);

// The third colon-separated field; empty when there are fewer than two colons or it is "*".
std::string mime_from_protocol_info(std::string_view protocol_info);

// "http-get:*:" + MIME type (the given one, else by extension) + ":" + the DLNA flags.
std::string protocol_info_for(std::string_view uri, std::string_view mime);

// Seconds rounded to the nearest second as "H:MM:SS"; negative gives "0:00:00".
std::string format_hms(double seconds);

// The renderer's DIDL-Lite item of the track; empty without metadata or without a title.
std::string didl_lite_xml(const std::optional<TrackMetadata>& metadata);
