// Folder browsing for the setup page's picker.
#include "server/setup/folder_api.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/text_unicode.h"
#include "platform/dir_list.h"
#include "platform/volumes.h"
#include "server/setup/setup_common.h"

namespace {

// Turns the server's volumes and folders into the JSON that a folder picker walks through. A
// request without a path gets the drive list; a path first has to pass normalised_folder, whose
// empty result means refused, before the disk is listed. A folder that is refused and one that
// cannot be listed give the same 404. Each successful answer carries the parent to go back to:
// null at the drive list, an empty string at a drive's top folder.
std::string gigabytes(uint64_t bytes) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(bytes) / 1e9);
  return buffer;
}

}  // namespace

// Returns the path without trailing slashes, or an empty string when it is not absolute or has an
// empty, "." or ".." part: "/music/jazz/" gives "/music/jazz", while "/music//jazz" and
// "/music/../etc" give nothing. The check is on the text alone; the disk is not touched.
std::string normalised_folder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/') return {};
  if (path.size() == 1) return path;
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + at, end - at);
    if (part.empty() || part == "." || part == "..") return {};
    at = end + 1;
  }
  return path;
}

std::string drives_json() {
  std::string items;
  for (const platform::Volume& v : platform::list_volumes()) {
    if (!items.empty()) items += ',';
    items += "{\"path\":" + quoted_json(v.mount_point) + ",\"name\":" + quoted_json(v.mount_point) +
             ",\"label\":" + quoted_json(v.label) + ",\"kind\":" + quoted_json(platform::volume_kind_text(v.kind)) +
             ",\"totalGb\":" + gigabytes(v.total_bytes) + ",\"freeGb\":" + gigabytes(v.free_bytes) + "}";
  }
  return "{\"path\":\"\",\"parent\":null,\"drives\":[" + items + "]}";
}

bool subfolders_json(const std::string& requested, std::string* out) {
  const std::string path = normalised_folder(requested);
  if (path.empty()) return false;
  std::vector<platform::DirItem> items;
  if (!platform::list_folder(path, &items)) return false;
  std::vector<std::string> names;
  for (platform::DirItem& item : items) {
    // The listing hides names that begin with "." and never reports a link as a folder.
    if (item.folder && !item.name.empty() && item.name[0] != '.') names.push_back(std::move(item.name));
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return natural_compare(std::string_view(a), std::string_view(b)) < 0;
  });
  // A drive's top folder leads back to the drive list.
  std::string parent;
  bool top = path == "/";
  for (const platform::Volume& v : platform::list_volumes()) top = top || v.mount_point == path;
  if (!top) {
    const size_t slash = path.rfind('/');
    // For "/music" the only slash is at 0, and substr(0, 0) would give the empty parent that
    // stands for the drive list, so "/" is set instead.
    parent = slash == 0 ? "/" : path.substr(0, slash);
  }
  *out = "{\"path\":" + quoted_json(path) + ",\"parent\":" + quoted_json(parent) +
         ",\"dirs\":" + json_string_array(names) + "}";
  return true;
}

void server_browse_folders(const httplib::Request& request, httplib::Response& response) {
  const std::string path = request.get_param_value("path");
  if (path.empty()) {
    reply_json(response, drives_json(), 200);
    return;
  }
  std::string body;
  if (subfolders_json(path, &body)) {
    reply_json(response, body, 200);
  } else {
    reply_json(response, "{\"ok\":false,\"error\":" + quoted_json("can't open " + path) + "}", 404);
  }
}
