// Media-type tables.
#include "server/content/media_types.h"

#include "server/library/library.h"

namespace {

// Shared by all formats. dlna_content_features puts "DLNA.ORG_PN=MP3;" straight in front of it, so
// this text must keep starting with a parameter name.
constexpr const char* kFeaturesBase = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";

}  // namespace

// Returns literals, so the pointer stays valid for the life of the program.
const char* audio_mime_type(uint32_t format) {
  switch (format) {
    case library::kFormatWav: return "audio/wav";
    case library::kFormatFlac: return "audio/x-flac";
    case library::kFormatAiff: return "audio/x-aiff";
    case library::kFormatDsf: return "audio/x-dsf";
    case library::kFormatDff: return "audio/x-dff";
    case library::kFormatMp3: return "audio/mpeg";
    case library::kFormatMp4: return "audio/mp4";
    default: return "application/octet-stream";
  }
}

std::string dlna_content_features(uint32_t format) {
  if (format == library::kFormatMp3) return std::string("DLNA.ORG_PN=MP3;") + kFeaturesBase;
  return kFeaturesBase;
}

std::string protocol_info_of_format(uint32_t format) {
  return std::string("http-get:*:") + audio_mime_type(format) + ":" + dlna_content_features(format);
}

std::string source_protocol_info() {
  std::string out;
  // A format added to the switch in audio_mime_type is offered here only when it is added to this
  // list too.
  for (const uint32_t format : {library::kFormatFlac, library::kFormatWav, library::kFormatAiff,
                                library::kFormatDsf, library::kFormatDff, library::kFormatMp3,
                                library::kFormatMp4}) {
    // The comma precedes each entry but the first, so the list neither starts nor ends with one.
    if (!out.empty()) out += ',';
    out += protocol_info_of_format(format);
  }
  return out;
}
