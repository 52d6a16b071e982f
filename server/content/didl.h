// DIDL-Lite objects of the ContentDirectory answers, written by string concatenation
// without white space: the frame, fixed containers, library folders and tracks, albums,
// tag-view values, and a track's tags. The writers read only what they are given, the
// local-files switch and the calling thread's copy of the enabled optional tags; every
// text from the library is escaped (control characters dropped). An empty result means
// nothing to write.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/content/object_ids.h"
#include "server/library/library.h"

inline constexpr std::string_view kDidlHeader =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" xmlns:orvel=\"urn:orvel-audio:metadata-1-0/\">";
inline constexpr std::string_view kDidlFooter = "</DIDL-Lite>";

// One optional tag of the setup page.
struct OptionalTagRow {
  const char* key;
  const char* label;
  const char* field;
};
const std::vector<OptionalTagRow>& optional_tag_catalogue();

// Process-wide switches, set at start-up and by the settings; any thread.
void set_local_files(bool on);
bool local_files_enabled();
void set_tag_views(bool on);
bool tag_views_enabled();
// Replaces the enabled optional tags (under their own lock).
void set_enabled_optional_tags(const std::vector<std::string>& keys);
std::vector<std::string> enabled_optional_tags();

// What one request on this thread writes by: the enabled tags as they were at its start,
// whether file addresses may be given (only to a caller on this PC), and how many
// addresses of each kind it wrote.
struct CdsThreadState {
  std::set<std::string> tags;
  bool local_caller = false;
  uint32_t http_addresses = 0;
  uint32_t file_addresses = 0;
};
CdsThreadState& cds_thread_state();
// Starts a request on this thread: counters to 0, the tag copy taken anew.
void begin_cds_request(bool local_caller);
bool optional_tag_enabled(const std::string& key);

std::string didl_element(std::string_view name, std::string_view value, std::string_view attributes = {});
std::string didl_date(std::string_view date);
std::string parent_object_id(const library::Index& index, const library::Entry& entry);
std::string album_art_uri(const library::Index& index, const library::Entry& entry,
                          const std::string& base_url);
// searchable: the root and the containers under it, which Search offers to control points.
std::string didl_storage_folder(std::string_view id, std::string_view parent_id, std::string_view title,
                                uint64_t child_count, std::string_view extra = {}, bool searchable = false);
std::string didl_album(const library::Index& index, std::string_view id, std::string_view parent_id,
                       const library::Album& album, uint64_t child_count, uint64_t cover_entry,
                       const std::string& base_url);
std::string didl_view_value(const ViewRow& row, uint64_t value_id, const library::ViewValue& value);
std::string didl_track_tags(const library::Entry& entry);
// A folder's container or a track's item; a non-empty parent_id replaces a track's own.
std::string didl_entry(const library::Index& index, const library::Entry& entry,
                       const std::string& base_url, const std::string& parent_id);
// The track's "file:///" address: its path's own bytes, percent-encoded (path_to_file_url).
std::string track_location(std::u16string_view path);
