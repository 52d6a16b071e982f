// What the media server tells about an audio format: its MIME type, its DLNA content
// features and its protocolInfo. Pure functions; any thread. The format of an extension is
// library::audio_format_of_extension, the image type library::image_mime_of_extension.
#pragma once

#include <cstdint>
#include <string>

// The MIME type of a format code; "application/octet-stream" for 0 and unknown codes.
const char* audio_mime_type(uint32_t format);
// The contentFeatures.dlna.org text: byte seeking, the same flags for every format, and
// the MP3 profile in front for MP3.
std::string dlna_content_features(uint32_t format);
// "http-get:*:" + MIME type + ":" + content features.
std::string protocol_info_of_format(uint32_t format);
// The protocolInfo of every format offered, FLAC first, joined with ",".
std::string source_protocol_info();
