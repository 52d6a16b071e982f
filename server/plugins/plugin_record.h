// The record of one plug-in and its guarded fields: what discovery fills in and the runner
// changes. plugin_mutex guards every plug-in's state and token, and the plug-in table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace plugins {

// Never held while a plug-in is called.
extern std::mutex plugin_mutex;

// One accepted plug-in. The descriptive fields are fixed before the record is published
// and are read without the lock; state and token only under plugin_mutex; port is
// changed by the runner only while running is false.
struct Plugin {
  std::string id;
  std::string name;         // the id when plugin.ini gives none
  std::string version;
  std::string button;       // caption of the setup page's button; the name when none
  std::string description;
  std::string state;        // "starting", "running" or "failed: ..."
  std::string folder;       // full path of the plug-in's folder
  std::string exePath;      // folder + "/" + the exe key
  std::string dataFolder;   // data folder + "/Plugins/" + id
  std::atomic<int32_t> port{0};  // loopback port of the current run; 0 before the first
  std::string token;        // 32 lower-case hexadecimal digits of the current run
  std::atomic<bool> running{false};
};
using PluginRef = std::shared_ptr<Plugin>;

// Replaces the plug-in's state under plugin_mutex.
void set_plugin_state(Plugin& plugin, std::string state);
// Replaces the plug-in's token under plugin_mutex.
void set_plugin_token(Plugin& plugin, std::string token);

// The plug-in's token, read under plugin_mutex.
std::string current_plugin_token(const Plugin& plugin);

}  // namespace plugins
