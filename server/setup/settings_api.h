// GET and POST /api/settings: the settings as stored in Biblorn.ini with facts about the
// running server and the CPU, and the save of the setup page's form. A save checks every
// field, writes the ini and then applies what the running server can take at once (music
// folders, folder tagging, local playback, tag views, optional tags), or answers where
// the restarted server will be and restarts it. Handlers run on the HTTP workers; saves
// are serialised by the ini's lock from the read to the end of the application.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <httplib.h>

#include "server/host/server_config.h"

using SettingsErrors = std::map<std::string, std::string>;  // field -> message, byte order

inline constexpr size_t kMaxFriendlyNameChars = 64;

// The body of GET /api/settings.
std::string server_settings_json(const ServerConfig& stored, const ServerConfig& running);
std::string tag_folders_json(const ServerConfig& config);
std::string optional_tags_json();

// The field checks in their order; absent fields leave the config as it is.
void server_apply_settings_form(const httplib::Request& request, ServerConfig& config,
                                SettingsErrors& errors);
// A present port field: 1024 to 65535 is stored, anything else is a message.
void read_port_field(const httplib::Request& request, const std::string& field, int32_t& port,
                     SettingsErrors& errors);
bool same_tag_folder_rules(const std::vector<TagFolderRule>& a, const std::vector<TagFolderRule>& b);
// The folder is the music folder or lies below it (paths compared by their bytes, without
// trailing "/").
bool folder_inside(const std::string& folder, const std::string& music_folder);

void server_serve_settings(const ServerConfig& running, httplib::Response& response);
void server_save_settings(const ServerConfig& running, const httplib::Request& request,
                          httplib::Response& response);
