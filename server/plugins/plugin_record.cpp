// The plug-in record's guarded fields (see plugin_record.h).
#include "server/plugins/plugin_record.h"

namespace plugins {

std::mutex plugin_mutex;

void set_plugin_state(Plugin& plugin, std::string state) {
  std::lock_guard lock(plugin_mutex);
  plugin.state = std::move(state);
}

void set_plugin_token(Plugin& plugin, std::string token) {
  std::lock_guard lock(plugin_mutex);
  plugin.token = std::move(token);
}

// The token is copied while the lock is held, so the caller keeps a whole value even if
// set_plugin_token replaces it right afterwards.
std::string current_plugin_token(const Plugin& plugin) {
  std::lock_guard lock(plugin_mutex);
  return plugin.token;
}

}  // namespace plugins
