// Biblorn.ini and the command line (see server_config.h).
#include "server/host/server_config.h"

#include <cstdio>
#include <mutex>

#include "common/settings_file.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace {

// Holds the server's settings as one record in memory and one text file on disk. Reading passes
// each key and value to apply_server_ini_key, so a key absent from the file leaves the record's
// default; writing builds the whole text anew in format_server_ini. The saving functions take
// ini_mutex and meet in write_server_ini_locked, which checks the values before the file is
// touched. load_server_config joins the parts at start: file, command line, port check, device
// identity. A stored setting must be known to both apply_server_ini_key and format_server_ini, or
// the next save drops it.
std::mutex ini_mutex;  // guards every write (and read-modify-write) of Biblorn.ini

// The size is written out: one line too many does not compile, but one too few leaves a null
// pointer that format_server_ini would append to a string.
const char* const kBanner[17] = {
    "  ___           _   ___                _ _   ",
    " / _ \\ _ ___ __| | |   \\ _ _ __ ___ _(_) |__",
    "| (_) | '_\\ V / -_)| |) | '_/ _` \\ V / | / /",
    " \\___/|_|  \\_/\\___||___/|_| \\__,_|\\_/|_|_\\_\\",
    "",
    "   M E D I A   S E R V E R",
    "",
    "        .-------------------------.",
    "        |  ((o))   Biblorn   ((o)) |",
    "        |   ___________________    |",
    "        |  |  ||  ||  ||  ||  |   |",
    "        |  |__||__||__||__||__|   |",
    "        '-------------------------'",
    "",
    "   your music collection, served whole",
    "   to every control point on the LAN",
    "",
};

// An optional sign, then the digits up to the first other character; no digits give 0.
int32_t leading_int(std::string_view v) { return parse_int32(v); }

bool port_in_range(int32_t port) { return port >= 1 && port <= 65535; }

bool has_line_break(std::string_view v) {
  // The length 3 is needed because the set itself holds a NUL; a view made from the pointer alone
  // would end before it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

void use_server_program_names() {
  ProgramNames names;
  names.iniName = "Biblorn.ini";
  names.dataName = "Biblorn";
  names.logName = "Biblorn.log";
  set_program_names(names);
}

std::string default_server_log_path() { return default_log_path(); }

std::string default_server_name() {
  std::string name = platform::computer_name();
  if (name.empty()) name = platform::os_release().name;
  return "Orvel Dravik Media Server (" + name + ")";
}

// Single values overwrite, so the last of two equal keys wins, while folder and tagFolder append.
// Reading a file into a record that already holds folders would therefore double them; start from
// a fresh ServerConfig. Ports are stored as found and checked only in load_server_config.
void apply_server_ini_key(ServerConfig& c, const std::string& key, const std::string& value) {
  if (key == "friendlyName") {
    c.friendlyName = value;
  } else if (key == "udn") {
    c.udn = value;
  } else if (key == "httpPort") {
    c.httpPort = leading_int(value);
  } else if (key == "eventPort") {
    c.eventPort = leading_int(value);
  } else if (key == "bindIp") {
    c.bindIp = value;
  } else if (key == "folder") {
    if (!value.empty()) c.folders.push_back(value);
  } else if (key == "localFiles") {
    c.localFiles = parse_bool(value);
  } else if (key == "tagViews") {
    c.tagViews = parse_bool(value);
  } else if (key == "tagsFromNames") {
    // accepted and ignored
  } else if (key == "tagFolder") {
    const size_t a = value.find('|');
    // Only the first two bars separate, so a folder may contain bars itself. In
    // "artist-album|write|D:/Music" a is 12 and b is 18, and the folder is everything from 19 on.
    const size_t b = a == std::string::npos ? a : value.find('|', a + 1);
    // b is also npos when the first bar is missing, so one test covers both; a rule with an empty
    // folder is dropped too.
    if (b == std::string::npos || b + 1 >= value.size()) return;
    TagFolderRule rule;
    rule.layout = value.substr(0, a);
    // Only the exact word "write" allows changes to the WAV files; any other word counts as
    // "server".
    rule.write = value.compare(a + 1, b - a - 1, "write") == 0;
    rule.folder = value.substr(b + 1);
    c.tagFolders.push_back(std::move(rule));
  } else if (key == "updateMode") {
    // An unknown word keeps the mode the record already has.
    if (value == "ask" || value == "fixes" || value == "all") c.updateMode = value;
  } else if (key == "pinCores") {
    c.pinCores = parse_bool(value);
  } else if (key == "tagsOn") {
    // The default list holds "composer", so it must go first: "tagsOn=" then means no tags, while
    // a missing key keeps the default.
    c.tagsOn.clear();
    size_t start = 0;
    // "composer, genre" has 15 characters: the commas are found at 8 and, as the end, at 15, then
    // start becomes 16 and the loop ends. Empty pieces, as after a trailing comma, are skipped.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      std::string piece = trim(std::string_view(value).substr(start, comma - start));
      if (!piece.empty()) c.tagsOn.push_back(std::move(piece));
      start = comma + 1;
    }
  } else if (key == "logFile") {
    c.logFile = value;
  } else if (key == "logLevel") {
    const int32_t level = leading_int(value);
    c.logLevel = level < 0 ? 0 : level > 2 ? 2 : level;
  } else {
    // The key is not kept in the record, so the next save writes the file without it.
    std::fprintf(stderr, "Unknown setting in ini file: %s\n", key.c_str());
  }
}

bool read_server_ini(ServerConfig& c, const std::string& path) {
  const std::optional<std::string> data = platform::read_file(path);
  if (!data) return false;
  read_server_ini_text(c, *data);
  return true;
}

void read_server_ini_text(ServerConfig& c, std::string_view text) {
  for_each_ini_pair(text, false, [&c](const std::string& key, const std::string& value) {
    apply_server_ini_key(c, key, value);
  });
}

// The command-line fields and configPath are left out on purpose of the format: a switch such as
// --install-service must not come back from the file at the next start.
std::string format_server_ini(const ServerConfig& c) {
  std::string t;
  auto line = [&t](const std::string& s) { t += s + "\n"; };
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  for (const char* b : kBanner) line(std::string("#") + b);
  line("#");
  line("# Orvel Dravik Media Server settings. Lines starting with # are comments.");
  line("# The setup page writes this file; make changes there: http://<this PC>:" +
       std::to_string(c.httpPort) + "/setup");
  line("# Edit by hand only when the page cannot be reached, then restart the server.");
  line("");
  line("[UPnP]");
  line("# Name shown in control points; empty means \"Orvel Dravik Media Server (<computer name>)\".");
  line("friendlyName=" + c.friendlyName);
  line("# Device identity, made at the first run: keep it so control points keep recognising");
  line("# this server.");
  line("udn=" + c.udn);
  line("httpPort=" + std::to_string(c.httpPort));
  line("eventPort=" + std::to_string(c.eventPort));
  line("# LAN address to advertise; empty to detect it.");
  line("bindIp=" + c.bindIp);
  line("");
  line("[Library]");
  line("# Music folders on this PC's own disks, one folder per line.");
  for (const std::string& f : c.folders) line("folder=" + f);
  line("# 1 offers tracks as file:/// paths for a renderer on this PC that opens the audio");
  line("# files itself (renderers on other computers cannot play from this server then);");
  line("# 0 gives http links.");
  line("localFiles=" + flag(c.localFiles));
  line("# 1 lists the tag views besides Folders at the top level; 0 lists Folders only (each");
  line("# album once to a control point that crawls everything). Search works either way.");
  line("tagViews=" + flag(c.tagViews));
  line("# Folder tagging: tracks in these folders get missing tags from folder and file names");
  line("# in the library scan; a real tag is never replaced. Form:");
  line("#   tagFolder=<layout>|<server or write>|<folder>");
  line("# Layouts: artist-album, artist-album-year, file-name. \"write\" also writes the tags");
  line("# into the WAV files in those folders that have none.");
  // Mirrors the split in apply_server_ini_key: the folder stands last, so bars in its path survive
  // being written and read again.
  for (const TagFolderRule& r : c.tagFolders)
    line("tagFolder=" + r.layout + "|" + (r.write ? "write" : "server") + "|" + r.folder);
  line("# Updates: ask (the default) or all (every update installs by itself).");
  line("updateMode=" + c.updateMode);
  line("# 1 places this server on core 1 of a 4-core CPU (core 0 is left to the system, the");
  line("# renderer uses cores 1 to 3 the same way); plug-ins are not placed.");
  line("pinCores=" + flag(c.pinCores));
  line("# Optional tags sent to control points, comma-separated.");
  std::string tags;
  for (const std::string& s : c.tagsOn) tags += (tags.empty() ? "" : ",") + s;
  line("tagsOn=" + tags);
  line("");
  line("[Logging]");
  line("# Empty means no log at all.");
  line("logFile=" + c.logFile);
  line("# 0 warnings only, 1 normal, 2 debug (every Browse, bytes sent).");
  line("logLevel=" + std::to_string(c.logLevel));
  return t;
}

namespace {

// The write itself; the caller holds ini_mutex.
bool write_server_ini_locked(const ServerConfig& c, const std::string& path) {
  // A line break in a value would become a line of its own: a setting nobody made.
  bool clean = !has_line_break(c.friendlyName) && !has_line_break(c.udn) &&
               !has_line_break(c.bindIp) && !has_line_break(c.updateMode) &&
               !has_line_break(c.logFile);
  // List entries are checked one by one; numbers and flags are left out because their text is made
  // by format_server_ini and cannot hold a line break.
  for (const std::string& f : c.folders) clean = clean && !has_line_break(f);
  for (const std::string& s : c.tagsOn) clean = clean && !has_line_break(s);
  for (const TagFolderRule& r : c.tagFolders)
    clean = clean && !has_line_break(r.folder) && !has_line_break(r.layout);
  if (!clean) return false;
  return platform::write_file_replace(path, format_server_ini(c), platform::ReplaceMode::kWriteThrough);
}

}  // namespace

bool write_server_ini(const ServerConfig& c, const std::string& path) {
  std::lock_guard<std::mutex> lock(ini_mutex);
  return write_server_ini_locked(c, path);
}

bool update_server_ini(const std::string& path, const std::function<void(ServerConfig&)>& change) {
  std::lock_guard<std::mutex> lock(ini_mutex);
  ServerConfig c;
  // The result is not needed: without a file the record keeps its defaults and the change is
  // written on top of them.
  read_server_ini(c, path);
  // ini_mutex is held and not recursive, so change must not call write_server_ini,
  // update_server_ini or save_server_ini; that would deadlock.
  change(c);
  return write_server_ini_locked(c, path);
}

IniSave save_server_ini(const std::string& path,
                        const std::function<bool(const ServerConfig& stored, ServerConfig& next)>& change,
                        const std::function<void(const ServerConfig& stored, const ServerConfig& next)>& saved) {
  std::lock_guard<std::mutex> lock(ini_mutex);
  ServerConfig stored;
  read_server_ini(stored, path);
  // stored stays as it was read, so both callbacks can compare old and new values.
  ServerConfig next = stored;
  if (!change(stored, next)) return IniSave::kRefused;
  if (!write_server_ini_locked(next, path)) return IniSave::kWriteFailed;
  // Reached only after a good write, so settings that failed to reach the disk are never applied.
  // The lock is still held: saved must not start another save.
  saved(stored, next);
  return IniSave::kSaved;
}

// Differences in the other fields, such as folders or tagsOn, still give true. A new setting that
// takes effect only at start has to be added here.
bool same_server_host_settings(const ServerConfig& a, const ServerConfig& b) {
  return a.friendlyName == b.friendlyName && a.udn == b.udn && a.httpPort == b.httpPort &&
         a.eventPort == b.eventPort && a.bindIp == b.bindIp && a.logFile == b.logFile &&
         a.logLevel == b.logLevel && a.pinCores == b.pinCores;
}

ServerConfig load_server_config(int argc, const char* const* argv) {
  ServerConfig c;
  const std::string data_dir = data_folder();
  c.configPath = data_dir + "/Biblorn.ini";
  const bool ini_found = read_server_ini(c, c.configPath);

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i past the number so that the loop does not report it as an unknown argument: with
    // "--wait-pid 4312" i goes from 1 to 2 and the loop continues at 3. A missing number gives 0,
    // the same as no switch.
    auto pid_value = [&]() -> uint32_t {
      if (i + 1 >= argc) return 0;
      return parse_uint32(argv[++i]);
    };
    if (arg == "--install-service") {
      c.installService = true;
    } else if (arg == "--uninstall-service") {
      c.uninstallService = true;
    } else if (arg == "--restart-service-after") {
      c.restartAfterPid = pid_value();
    } else if (arg == "--wait-pid") {
      c.waitPid = pid_value();
    } else {
      std::fprintf(stderr, "Ignoring command-line argument %s - all settings are made on the setup page.\n",
                   arg.c_str());
    }
  }
  // Service set-up and restart-helper runs end here, before the clean-up and before an identity is
  // made, so they leave the ini as it is. A --wait-pid run goes on.
  if (c.installService || c.uninstallService || c.restartAfterPid != 0) return c;
  // A save cut short by kill -9 leaves its temporary file beside the ini.
  platform::remove_stale_replace_files(c.configPath);

  // A port outside 1..65535 cannot be listened on: the default serves instead.
  const ServerConfig defaults;
  // "httpPort=abc" is read as 0 and fails here just as 70000 does; both give 9400. Only the
  // running record changes, the file keeps its value.
  if (!port_in_range(c.httpPort)) {
    std::fprintf(stderr, "httpPort=%d is not a port (1 to 65535) - using %d.\n", c.httpPort, defaults.httpPort);
    c.httpPort = defaults.httpPort;
  }
  if (!port_in_range(c.eventPort)) {
    std::fprintf(stderr, "eventPort=%d is not a port (1 to 65535) - using %d.\n", c.eventPort, defaults.eventPort);
    c.eventPort = defaults.eventPort;
  }

  if (c.udn.empty()) {
    c.udn = new_device_uuid();
    // The file is read again instead of saving c, which may already carry replaced ports; only the
    // identity, and perhaps the log path, is added to what the user stored.
    ServerConfig stored;
    read_server_ini(stored, c.configPath);
    stored.udn = c.udn;
    // Logging is switched on only when no ini was read and the data folder is not the program's
    // own. In an existing ini an empty logFile means no log and is respected.
    if (!ini_found && exe_folder() != data_dir && stored.logFile.empty()) {
      stored.logFile = default_log_path();
      c.logFile = stored.logFile;
    }
    if (!write_server_ini(stored, c.configPath)) {
      std::fprintf(stderr, "Could not write %s - running on defaults; the device UUID will change on every start.\n",
                   c.configPath.c_str());
    }
  }
  // Filled in after the save, so the file keeps the empty name and a renamed computer shows its
  // new name at the next start.
  if (c.friendlyName.empty()) c.friendlyName = default_server_name();
  return c;
}
