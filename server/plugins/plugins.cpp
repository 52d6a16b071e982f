// Plug-in discovery, the plug-in table and its guarded fields (see plugins.h).
#include "server/plugins/plugins.h"

#include "common/setup_json.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "platform/dir_list.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "server/host/server_config.h"
#include "server/host/server_log.h"
#include "server/plugins/plugin_log.h"
#include "server/plugins/runner.h"

namespace plugins {

namespace {

constexpr size_t kMaxIdLength = 40;
// A plugin.ini is a few lines; anything larger is not one.
constexpr size_t kMaxIniBytes = 65536;

// Callers hold plugin_mutex for as long as they use the reference. The table is never destroyed,
// because detached runner threads may still be alive while the process exits.
std::vector<PluginRef>& plugin_table() {
  static auto* table = new std::vector<PluginRef>;  // lives as long as the runners
  return *table;
}

// Why a path may not be trusted with the server's rights, or empty: it must belong to
// root or to the user the server runs as, and neither its group nor others may write it.
std::string untrusted_reason(const std::string& path, const platform::FileFacts& facts) {
  if (facts.uid != 0 && facts.uid != platform::current_user_id())
    return path + " is owned by neither root nor the user the server runs as";
  // Octal 022 is the write bit of the group and of others: mode 0755 passes, 0775 doesn't.
  if (facts.mode & 022) return path + " is writable by group or others";
  return {};
}

}  // namespace

// Unknown keys are ignored and absent ones stay empty; read_plugin_ini decides which of them are
// required.
PluginIni parse_plugin_ini(std::string_view text) {
  PluginIni ini;
  for_each_ini_pair(text, true, [&ini](const std::string& key, const std::string& value) {
    if (key == "id") ini.id = value;
    else if (key == "name") ini.name = value;
    else if (key == "version") ini.version = value;
    else if (key == "button") ini.button = value;
    else if (key == "description") ini.description = value;
    else if (key == "exe") ini.exe = value;
  });
  return ini;
}

// The id becomes a folder name under the data folder. With no dots or slashes allowed, it can't
// lead to another place.
bool valid_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (const char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

PluginRef read_plugin_ini(const std::string& folder, const std::string& data_folder) {
  const std::string ini_path = platform::path_join(folder, "plugin.ini");
  const std::optional<std::string> text = platform::read_file(ini_path);
  if (!text) return nullptr;  // not a plug-in folder
  const PluginIni ini = parse_plugin_ini(std::string_view(*text).substr(0, kMaxIniBytes));
  // Without separators the program lies directly in the plug-in's folder, which is the folder
  // checked below. A name such as ".." gets past this line but is refused later, because it isn't
  // a regular file.
  if (!valid_plugin_id(ini.id) || ini.exe.empty() || ini.exe.find_first_of("\\/:") != std::string::npos) {
    log_warn("ignoring " + folder + ": plugin.ini needs a valid id and an exe in the same folder");
    return nullptr;
  }
  auto plugin = std::make_shared<Plugin>();
  plugin->id = ini.id;
  plugin->name = ini.name.empty() ? ini.id : ini.name;
  plugin->version = ini.version;
  plugin->button = ini.button.empty() ? plugin->name : ini.button;
  plugin->description = ini.description;
  plugin->folder = folder;
  plugin->exePath = platform::path_join(folder, ini.exe);

  // The program runs with the server's rights: everything that decides what it is must be
  // changeable only by root or by the server's own user.
  for (const std::string& path : {folder, ini_path}) {
    platform::FileFacts facts;
    if (!platform::file_facts(path, &facts)) return nullptr;  // vanished meanwhile
    if (const std::string reason = untrusted_reason(path, facts); !reason.empty()) {
      log_warn("ignoring plugin " + plugin->id + ": " + reason);
      return nullptr;
    }
  }
  platform::FileFacts exe;
  if (!platform::file_facts(plugin->exePath, &exe)) {
    log_warn("ignoring plugin " + plugin->id + ": " + plugin->exePath + " not found");
    return nullptr;
  }
  if (!exe.regular || !platform::file_executable(plugin->exePath)) {
    log_warn("ignoring plugin " + plugin->id + ": " + plugin->exePath + " is not an executable file");
    return nullptr;
  }
  // The program needs its own check, since its owner and mode can differ from those of its folder.
  if (const std::string reason = untrusted_reason(plugin->exePath, exe); !reason.empty()) {
    log_warn("ignoring plugin " + plugin->id + ": " + reason);
    return nullptr;
  }
  plugin->dataFolder = platform::path_join(platform::path_join(data_folder, "Plugins"), plugin->id);
  // No lock is needed here: no other thread can see the record until discover_plugins adds it to
  // the table.
  plugin->state = "starting";
  return plugin;
}

// A folder that can't be listed counts as having no plug-ins. A second call adds only ids that
// aren't in the table yet and leaves the existing records and their runners alone.
void discover_plugins(const PluginHostSettings& settings) {
  std::vector<platform::DirItem> items;
  if (!platform::list_folder(settings.pluginsFolder, &items)) {
    log_info("no plugins installed");
    return;
  }
  for (const platform::DirItem& item : items) {
    if (!item.folder || item.name.empty() || item.name[0] == '.') continue;
    PluginRef plugin = read_plugin_ini(platform::path_join(settings.pluginsFolder, item.name), settings.dataFolder);
    if (!plugin) continue;
    bool added = false;
    {
      // The search and the insertion share one lock, so two calls at once can't both add the same
      // id. Reading plugin.ini, logging and starting the thread stay outside it. Of two folders
      // with the same id, the one listed first wins.
      std::lock_guard lock(plugin_mutex);
      std::vector<PluginRef>& table = plugin_table();
      const bool known = std::any_of(table.begin(), table.end(),
                                     [&](const PluginRef& p) { return p->id == plugin->id; });
      if (!known) {
        table.push_back(plugin);
        added = true;
      }
    }
    if (!added) {
      log_warn("ignoring a second plugin with id " + plugin->id);
      continue;
    }
    log_info("found " + plugin->name + " " + plugin->version + " (" + plugin->id + ")");
    // The thread gets its own copy of the PluginRef, so the record outlives its removal from the
    // table.
    if (settings.startRunners) std::thread(run_plugin, plugin, settings.serverPort).detach();
  }
}

void discover_plugins(const ServerConfig& config) {
  discover_plugins(PluginHostSettings{platform::path_join(exe_folder(), "Plugins"), data_folder(),
                                      config.httpPort, true});
}

// Copies the texts under the lock, so plugin_list_json can build its answer without holding it.
std::vector<PluginListEntry> plugin_list_snapshot() {
  std::lock_guard lock(plugin_mutex);
  std::vector<PluginListEntry> out;
  for (const PluginRef& p : plugin_table())
    out.push_back({p->id, p->name, p->version, p->button, p->description, p->state});
  return out;
}

std::string plugin_list_json() {
  std::string out = "[";
  for (const PluginListEntry& e : plugin_list_snapshot()) {
    // The opening bracket alone has length 1, so the first entry gets no comma and an empty table
    // gives "[]".
    if (out.size() > 1) out += ",";
    out += "{\"id\":" + json_text(e.id) + ",\"name\":" + json_text(e.name) +
           ",\"version\":" + json_text(e.version) + ",\"button\":" + json_text(e.button) +
           ",\"description\":" + json_text(e.description) + ",\"state\":" + json_text(e.state) + "}";
  }
  return out + "]";
}

// The returned reference keeps the record alive after the lock is released, but its state and
// token still need plugin_mutex for each access.
PluginRef find_plugin(std::string_view id) {
  std::lock_guard lock(plugin_mutex);
  for (const PluginRef& p : plugin_table())
    if (p->id == id) return p;
  return nullptr;
}

bool is_current_plugin_token(std::string_view token) {
  // A record has an empty token until its runner sets one, so an empty token must never match.
  if (token.empty()) return false;
  bool match = false;
  std::lock_guard lock(plugin_mutex);
  for (const PluginRef& p : plugin_table()) {
    // Every byte of every token is looked at, whatever matched before.
    unsigned diff = token.size() == p->token.size() ? 0u : 1u;
    // Differences are gathered in diff instead of leaving the loop early, so the time taken
    // doesn't show how many leading bytes agree. A different length already sets diff to 1: "ab"
    // against "abc" can't match, whatever the bytes are.
    for (size_t i = 0; i < p->token.size(); ++i)
      diff |= static_cast<unsigned char>(p->token[i]) ^
              static_cast<unsigned char>(i < token.size() ? token[i] : 0);
    match |= !p->token.empty() && diff == 0;
  }
  return match;
}

// This empties the table but stops no runner; a running thread keeps its record through its own
// reference.
void reset_plugin_table() {
  std::lock_guard lock(plugin_mutex);
  plugin_table().clear();
}

}  // namespace plugins
