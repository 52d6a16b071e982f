// Plug-ins: separate programs in sub-folders of Plugins beside the executable, each
// described by its plugin.ini, started and supervised by the media server (runner.h) and
// reached through its HTTP server (routes.h). The table is filled once at start-up,
// before the HTTP server starts, and never shrinks; plugin_mutex guards the table and
// every plug-in's state and token, and is never held while a plug-in is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/plugins/plugin_record.h"

struct ServerConfig;

namespace plugins {

// The keys of one plugin.ini (the exe key is kept only while the record is checked).
struct PluginIni {
  std::string id, name, version, button, description, exe;
};
// Reads plugin.ini text: lines end at a line feed, a byte-order mark at the start of any
// line is dropped, lines are trimmed, "#", ";" and "[" lines are skipped, other lines are
// key=value (trimmed around the first "="); keys match exactly and the last one wins.
PluginIni parse_plugin_ini(std::string_view text);
// 1 to 40 characters of a-z, 0-9, "_" and "-".
bool valid_plugin_id(std::string_view id);

// Where discovery looks and what the runners get.
struct PluginHostSettings {
  std::string pluginsFolder;  // the folder holding one sub-folder per plug-in
  std::string dataFolder;     // the server's data folder (plug-in data goes below Plugins/)
  int serverPort = 0;         // the server's HTTP port, for the plug-ins' command lines
  bool startRunners = true;   // false: fill the table only (tests)
};

// Checks folder/plugin.ini and builds a record with the state "starting", or none (a
// folder without the file is passed over silently, a refused one with a WARN line).
PluginRef read_plugin_ini(const std::string& folder, const std::string& data_folder);

// Lists the sub-folders of the plug-in folder in name order (names beginning with "."
// are passed over), keeps every accepted plug-in whose id is new and starts its runner.
// Runs once at start-up on the start-up thread.
void discover_plugins(const PluginHostSettings& settings);
// The media server's form: Plugins beside the executable, the data folder, httpPort.
void discover_plugins(const ServerConfig& config);

// A copy of one plug-in for the setup page.
struct PluginListEntry {
  std::string id, name, version, button, description, state;
};
// Every plug-in in table order, copied under plugin_mutex.
std::vector<PluginListEntry> plugin_list_snapshot();
// The same as a JSON array of objects with the members id, name, version, button,
// description and state (every text through json_text), for the setup page's plug-in list.
std::string plugin_list_json();

// The plug-in with this id, or none.
PluginRef find_plugin(std::string_view id);
// True when token is not empty and equals the current token of a plug-in (compared in
// constant time, so a caller learns nothing from the answer's timing).
bool is_current_plugin_token(std::string_view token);

// Tests only: empties the table.
void reset_plugin_table();

}  // namespace plugins
