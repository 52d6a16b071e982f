// Settings API of the setup page.
#include "server/setup/settings_api.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "common/cpu_layout.h"
#include "common/log.h"
#include "common/service.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/thread_priority.h"
#include "server/content/didl.h"
#include "server/host/server_log.h"
#include "server/host/server_version.h"
#include "server/library/folder_tag_writing.h"
#include "server/library/folder_tagging.h"
#include "server/library/readers.h"
#include "server/setup/folder_api.h"
#include "server/setup/setup_common.h"

namespace {

// Serves the stored settings as JSON and takes the posted form back into the ini. A save runs
// through two callbacks of save_server_ini: the first reads the form into the next config and
// refuses if a field left a message, the second compares the result with the state of the running
// server. A change of host settings ends in a restart; otherwise folders, tag rules, local
// playback, tag views and optional tags are switched over at once. The reply is set after
// save_server_ini returns, and a restart is scheduled only after that.
void info(const std::string& text) {
  if (logging_on() && log_info_on()) log_line(LOG_INFO, "setup", text);
}

// The text after the last space of the product string. Without a space rfind gives npos, and npos
// + 1 wraps to 0, so the whole string is returned.
std::string version_text() {
  const std::string_view product = kServerProductVersion;
  return std::string(product.substr(product.rfind(' ') + 1));
}

// Decimal as the C library reads it: leading blanks, a sign, digits up to the first other
// character; no digits gives 0. Values beyond the 32-bit range are clamped.
int64_t leading_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The clamp is applied per digit, so value stays at or below 2^32 and the next value * 10 + 9
    // fits in 64 bits however many digits follow. "99999999999" ends at 4294967296, which the
    // callers' range checks turn down.
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 32);
  }
  return negative ? -value : value;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(std::string_view(text).substr(at, end - at));
    if (!line.empty()) out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Counts code points: bytes of the form 10xxxxxx continue a character and are not counted, so "é"
// (C3 A9) counts as 1. The count means something only for valid UTF-8, which the friendly name is
// checked for first.
size_t utf8_chars(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// errors[field] creates the entry on first use, so several bad lines of one field share one
// message: "/a (not found), /b (not found)".
void join_error(SettingsErrors& errors, const std::string& field, const std::string& piece) {
  std::string& text = errors[field];
  text += (text.empty() ? "" : ", ") + piece;
}

bool catalogue_key(const std::string& key) {
  for (const OptionalTagRow& row : optional_tag_catalogue()) {
    if (key == row.key) return true;
  }
  return false;
}

// Tells the control points to browse again, on a thread of its own below normal priority.
void announce_library_change() {
  // Detached, so the save does not wait for the bump. The thread captures nothing, so it does not
  // depend on the lifetime of the request.
  std::thread([] {
    platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
    library::bump_system_update_id();
  }).detach();
}

}  // namespace

bool folder_inside(const std::string& folder, const std::string& music_folder) {
  const std::string f = without_trailing_slashes(folder);
  const std::string m = without_trailing_slashes(music_folder);
  if (f == m) return true;
  if (m.size() >= f.size() || f.compare(0, m.size(), m) != 0) return false;
  // The prefix must end at a part boundary. For "/music" and "/music/jazz", f[6] is "/", so the
  // folder is inside; for "/music2", f[6] is "2", so it is not. When the music folder is "/" the
  // prefix already ends in the slash. The size check above keeps f[m.size()] in range.
  return m.back() == '/' || f[m.size()] == '/';
}

std::string tag_folders_json(const ServerConfig& config) {
  std::string out;
  for (const TagFolderRule& rule : config.tagFolders) {
    if (!out.empty()) out += ',';
    out += "{\"path\":" + quoted_json(rule.folder) + ",\"layout\":" + quoted_json(rule.layout) +
           ",\"write\":" + json_bool(rule.write) + "}";
  }
  return out;
}

std::string optional_tags_json() {
  std::string out;
  for (const OptionalTagRow& row : optional_tag_catalogue()) {
    if (!out.empty()) out += ',';
    out += "{\"key\":" + quoted_json(row.key) + ",\"label\":" + quoted_json(row.label) +
           ",\"help\":" + quoted_json(row.field) + "}";
  }
  return out;
}

// The stored and running configs can differ after a save, so the name appears twice: "name" is the
// running one, "friendlyName" the stored one that the form edits. The udn and configPath also come
// from running.
std::string server_settings_json(const ServerConfig& stored, const ServerConfig& running) {
  const CpuInfo& cpu = cpu_info();
  std::string out = "{\"version\":" + quoted_json(version_text());
  out += ",\"name\":" + quoted_json(running.friendlyName);
  out += ",\"friendlyName\":" + quoted_json(stored.friendlyName);
  out += ",\"defaultName\":" + quoted_json(default_server_name());
  out += ",\"httpPort\":" + std::to_string(stored.httpPort);
  out += ",\"eventPort\":" + std::to_string(stored.eventPort);
  out += ",\"bindIp\":" + quoted_json(stored.bindIp);
  out += ",\"folders\":" + json_string_array(stored.folders);
  out += ",\"localFiles\":" + std::string(json_bool(stored.localFiles));
  out += ",\"tagViews\":" + std::string(json_bool(stored.tagViews));
  out += ",\"tagsOn\":" + json_string_array(stored.tagsOn);
  out += ",\"pinCores\":" + std::string(json_bool(stored.pinCores && cpu.meets_minimum));
  out += ",\"cpu\":{\"name\":" + quoted_json(cpu.name) + ",\"physical\":" + std::to_string(cpu.physical) +
         ",\"logical\":" + std::to_string(cpu.logical) + ",\"hybrid\":" + json_bool(cpu.hybrid) +
         ",\"minCores\":" + std::to_string(kMinPhysicalCores) + ",\"meetsMinimum\":" +
         json_bool(cpu.meets_minimum) + ",\"layoutText\":" + quoted_json(cpu.description) +
         ",\"perfCores\":" + std::to_string(cpu.performance_cores) +
         ",\"eCores\":" + std::to_string(cpu.efficiency_cores) + "}";
  out += ",\"tagFolders\":[" + tag_folders_json(stored) + "]";
  out += ",\"optionalTags\":[" + optional_tags_json() + "]";
  out += ",\"logFile\":" + quoted_json(stored.logFile);
  out += ",\"defaultLog\":" + quoted_json(default_server_log_path());
  out += ",\"logToFile\":" + std::string(json_bool(!stored.logFile.empty()));
  out += ",\"logLevel\":" + std::to_string(stored.logLevel);
  out += ",\"udn\":" + quoted_json(running.udn);
  out += ",\"configPath\":" + quoted_json(running.configPath);
  out += ",\"service\":" + std::string(json_bool(running_as_service()));
  return out + "}";
}

void read_port_field(const httplib::Request& request, const std::string& field, int32_t& port,
                     SettingsErrors& errors) {
  if (!has_field(request, field)) return;
  // An empty or non-numeric field reads as 0 and fails the range check; "8200x" reads as 8200 and
  // passes. A rejected value leaves port as it was.
  const int64_t value = leading_number(field_text(request, field));
  if (value >= 1024 && value <= 65535) port = static_cast<int32_t>(value);
  else errors[field] = "use a port from 1024 to 65535";
}

// Order counts: the same rules in another order are a change, and a save without a restart then
// asks for a rescan.
bool same_tag_folder_rules(const std::vector<TagFolderRule>& a, const std::vector<TagFolderRule>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].folder != b[i].folder || a[i].layout != b[i].layout || a[i].write != b[i].write) return false;
  }
  return true;
}

// Fills c field by field and collects messages instead of stopping at the first, so the page can
// show them together. When errors is not empty c may be partly changed, and the caller must not
// store it. The order matters: the ports are compared after both are read, and tag folders are
// checked against the music folders set just before.
void server_apply_settings_form(const httplib::Request& request, ServerConfig& c, SettingsErrors& errors) {
  // One parse of the body for all fields.
  const httplib::Params form = form_fields(request);
  auto present = [&form](const char* name) { return form.count(name) > 0; };
  auto value = [&form](const char* name) {
    const auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  if (present("friendlyName")) {
    const std::string name = trim(value("friendlyName"));
    const bool control = std::any_of(name.begin(), name.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
    });
    if (control || !is_valid_utf8(name)) errors["friendlyName"] = "no control characters";
    else if (utf8_chars(name) > kMaxFriendlyNameChars)
      errors["friendlyName"] = "use at most " + std::to_string(kMaxFriendlyNameChars) + " characters";
    else c.friendlyName = name;
  }
  if (present("bindIp")) {
    const std::string ip = trim(value("bindIp"));
    uint32_t address = 0;
    // An empty address is accepted and stored; the save then builds the restart URL from the
    // address the request came in on.
    if (ip.empty() || platform::parse_ipv4(ip, &address)) c.bindIp = ip;
    else errors["bindIp"] = "not an IPv4 address";
  }
  read_port_field(request, "httpPort", c.httpPort, errors);
  read_port_field(request, "eventPort", c.eventPort, errors);
  // Runs even when the form has no port fields, on whatever c now holds, and replaces an earlier
  // message for eventPort.
  if (c.eventPort == c.httpPort) errors["eventPort"] = "must differ from the HTTP port";
  if (present("folders")) {
    c.folders.clear();
    for (const std::string& line : lines_of(value("folders"))) {
      if (normalised_folder(line).empty()) {
        join_error(errors, "folders", line + " (not a local path)");
      } else if (!platform::is_folder(line)) {
        join_error(errors, "folders", line + " (not found)");
      } else if (std::find(c.folders.begin(), c.folders.end(), line) == c.folders.end()) {
        c.folders.push_back(line);
      }
    }
  }
  if (present("tagFolders")) {
    c.tagFolders.clear();
    for (const std::string& line : lines_of(value("tagFolders"))) {
      // A rule is layout|write|folder. Only the first two bars separate, so a folder name may
      // itself contain "|": the folder of "X|write|/music/a|b" is "/music/a|b". A middle part
      // other than "write" turns writing off. Lines with fewer than two bars are skipped without a
      // message.
      const size_t first = line.find('|');
      const size_t second = first == std::string::npos ? first : line.find('|', first + 1);
      if (second == std::string::npos) continue;
      TagFolderRule rule;
      rule.layout = line.substr(0, first);
      rule.write = line.substr(first + 1, second - first - 1) == "write";
      rule.folder = trim(std::string_view(line).substr(second + 1));
      library::FolderLayout layout;
      // An empty folder or a layout that does not parse drops the line without a message, unlike
      // the folder problems below, which refuse the save.
      if (rule.folder.empty() || !library::parse_folder_layout(rule.layout, &layout)) continue;
      if (normalised_folder(rule.folder).empty() || !platform::is_folder(rule.folder)) {
        join_error(errors, "tagFolders", rule.folder + " (not found)");
        continue;
      }
      // c.folders holds the new list if the form sent one, else the stored one. Removing a music
      // folder while keeping a rule below it therefore refuses the save.
      const bool inside = std::any_of(c.folders.begin(), c.folders.end(),
                                      [&](const std::string& m) { return folder_inside(rule.folder, m); });
      if (!inside) {
        join_error(errors, "tagFolders", rule.folder + " (not inside a music folder)");
        continue;
      }
      const bool known = std::any_of(c.tagFolders.begin(), c.tagFolders.end(),
                                     [&](const TagFolderRule& r) { return r.folder == rule.folder; });
      // The first rule for a folder wins; later ones are ignored.
      if (!known) c.tagFolders.push_back(std::move(rule));
    }
  }
  if (present("localFiles")) c.localFiles = value("localFiles") == "1";
  if (present("tagViews")) c.tagViews = value("tagViews") == "1";
  if (present("pinCores")) c.pinCores = value("pinCores") == "1" && cpu_info().meets_minimum;
  if (present("tagsOn")) {
    c.tagsOn.clear();
    const std::string text = value("tagsOn");
    size_t at = 0;
    while (at <= text.size()) {
      size_t end = text.find(',', at);
      if (end == std::string::npos) end = text.size();
      const std::string key = trim(std::string_view(text).substr(at, end - at));
      // Keys missing from the catalogue and repeated keys are dropped without a message, so an
      // outdated key does not block the save.
      if (catalogue_key(key) && std::find(c.tagsOn.begin(), c.tagsOn.end(), key) == c.tagsOn.end())
        c.tagsOn.push_back(key);
      at = end + 1;
    }
  }
  if (present("logToFile")) {
    if (value("logToFile") == "1") {
      // A path already set is kept; the default fills in only when there was none.
      if (c.logFile.empty()) c.logFile = default_server_log_path();
    } else {
      c.logFile.clear();
    }
  }
  if (present("logLevel")) {
    const int64_t level = leading_number(value("logLevel"));
    if (level >= 0 && level <= 2) c.logLevel = static_cast<int32_t>(level);
    else errors["logLevel"] = "0, 1 or 2";
  }
}

void server_serve_settings(const ServerConfig& running, httplib::Response& response) {
  ServerConfig stored;
  read_server_ini(stored, running.configPath);
  reply_json(response, server_settings_json(stored, running), 200);
}

void server_save_settings(const ServerConfig& running, const httplib::Request& request,
                          httplib::Response& response) {
  const std::string client = request.remote_addr;
  SettingsErrors errors;
  std::string answer;
  bool restart = false;
  const IniSave result = save_server_ini(
      running.configPath,
      [&](const ServerConfig&, ServerConfig& next) {
        server_apply_settings_form(request, next, errors);
        if (!errors.empty()) return false;
        // An ini without a udn gets the running one, so the device keeps its identity after a
        // restart.
        if (next.udn.empty()) next.udn = running.udn;
        return true;
      },
      [&](const ServerConfig& stored, const ServerConfig& next) {
        info("settings saved from " + client);
        // Taken from the live switch, not from the stored config, and logged before the host
        // settings are compared, so the change is recorded on the restart path too.
        const bool local_now = local_files_enabled();
        if (next.localFiles != local_now) {
          info(next.localFiles ? "local playback (file://) switched ON from " + client +
                                     ": tracks will be offered as file:/// paths"
                               : "local playback (file://) switched OFF from " + client +
                                     ": tracks will be offered as http:// links");
        }
        const std::vector<std::string> published = current_library_folders();
        // These settings are left to a restart. The answer says where the server will be
        // afterwards, and the return skips the live changes below, as the ini already holds the
        // new values.
        if (!same_server_host_settings(stored, next)) {
          const std::string host = next.bindIp.empty() ? request.local_addr : next.bindIp;
          answer = "{\"ok\":true,\"restartUrl\":" +
                   quoted_json("http://" + host + ":" + std::to_string(next.httpPort) + "/setup") + "}";
          restart = true;
          return;
        }
        // Compared with the folders the library uses now, not with the old ini, so folders edited
        // in the file by hand are also picked up by the next save. The order of the folders
        // counts.
        bool rescan = published != next.folders;
        if (!same_tag_folder_rules(stored.tagFolders, next.tagFolders)) {
          library::log_folder_tagging_setup(next);
          info("folder tagging changed from " + client + " - rescanning");
          rescan = true;
        }
        if (rescan) {
          publish_library_folders(next.folders);
          library::request_rescan(next.folders, false);
        }
        if (next.localFiles != local_now) {
          set_local_files(next.localFiles);
          info(std::string("local playback (file://) is now ") + (next.localFiles ? "ON" : "OFF") +
               " - control points are told to browse again");
          announce_library_change();
        }
        if (next.tagViews != tag_views_enabled()) {
          set_tag_views(next.tagViews);
          info(next.tagViews ? "top level: Folders and the tag views" : "top level: Folders only");
          announce_library_change();
        }
        std::vector<std::string> tags = next.tagsOn;
        // Both lists are sorted copies, so only a change in the set of keys counts, not their
        // order. The setter still gets the keys in the order of the form.
        std::sort(tags.begin(), tags.end());
        std::vector<std::string> enabled = enabled_optional_tags();
        std::sort(enabled.begin(), enabled.end());
        if (tags != enabled) {
          set_enabled_optional_tags(next.tagsOn);
          std::string keys;
          for (const std::string& k : tags) keys += (keys.empty() ? "" : ", ") + k;
          info("optional tags sent: " + (keys.empty() ? std::string("none") : keys) +
               " - control points are told the library changed (re-sync JPLAY to pick it up)");
          announce_library_change();
        }
        answer = std::string("{\"ok\":true,\"rescan\":") + json_bool(rescan) + "}";
      });
  if (result == IniSave::kRefused) {
    std::string body = "{\"ok\":false,\"errors\":{";
    bool first = true;
    for (const auto& [field, message] : errors) {
      if (!first) body += ',';
      first = false;
      body += quoted_json(field) + ":" + quoted_json(message);
    }
    reply_json(response, body + "}}", 400);
    return;
  }
  if (result == IniSave::kWriteFailed) {
    reply_json(response,
               "{\"ok\":false,\"error\":" + quoted_json("could not write " + running.configPath) + "}", 500);
    return;
  }
  reply_json(response, answer, 200);
  // Comes after save_server_ini has returned and the reply is set, so the ini is written and its
  // lock free before the restart is asked for.
  if (restart) server_schedule_restart();
}
