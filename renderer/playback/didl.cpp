// DIDL-Lite in and out. The control point's text is read with the text helpers only; what
// goes back out is our own document made from the parsed record, every value escaped.
// Every scan is linear in the metadata, however its elements nest or break off.
#include "renderer/playback/didl.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/log.h"
#include "common/text.h"
#include "common/xml.h"

namespace {

// Forms the fourth protocolInfo field. protocol_info_for may put a profile and a ";" in front, so
// this text must not begin with a separator.
constexpr const char* kDlnaFlags =
    "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// The character after "<res" must end the name, or a longer element name such as "<resource" would
// match. "/" and ">" are included for tags without attributes.
bool is_res_delimiter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>';
}

// The next occurrence of needle at or after from, remembering the last answer: while from
// has not passed it, it is still the answer, so repeated searches cost one pass in all.
class NextFinder {
 public:
  // Keeps views, not copies: the searched text must outlive the finder.
  NextFinder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  size_t from(size_t pos) {
    // Positions passed in must not go backwards, since a hit between a smaller position and the
    // remembered one would be missed. With a hit at 40, calls from 10, 25 and 40 all return 40
    // without searching; a call from 41 searches again. A remembered npos is final, as nothing can
    // turn up further on.
    if (!known_ || (found_ != std::string_view::npos && found_ < pos)) {
      found_ = pos <= text_.size() ? text_.find(needle_, pos) : std::string_view::npos;
      known_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  size_t found_ = std::string_view::npos;
  // Tells "not searched yet" from "searched, none left"; found_ is npos in both cases.
  bool known_ = false;
};

// "H:M:S" read part by part; reading stops at the first part that is not a number, and
// the parts not read count as 0.
double duration_seconds(std::string_view text) {
  // Parts fill from the hours down, so "3:25" is 3 hours 25 minutes, or 12300 s. Parts are whole
  // numbers and nothing after the third is looked at: "0:03:25.500" gives 205 s.
  int64_t parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ':') break;
      ++pos;
    }
    if (!read_decimal(text, &pos, &parts[i])) break;
  }
  // Converting before multiplying keeps a huge hour count from overflowing the 64-bit integer.
  return static_cast<double>(parts[0]) * 3600.0 + static_cast<double>(parts[1]) * 60.0 +
         static_cast<double>(parts[2]);
}

// The query is cut off before the last "/" is looked for, so a slash inside it does no harm:
// "/music/01.flac?s=a/b" gives "01.flac". An address that ends in "/" has no file name and is used
// whole.
std::string title_from_uri(const std::string& uri) {
  std::string name = uri.substr(0, uri.find('?'));
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return name.empty() ? uri : name;
}

std::string element(std::string_view metadata, std::string_view name) {
  return xml_unescape(xml_element_text(metadata, name));
}

}  // namespace

std::optional<std::string> find_res_attributes(std::string_view metadata, std::string_view uri) {
  // Each needle has its own finder because their hits advance at different speeds. The loop
  // queries them only at growing positions, as NextFinder requires.
  NextFinder next_gt(metadata, ">");
  NextFinder next_close(metadata, "</res>");
  NextFinder next_lt(metadata, "<");
  // Content holding a raw "<" keeps it when unescaped, so it cannot equal a URI without
  // one; that skips every content that runs over a later element. Other URIs get a budget.
  const bool uri_has_lt = uri.find('<') != std::string_view::npos;
  // Caps the bytes unescaped over the whole call, because contents can overlap when elements are
  // not closed properly. For 1000 bytes of metadata the total is 4064.
  size_t budget = 4 * metadata.size() + 64;
  std::optional<std::string> first;
  size_t pos = 0;
  for (;;) {
    const size_t at = metadata.find("<res", pos);
    if (at == std::string_view::npos) break;
    const size_t name_end = at + 4;
    // Moving on before the checks guarantees progress on every "continue" below.
    pos = name_end;
    if (name_end >= metadata.size() || !is_res_delimiter(metadata[name_end])) continue;
    const size_t gt = next_gt.from(name_end);
    // With no ">" left, no later tag can be complete either, so the search ends with whatever was
    // found so far.
    if (gt == std::string_view::npos) break;
    const std::string_view attributes = metadata.substr(name_end, gt - name_end);
    std::string_view raw;
    // The index is valid because gt is at least four past the "<". A self-closed tag leaves raw
    // empty; it can still become the fallback, but matches no URI that has text.
    if (metadata[gt - 1] != '/') {
      const size_t close = next_close.from(gt + 1);
      if (close == std::string_view::npos) break;
      raw = metadata.substr(gt + 1, close - gt - 1);
    }
    // Recorded before the comparisons, so the fallback is the first complete element even when its
    // content is skipped.
    if (!first) first = std::string(attributes);
    if (raw.size() < uri.size()) continue;  // unescaping never lengthens a text
    const size_t lt = next_lt.from(gt + 1);
    // In plain content the next "<" is the one of the closing tag, exactly at the end of raw, and
    // does not count as inside it.
    const bool has_lt = lt != std::string_view::npos && lt < gt + 1 + raw.size();
    if (has_lt && !uri_has_lt) continue;
    // Without "&" there is nothing to unescape, so the direct comparison decides and uses no
    // budget.
    if (raw.find('&') == std::string_view::npos) {
      if (raw == uri) return std::string(attributes);
      continue;
    }
    if (raw.size() > budget) continue;
    budget -= raw.size();
    // Lets the content "a?x=1&amp;y=2" match the URI "a?x=1&y=2".
    if (xml_unescape(raw) == uri) return std::string(attributes);
  }
  return first;
}

TrackMetadata parse_didl(std::string_view metadata, const std::string& uri) {
  TrackMetadata meta;
  meta.uri = uri;
  if (metadata.size() > kMaxDidlBytes) {
    if (logging_on()) {
      log_line(LOG_WARN, "didl",
               "metadata for " + uri + " ignored: " + std::to_string(metadata.size()) +
                   " bytes is more than the " + std::to_string(kMaxDidlBytes) + " allowed");
    }
    // Oversized metadata is dropped whole rather than cut, so no half element is read. Exactly
    // kMaxDidlBytes is still accepted.
    metadata = {};
  }
  if (!metadata.empty()) {
    meta.title = element(metadata, "dc:title");
    meta.artist = element(metadata, "upnp:artist");
    if (meta.artist.empty()) meta.artist = element(metadata, "dc:creator");
    meta.album = element(metadata, "upnp:album");
    meta.albumArtURI = element(metadata, "upnp:albumArtURI");
    // When an item offers several res elements, the duration and MIME type come from the one whose
    // content is the address being played.
    if (const auto res = find_res_attributes(metadata, uri)) {
      const std::string duration = xml_attribute(*res, "duration");
      if (!duration.empty()) {
        // Set for any non-empty attribute, even "0:00:00"; that is why track_seconds also tests
        // for a value above 0.
        meta.hasDuration = true;
        meta.durationSeconds = duration_seconds(duration);
      }
      meta.mimeType = mime_from_protocol_info(xml_unescape(xml_attribute(*res, "protocolInfo")));
    }
  }
  // didl_lite_xml returns nothing for a record without a title, so this fallback is what lets a
  // track with bare metadata appear in answers and events.
  if (meta.title.empty()) {
    if (logging_on()) {
      log_line(LOG_INFO, "didl",
               "no/minimal metadata for " + uri +
                   " -- using filename-derived title (expected with compact metadata)");
    }
    meta.title = title_from_uri(uri);
  }
  return meta;
}

// "http-get:*:audio/flac:DLNA.ORG_OP=01" gives "audio/flac". A missing third colon is accepted,
// and the field then runs to the end.
std::string mime_from_protocol_info(std::string_view protocol_info) {
  const size_t first = protocol_info.find(':');
  if (first == std::string_view::npos) return {};
  const size_t second = protocol_info.find(':', first + 1);
  if (second == std::string_view::npos) return {};
  const size_t third = protocol_info.find(':', second + 1);
  const std::string_view field = protocol_info.substr(
      second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
  // The wildcard becomes empty, which makes protocol_info_for choose by extension.
  if (field == "*") return {};
  return std::string(field);
}

std::string protocol_info_for(std::string_view uri, std::string_view mime) {
  std::string type(mime);
  if (type.empty()) {
    const std::string_view path = uri.substr(0, uri.find('?'));
    const size_t dot = path.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos) {
      ext = ascii_lower(path.substr(dot + 1));
    }
    static constexpr struct {
      std::string_view ext;
      const char* mime;
    } kTypes[] = {{"flac", "audio/flac"}, {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},
                  {"aif", "audio/x-aiff"}, {"aiff", "audio/x-aiff"}, {"m4a", "audio/mp4"},
                  {"aac", "audio/aac"},   {"ogg", "audio/ogg"},    {"dsf", "audio/x-dsd"},
                  {"dff", "audio/x-dsd"}};
    type = "audio/*";
    if (dot != std::string_view::npos) {
      for (const auto& t : kTypes) {
        if (t.ext == ext) type = t.mime;
      }
    }
  }
  std::string fourth = kDlnaFlags;
  // Applies both to a MIME type passed in and to one found by extension.
  if (type == "audio/mpeg") fourth = "DLNA.ORG_PN=MP3;" + fourth;
  return "http-get:*:" + type + ":" + fourth;
}

std::string format_hms(double seconds) {
  // Halves round up and carry into the minutes: 59.5 gives "0:01:00", and 3725.4 gives "1:02:05".
  const double rounded = std::trunc(seconds + 0.5);
  // NaN and negatives are 0; a bound keeps the cast defined for absurd values
  int64_t whole = 0;
  if (rounded > 0) whole = rounded < 1e15 ? static_cast<int64_t>(rounded) : 1000000000000000LL;
  // At the upper bound the hours take 12 digits, so the longest text is 18 characters plus the
  // terminator.
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(whole / 3600),
                static_cast<long long>(whole / 60 % 60), static_cast<long long>(whole % 60));
  return text;
}

std::string didl_lite_xml(const std::optional<TrackMetadata>& metadata) {
  if (!metadata || metadata->title.empty()) return {};
  const TrackMetadata& m = *metadata;
  std::string out =
      "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
      "<item id=\"1\" parentID=\"0\" restricted=\"1\">";
  out += "<dc:title>" + xml_escape(m.title) + "</dc:title>";
  // The artist goes into both elements, the same two that parse_didl accepts. Optional values that
  // are empty get no element at all.
  if (!m.artist.empty()) {
    const std::string artist = xml_escape(m.artist);
    out += "<upnp:artist>" + artist + "</upnp:artist><dc:creator>" + artist + "</dc:creator>";
  }
  if (!m.album.empty()) out += "<upnp:album>" + xml_escape(m.album) + "</upnp:album>";
  if (!m.albumArtURI.empty()) {
    out += "<upnp:albumArtURI>" + xml_escape(m.albumArtURI) + "</upnp:albumArtURI>";
  }
  if (!m.uri.empty()) {
    // An empty mimeType is passed on as it is; protocol_info_for then derives the type from the
    // address.
    out += "<res protocolInfo=\"" + xml_escape(protocol_info_for(m.uri, m.mimeType)) + "\"";
    if (m.hasDuration) out += " duration=\"" + xml_escape(format_hms(m.durationSeconds)) + "\"";
    out += ">" + xml_escape(m.uri) + "</res>";
  }
  out += "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>";
  return out;
}
