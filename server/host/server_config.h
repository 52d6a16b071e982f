// The media server's settings: the ServerConfig record, Biblorn.ini read and written
// whole from its commented template, and the command line. load_server_config runs once
// on the main thread before any other thread; the writer may be called from any thread
// (one lock keeps two saves apart).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One folder-tagging rule: the tracks below folder get tags from their names.
struct TagFolderRule {
  std::string folder;
  std::string layout;  // "artist-album", "artist-album-year" or "file-name" (not checked here)
  bool write = false;  // also write the tags into the WAV files
};

struct ServerConfig {
  std::string friendlyName;  // empty: default_server_name()
  std::string udn;           // empty: a new identity at the first run
  int32_t httpPort = 9400;
  int32_t eventPort = 9401;
  std::string bindIp;  // empty: detect the LAN address
  std::vector<std::string> folders;
  bool localFiles = false;
  bool tagViews = true;
  std::vector<std::string> tagsOn{"composer"};
  std::vector<TagFolderRule> tagFolders;
  std::string updateMode = "ask";
  bool pinCores = true;
  std::string logFile;  // empty: no log
  int32_t logLevel = 1;  // 0 to 2
  bool installService = false;
  bool uninstallService = false;
  uint32_t restartAfterPid = 0;
  uint32_t waitPid = 0;
  std::string configPath;
};

// Defaults, Biblorn.ini and the command line; a first run stores a new identity. Console
// messages go to standard error.
ServerConfig load_server_config(int argc, const char* const* argv);
// Applies every key of the file; false (record unchanged) when it cannot be opened.
bool read_server_ini(ServerConfig& config, const std::string& path);
// The same over the file's text.
void read_server_ini_text(ServerConfig& config, std::string_view text);
// One key of the file (key and value trimmed).
void apply_server_ini_key(ServerConfig& config, const std::string& key, const std::string& value);
// The whole file text as write_server_ini writes it.
std::string format_server_ini(const ServerConfig& config);
// Replaces the file whole through a temporary file of its own with write-through. False
// (old file and no temporary file left) when a value holds CR, LF or NUL, which would
// inject lines, or when any step failed.
bool write_server_ini(const ServerConfig& config, const std::string& path);
// Reads the file, lets change edit the record and writes it back, all under the writer's
// lock, so two read-modify-writes never interleave. False when the write failed.
bool update_server_ini(const std::string& path, const std::function<void(ServerConfig&)>& change);
// The settings page's save under the same lock: the file is read (defaults, then the
// file), change edits a copy of it and says whether it is to be written; after a good
// write saved applies it, still under the lock, so two saves never mix their reads,
// checks, writes and applications.
enum class IniSave { kSaved, kRefused, kWriteFailed };
IniSave save_server_ini(const std::string& path,
                        const std::function<bool(const ServerConfig& stored, ServerConfig& next)>& change,
                        const std::function<void(const ServerConfig& stored, const ServerConfig& next)>& saved);
// True when the settings only a restart applies are the same.
bool same_server_host_settings(const ServerConfig& a, const ServerConfig& b);
// The data folder + "/Biblorn.log".
std::string default_server_log_path();
// "Orvel Dravik Media Server (<computer name>)".
std::string default_server_name();
// Names the media server's files for the settings-file helpers; call first in main.
void use_server_program_names();
