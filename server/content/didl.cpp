// DIDL-Lite writer.
#include "server/content/didl.h"

#include <array>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "common/text.h"
#include "common/text_unicode.h"
#include "common/xml.h"
#include "server/content/media_types.h"
#include "server/library/albums.h"
#include "server/library/readers.h"

namespace {

// Turns library folders, tracks, albums and tag-view values into DIDL-Lite fragments that a caller
// strings together into one answer. A request starts with begin_cds_request, which copies the
// enabled optional tags into state kept per thread; didl_track_tags then tests that copy, so a
// settings change in mid-answer does not alter which tags the rest of the answer has. The shared
// tag set sits behind a mutex, while the two switches are plain atomics read at the moment of use.
// didl_entry is where the parts meet: it sends folders to the container writer, and for tracks it
// combines tags, cover and stream address and counts the address given.
std::atomic<bool> local_files{false};
std::atomic<bool> tag_views{true};
std::mutex optional_tags_mutex;  // guards optional_tags
std::set<std::string> optional_tags{"composer"};

// Returns a copy so that the lock is held only while copying and no reference to the guarded set
// gets out.
std::set<std::string> copy_optional_tags() {
  std::lock_guard<std::mutex> lock(optional_tags_mutex);
  return optional_tags;
}

// The separator goes in only once there is text, so empty values at the front leave no stray "; ":
// {"", "A", "B"} gives "A; B".
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    if (!out.empty()) out += "; ";
    out += v;
  }
  return out;
}

// Writes one element per value, so several artists stay separate for the player; empty values
// vanish in didl_element. Callers pass attributes with their leading space.
void append_each(std::string& out, std::string_view name, const std::vector<std::string>& values,
                 std::string_view attributes = {}) {
  for (const std::string& v : values) out += didl_element(name, v, attributes);
}

std::string duration_text(double seconds) {
  // Rounds to whole milliseconds before splitting, so that a carry reaches the minutes: 59.9996 s
  // becomes 60000 ms and prints as 0:01:00.000, not as 60 seconds. Hours have no upper limit.
  const long long ms = static_cast<long long>(seconds * 1000 + 0.5);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", ms / 3600000, (ms / 60000) % 60,
                (ms / 1000) % 60, ms % 1000);
  return buf;
}

}  // namespace

// The keys are the very strings that didl_track_tags tests; a row added here has no effect on the
// answers until a branch there writes it.
const std::vector<OptionalTagRow>& optional_tag_catalogue() {
  static const std::vector<OptionalTagRow> rows = {
      {"composer", "Composer", "upnp:author role=\"Composer\" (the UPnP standard field)"},
      {"composerArtist", "Composer as an artist role",
       "upnp:artist role=\"Composer\" - how JPLAY counts composers"},
      {"conductor", "Conductor", "upnp:artist role=\"Conductor\""},
      {"orchestra", "Orchestra", "upnp:artist role=\"Orchestra\""},
      {"soloists", "Soloists", "upnp:artist role=\"Soloists\""},
      {"ensemble", "Ensemble", "upnp:artist role=\"Ensemble\""},
      {"choir", "Choir", "upnp:artist role=\"Choir\""},
      {"producer", "Producer", "upnp:producer"},
      {"publisher", "Label / Publisher", "dc:publisher"},
      {"engineer", "Engineer", "dc:contributor role=\"Engineer\""},
      {"involvedPeople", "Involved people", "dc:contributor"},
      {"work", "Work", "orvel:Work"},
      {"movement", "Movement number", "orvel:Movement"},
      {"movementName", "Movement name", "orvel:MovementName"},
      {"discSubtitle", "Disc subtitle", "orvel:DiscSubtitle"},
      {"style", "Style", "orvel:Style"},
      {"period", "Period", "orvel:Period"},
      {"instrument", "Instrument", "orvel:Instrument"},
      {"recordingDate", "Recording date", "orvel:RecordingDate"},
      {"recordingLocation", "Recording location", "orvel:RecordingLocation"},
  };
  return rows;
}

void set_local_files(bool on) { local_files.exchange(on); }
bool local_files_enabled() { return local_files.load(); }
void set_tag_views(bool on) { tag_views.exchange(on); }
bool tag_views_enabled() { return tag_views.load(); }

void set_enabled_optional_tags(const std::vector<std::string>& keys) {
  // The new set is built before the lock is taken, and the old one, swapped into next, is freed
  // after the lock is released, because next was declared first. Duplicate keys collapse; keys are
  // not checked against the catalogue.
  std::set<std::string> next(keys.begin(), keys.end());
  std::lock_guard<std::mutex> lock(optional_tags_mutex);
  optional_tags.swap(next);
}

std::vector<std::string> enabled_optional_tags() {
  const std::set<std::string> tags = copy_optional_tags();
  // The keys come back in the set's sorted order, not in the order they were enabled.
  return {tags.begin(), tags.end()};
}

CdsThreadState& cds_thread_state() {
  // Initialised on a thread's first use, so a writer called without begin_cds_request still has
  // tags and, with local_caller false, gives out stream URLs. Later settings changes reach the
  // thread only through begin_cds_request.
  thread_local CdsThreadState state{copy_optional_tags()};
  return state;
}

// Must run before a request's first writer: the state outlives the request on its thread, and a
// local_caller left over from the previous one could give a remote player a file address.
void begin_cds_request(bool local_caller) {
  CdsThreadState& s = cds_thread_state();
  s.tags = copy_optional_tags();
  s.local_caller = local_caller;
  s.http_addresses = 0;
  s.file_addresses = 0;
}

bool optional_tag_enabled(const std::string& key) { return cds_thread_state().tags.count(key) != 0; }

std::string didl_element(std::string_view name, std::string_view value, std::string_view attributes) {
  std::string out;
  if (!value.empty()) append_xml_element(out, name, value, attributes);
  return out;
}

std::string didl_date(std::string_view date) {
  // Only the length and the two hyphens are checked, and anything after the day is cut:
  // "1999-05-03T10:00" gives "1999-05-03".
  if (date.size() >= 10 && date[4] == '-' && date[7] == '-') return std::string(date.substr(0, 10));
  if (date.size() < 4) return {};
  // Without a full date the first four characters must be digits, and the day becomes January 1:
  // "1999" and "1999-05" both give "1999-01-01", while "May 1999" gives nothing.
  for (size_t i = 0; i < 4; ++i) {
    if (date[i] < '0' || date[i] > '9') return {};
  }
  return std::string(date.substr(0, 4)) + "-01-01";
}

std::string parent_object_id(const library::Index& index, const library::Entry& entry) {
  // A parentId of 0 marks an entry at the top of the library, whose parent is the fixed container
  // "F".
  return entry.parentId == 0 ? "F" : folder_object_id(index, entry.parentId);
}

std::string album_art_uri(const library::Index& index, const library::Entry& entry,
                          const std::string& base_url) {
  // The cover may belong to another entry than the one described, so the address carries the
  // owner's id. The /art/ route looks the picture up by that id alone; the extension only
  // completes the address.
  const library::CoverSource cover = library::cover_source(index, entry);
  if (cover.owner == nullptr) return {};
  return "<upnp:albumArtURI>" +
         xml_escape(base_url + "/art/" + hex_id(cover.owner->id) + "." + cover.type) +
         "</upnp:albumArtURI>";
}

// Writes the opening tag only; the caller adds the content and the closing tag. Both ids go in as
// they stand, so they must already be escaped or need no escaping.
static std::string container_start(std::string_view id, std::string_view parent_id,
                                   uint64_t child_count, bool searchable = false) {
  std::string out = "<container id=\"";
  out += id;
  out += "\" parentID=\"";
  out += parent_id;
  out += searchable ? "\" restricted=\"1\" searchable=\"1\" childCount=\"" : "\" restricted=\"1\" searchable=\"0\" childCount=\"";
  out += std::to_string(child_count) + "\">";
  return out;
}

std::string didl_storage_folder(std::string_view id, std::string_view parent_id, std::string_view title,
                                uint64_t child_count, std::string_view extra, bool searchable) {
  std::string out = container_start(xml_escape(id), xml_escape(parent_id), child_count, searchable);
  out += "<dc:title>" + xml_escape(title) + "</dc:title>";
  out += "<upnp:class>object.container.storageFolder</upnp:class>";
  // Unlike the title and the ids, extra is inserted unescaped and must be finished markup, such as
  // the element from album_art_uri.
  out += extra;
  out += "</container>";
  return out;
}

std::string didl_album(const library::Index& index, std::string_view id, std::string_view parent_id,
                       const library::Album& album, uint64_t child_count, uint64_t cover_entry,
                       const std::string& base_url) {
  std::string out = container_start(xml_escape(id), xml_escape(parent_id), child_count);
  out += "<dc:title>" + xml_escape(library::album_display_title(album)) + "</dc:title>";
  out += "<upnp:class>object.container.album.musicAlbum</upnp:class>";
  out += didl_element("upnp:artist", album.artist);
  out += didl_element("dc:creator", album.artist);
  out += didl_element("dc:date", didl_date(album.year));
  // A cover_entry that names nothing in the index just leaves the album without a picture.
  if (const library::Entry* cover = index.entry_by_id(cover_entry)) {
    out += album_art_uri(index, *cover, base_url);
  }
  out += "</container>";
  return out;
}

std::string didl_view_value(const ViewRow& row, uint64_t value_id, const library::ViewValue& value) {
  // Views not listed here fall through to musicArtist, so a new view whose values are not persons
  // needs its own case.
  const char* cls = row.view == 2                     ? "object.container.genre.musicGenre"
                    : row.view == 4 || row.view == 10 ? "object.container.storageFolder"
                                                      : "object.container.person.musicArtist";
  // The value's id is the row's letter, a colon and the hex id, and its parent is the letter
  // alone. Code that reads object ids has to agree with this form.
  const std::string letter(1, row.letter);
  std::string out = container_start(letter + ":" + hex_id(value_id), letter, value.albumIds.size());
  out += "<dc:title>" + xml_escape(value.name) + "</dc:title><upnp:class>";
  out += cls;
  out += "</upnp:class></container>";
  return out;
}

std::string didl_track_tags(const library::Entry& entry) {
  const library::Tags& t = entry.tags;
  // The creator is one joined text and falls back to the album artists when the track names none;
  // the upnp:artist elements below stay one per name and have no such fallback.
  std::string out = didl_element("dc:creator", joined(t.artists.empty() ? t.albumArtists : t.artists));
  append_each(out, "upnp:artist", t.artists);
  append_each(out, "upnp:artist", t.albumArtists, " role=\"AlbumArtist\"");
  out += didl_element("upnp:album", t.album);
  // Track 0 stands for no number and is left out.
  if (t.track != 0) out += didl_element("upnp:originalTrackNumber", std::to_string(t.track));
  append_each(out, "upnp:genre", t.genres);
  out += didl_element("dc:date", didl_date(t.date));
  // The tags above are written for every track; those below only if their key is in this thread's
  // copy.
  const auto on = optional_tag_enabled;
  if (on("composer")) append_each(out, "upnp:author", t.composers, " role=\"Composer\"");
  // Independent of "composer": with both keys on, each composer appears twice, once as author and
  // once as artist.
  if (on("composerArtist")) append_each(out, "upnp:artist", t.composers, " role=\"Composer\"");
  if (on("conductor")) append_each(out, "upnp:artist", t.conductors, " role=\"Conductor\"");
  if (on("orchestra")) append_each(out, "upnp:artist", t.orchestras, " role=\"Orchestra\"");
  if (on("soloists")) append_each(out, "upnp:artist", t.soloists, " role=\"Soloists\"");
  if (on("ensemble")) append_each(out, "upnp:artist", t.ensembles, " role=\"Ensemble\"");
  if (on("choir")) append_each(out, "upnp:artist", t.choirs, " role=\"Choir\"");
  if (on("producer")) append_each(out, "upnp:producer", t.producers);
  if (on("publisher")) {
    out += didl_element("dc:publisher", t.publisher);
    // Label and publisher share one element name, so a label equal to the publisher is not written
    // a second time.
    if (!t.label.empty() && t.label != t.publisher) out += didl_element("dc:publisher", t.label);
  }
  if (on("engineer")) append_each(out, "dc:contributor", t.engineers, " role=\"Engineer\"");
  if (on("involvedPeople")) append_each(out, "dc:contributor", t.involvedPeople);
  if (on("work")) out += didl_element("orvel:Work", t.work);
  if (on("movement")) out += didl_element("orvel:Movement", t.movement);
  if (on("movementName")) out += didl_element("orvel:MovementName", t.movementName);
  if (on("discSubtitle")) out += didl_element("orvel:DiscSubtitle", t.discSubtitle);
  if (on("style")) out += didl_element("orvel:Style", t.style);
  if (on("period")) out += didl_element("orvel:Period", t.period);
  if (on("instrument")) append_each(out, "orvel:Instrument", t.instruments);
  if (on("recordingDate")) out += didl_element("orvel:RecordingDate", t.recordingDate);
  if (on("recordingLocation")) out += didl_element("orvel:RecordingLocation", t.recordingLocation);
  return out;
}

std::string track_location(std::u16string_view path) { return path_to_file_url(wide_to_path(path)); }

// The escaped protocolInfo of each format, made once.
static const std::string& escaped_protocol_info(uint32_t format) {
  // Codes 0 to 7 have a slot each, and the ninth holds the text for code 8, which serves every
  // higher code too. A new format with code 8 would need a larger array, or it would share the
  // fallback.
  static const std::array<std::string, 9> texts = [] {
    std::array<std::string, 9> t;
    for (uint32_t f = 0; f < t.size(); ++f) t[f] = xml_escape(protocol_info_of_format(f));
    return t;
  }();
  return format < texts.size() - 1 ? texts[format] : texts.back();  // the last: an unknown code
}

std::string didl_entry(const library::Index& index, const library::Entry& entry,
                       const std::string& base_url, const std::string& parent_id) {
  if (entry.isFolder) {
    // Folders leave here before the thread state is touched: they have no address, count none, and
    // ignore parent_id.
    return didl_storage_folder(folder_object_id(index, entry.id), parent_object_id(index, entry),
                               entry.name, entry.childIds.size(), album_art_uri(index, entry, base_url));
  }
  CdsThreadState& state = cds_thread_state();
  const library::AudioProps& p = entry.props;
  std::string res = "<res protocolInfo=\"" + escaped_protocol_info(entry.format) +
                    "\" size=\"" + std::to_string(entry.fileSize) + "\"";
  // Properties that are zero are taken as unknown, and their attributes are left out instead of
  // being sent as 0.
  if (p.duration > 0) res += " duration=\"" + duration_text(p.duration) + "\"";
  if (p.bitrate != 0) res += " bitrate=\"" + std::to_string(p.bitrate) + "\"";
  if (p.sampleRate != 0) res += " sampleFrequency=\"" + std::to_string(p.sampleRate) + "\"";
  if (p.bitsPerSample != 0) res += " bitsPerSample=\"" + std::to_string(p.bitsPerSample) + "\"";
  if (p.channels != 0) res += " nrAudioChannels=\"" + std::to_string(p.channels) + "\"";
  std::string address;
  // A file address is of use only to a player on this PC; every other caller gets the
  // stream's URL.
  if (local_files_enabled() && state.local_caller) {
    address = track_location(entry.path);
    ++state.file_addresses;
  } else {
    // Must fit the /media/ route pattern; handle_media finds the track by the id and does not look
    // at the extension.
    address = base_url + "/media/" + hex_id(entry.id) + "." + entry.extension;
    ++state.http_addresses;
  }
  res += ">" + xml_escape(address) + "</res>";

  // The suffix follows whichever title is used, the tag's or, when that is empty, the entry's
  // name.
  const std::string title = (entry.tags.title.empty() ? entry.name : entry.tags.title) + entry.titleSuffix;
  std::string out = "<item id=\"F" + hex_id(entry.id) + "\" parentID=\"" +
                    xml_escape(parent_id.empty() ? parent_object_id(index, entry) : parent_id) +
                    "\" restricted=\"1\"><dc:title>" + xml_escape(title) +
                    "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>";
  out += didl_track_tags(entry);
  out += album_art_uri(index, entry, base_url);
  out += res;
  out += "</item>";
  return out;
}
