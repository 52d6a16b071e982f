// EQ filter files: local paths, the drive and folder listings, reading and exporting.
#include "renderer/setup/eq_files.h"

#include <httplib.h>

#include <algorithm>
#include <vector>

#include "common/log.h"
#include "common/text_unicode.h"
#include "platform/dir_list.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/setup_routes.h"

namespace {

// Serves the setup page's folder picker and the import and export of EQ filter text files. A
// non-empty request path goes through to_local_path before any folder or file is opened, and the
// listing, reading and writing work on what it returns, not on the request's text. The three
// handlers at the end take the form fields, call a worker and turn its result into a response. A
// worker that fails returns nothing; the reading and the writing also give a reason, which is sent
// as the error text. No state is kept between requests.
constexpr uint32_t kErrorFileExists = 80;
// The highest number tried in an export name; each of the three base names (both channels, Left,
// Right) counts for itself.
constexpr int kMaxExportNumber = 99;

// Ignores case, so "Flat.TXT" passes. The length test comes first because substr would throw for a
// name shorter than four bytes.
bool ends_with_txt(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  // The lambda takes an unsigned char because tolower is undefined for negative values, which the
  // bytes of a UTF-8 name can be where char is signed.
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".txt";
}

// Needs a path as to_local_path returns it: "/music/eq" gives "/music", and "/music" gives "/".
// The root gives an empty text, which get_eq_files answers with the drive list, so going up from
// "/" leads back to the drives.
std::string parent_of(const std::string& path) {
  if (path == "/") return "";
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Takes the names by value, as it sorts its own copy; the callers move theirs in. An empty list
// gives "[]".
std::string names_json(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return natural_compare(a, b) < 0;
  });
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + json_text(names[i]);
  return out + "]";
}

std::string error_json(const std::string& text) {
  return "{\"ok\":false,\"error\":" + json_text(text) + "}";
}

}  // namespace

std::optional<std::string> to_local_path(const std::string& text) {
  std::string path = text;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The search for "/.." is a plain text match, so a name that merely begins with two dots is
  // turned away as well.
  if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos ||
      path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // The path itself, not where a link leads: every step must be a real folder or file.
  if (platform::real_path(path) != path) return std::nullopt;
  return path;
}

std::string drives_json() {
  std::string out = "{\"path\":\"\",\"parent\":null,\"drives\":[";
  bool first = true;
  for (const platform::Volume& v : platform::list_volumes()) {
    out += first ? "" : ",";
    first = false;
    out += "{\"path\":" + json_text(v.mount_point) + ",\"name\":" + json_text(v.mount_point) +
           ",\"label\":" + json_text(v.label) + ",\"kind\":" + json_text(platform::volume_kind_text(v.kind)) + "}";
  }
  return out + "]}";
}

// Offers only files that read_eq_file has a chance to accept: the .txt ending and the size limit
// are the same there. Other entries are left out without a message.
std::optional<std::string> list_eq_folder(const std::string& text) {
  const std::optional<std::string> path = to_local_path(text);
  if (!path) return std::nullopt;
  std::vector<platform::DirItem> items;
  if (!platform::list_folder(*path, &items)) return std::nullopt;
  std::vector<std::string> dirs, files;
  for (const platform::DirItem& item : items) {
    if (item.folder) {
      // Five bytes at least, so that something stands before the ending: a file named just ".txt"
      // is not listed.
      dirs.push_back(item.name);
    } else if (!item.link && item.name.size() >= 5 && ends_with_txt(item.name) &&
               item.size <= kEqFileMaxBytes) {
      files.push_back(item.name);
    }
  }
  return "{\"path\":" + json_text(*path) + ",\"parent\":" + json_text(parent_of(*path)) +
         ",\"dirs\":" + names_json(std::move(dirs)) + ",\"files\":" + names_json(std::move(files)) +
         "}";
}

std::optional<std::string> read_eq_file(const std::string& text, std::string* reason) {
  const std::optional<std::string> path = to_local_path(text);
  if (!path || path->size() <= 4 || !ends_with_txt(*path)) {
    *reason = "not a .txt file on this PC";
    return std::nullopt;
  }
  std::string content;
  // The size limit is passed along because the file may have grown since it was listed, or the
  // request may name a file that was never listed.
  switch (platform::read_regular_file(*path, kEqFileMaxBytes, &content)) {
    case platform::SmallFileRead::kOk: return content;
    case platform::SmallFileRead::kNotAFile: *reason = "can't open the file"; break;
    case platform::SmallFileRead::kTooLarge: *reason = "the file is too large for a filter file"; break;
    case platform::SmallFileRead::kReadFailed: *reason = "can't read the file"; break;
  }
  return std::nullopt;
}

// Checks the folder, the content and the channel before the first attempt, so a refused request
// leaves nothing on the disk. Returns the bare file name without the folder.
std::optional<std::string> write_eq_file(const std::string& folder, const std::string& channel,
                                         const std::string& content, std::string* reason) {
  const std::optional<std::string> path = to_local_path(folder);
  if (!path) {
    *reason = "not a folder on this PC";
    return std::nullopt;
  }
  if (!platform::is_folder(*path)) {
    *reason = "can't open the folder";
    return std::nullopt;
  }
  // The same limit as for reading, so an exported file is never too large to be read back.
  if (content.empty() || content.size() > kEqFileMaxBytes) {
    *reason = "nothing to write";
    return std::nullopt;
  }
  std::string base = "Orvel-Dravik-EQ";
  // Only these two words can enter the file name; an empty channel adds nothing. Request text thus
  // never becomes part of the name.
  if (channel == "Left" || channel == "Right") {
    base += "-" + channel;
  } else if (!channel.empty()) {
    *reason = "unknown channel";
    return std::nullopt;
  }
  // The root already ends in a slash; adding another would give "//" before the name.
  const std::string prefix = *path == "/" ? "/" : *path + "/";
  // For the left channel the names tried are "Orvel-Dravik-EQ-Left.txt", then
  // "Orvel-Dravik-EQ-Left (2).txt" and so on up to "(99)". Whether a name is free is learnt from
  // the creation itself, not from a test beforehand, so a file that appears in between only moves
  // the loop on to the next number.
  for (int n = 1; n <= kMaxExportNumber; ++n) {
    // Only these names are ever written, each as a new file: nothing is overwritten.
    const std::string name = base + (n == 1 ? "" : " (" + std::to_string(n) + ")") + ".txt";
    uint32_t error = 0;
    if (platform::write_new_file(prefix + name, content, &error)) return name;
    // Only a taken name is worth another try; any other error would meet the next name too, so it
    // ends the loop.
    if (error == kErrorFileExists) continue;
    // Refused at the creation (the folder), or the write itself failed (the file was removed).
    *reason = error == 2 || error == 3 || error == 5 ? "can't write in this folder"
                                                     : "can't write the file";
    return std::nullopt;
  }
  *reason = "too many exported files in this folder";
  return std::nullopt;
}

void get_eq_files(const httplib::Request& request, httplib::Response& response) {
  const std::string path = field_text(request, "path");
  if (path.empty()) {
    send_json(response, drives_json(), 200);
    return;
  }
  const std::optional<std::string> json = list_eq_folder(path);
  if (!json) {
    send_json(response, error_json("can't open " + path), 404);
    return;
  }
  send_json(response, *json, 200);
}

void get_eq_file(const httplib::Request& request, httplib::Response& response) {
  std::string reason;
  const std::optional<std::string> content = read_eq_file(field_text(request, "path"), &reason);
  if (!content) {
    send_json(response, error_json(reason), 404);
    return;
  }
  response.status = 200;
  // The file can be edited between two requests, so the browser must not answer from its cache.
  response.set_header("Cache-Control", "no-store");
  response.set_content(*content, "application/octet-stream");
}

void post_eq_file(const httplib::Request& request, httplib::Response& response) {
  const std::string folder = field_text(request, "path");
  std::string reason;
  const std::optional<std::string> name = write_eq_file(folder, field_text(request, "chan"),
                                                        field_text(request, "text"), &reason);
  if (!name) {
    send_json(response, error_json(reason), 400);
    return;
  }
  // Logged only after the file was written, with the folder as the request gave it.
  if (logging_on()) {
    log_line(LOG_INFO, "setup",
             "EQ exported to " + folder + " as " + *name + " from " + request.remote_addr);
  }
  send_json(response, "{\"ok\":true,\"name\":" + json_text(*name) + "}", 200);
}
