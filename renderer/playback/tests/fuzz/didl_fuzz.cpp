// DIDL-Lite metadata from any bytes (the first line is the track's address): read into a
// track record, and the renderer's own DIDL-Lite written from it is text XML can carry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "renderer/playback/didl.h"
#include "common/testing/fuzz_seeds.h"

// Splits the input at its first line feed, parses the rest as metadata for the address before it,
// and traps if the XML written from the record is not valid UTF-8 or holds a forbidden control
// character. The other helpers run on the same values with their results ignored, so there only a
// crash or a sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t lf = text.find('\n');
  const std::string uri(text.substr(0, lf));
  // Without a line feed the metadata must be set empty here: npos + 1 wraps to 0 and would pass
  // the address as metadata too.
  const std::string_view metadata = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  const TrackMetadata m = parse_didl(metadata, uri);
  const std::string xml = didl_lite_xml(m);
  if (!is_valid_utf8(xml)) __builtin_trap();
  for (const char c : xml) {
    const auto u = static_cast<unsigned char>(c);
    // Below 0x20, XML 1.0 allows only these three. The unsigned cast keeps UTF-8 bytes such as
    // 0xC3 from comparing as negative.
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') __builtin_trap();
  }
  if (const auto res = find_res_attributes(metadata, uri)) {
    (void)mime_from_protocol_info(*res);
  }
  (void)protocol_info_for(uri, m.mimeType);
  (void)format_hms(m.durationSeconds);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "http://nas/a.flac?id=1\n<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>Caf&#233; &amp; Bar</dc:title>"
      "<upnp:artist>A</upnp:artist><upnp:album>B</upnp:album><upnp:albumArtURI>http://nas/c.jpg</upnp:albumArtURI>"
      "<res protocolInfo=\"http-get:*:audio/flac:DLNA.ORG_OP=01\" duration=\"1:02:03.500\">http://nas/a.flac?id=1</res>"
      "</item></DIDL-Lite>",
  });
  return 0;
}
