// The renderer's ini file Halvex.ini: the reader with every key and its warnings, the
// writer that rewrites the whole file with its comments, and the settings-warning channel
// (config_warning, common/settings_file.h). Any thread; writes of the file in this process
// never overlap.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/settings_file.h"
#include "common/config/config.h"

// Applies the file to the record (on top of what it holds): general keys, [DAC ...]
// sections, EQ keys, then the active DAC values from the entry of outputDevice.
// False when the file cannot be read; the record is then untouched.
bool read_config_file(Config& config, const std::string& path);

// A fresh record with the defaults and iniPath = path, the file read over it.
Config reload_config(const std::string& path);

// The whole file text that write_config_file writes (lines end with CR LF).
std::string format_config_file(const Config& config);

// Replaces the file whole with format_config_file(config), through a temporary file of its
// own and a write-through move. False when any step failed; the old file then stays.
bool write_config_file(const Config& config, const std::string& path);

// Reads the file into a fresh record (reload_config), lets change edit it and writes the
// whole file back, all under the writers' lock, so two read-modify-writes never
// interleave. False when the write failed; the old file then stays.
bool update_config_file(const std::string& path, const std::function<void(Config&)>& change);

// Adds one line (a CR LF is put after it) to the general part of an existing file, after
// every general line there is: at the end, or before the DAC sections that end the file,
// so that a [DAC ...] section never takes it for one of its keys. The file is replaced
// whole, serialised with write_config_file. False when the file cannot be read or written.
bool add_general_line(const std::string& path, std::string_view line);
