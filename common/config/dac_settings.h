// Per-DAC audio settings: the key of a DAC, copying a DAC's saved entry into the active
// members of a Config and back, and carrying an entry over when Windows renames the device.
// All operate on the caller's record only; writing the file is the caller's business.
#pragma once

#include <string>
#include <string_view>

#include "common/config/config.h"

// The device text trimmed, a leading "wdmks:" (lower case) removed and trimmed again;
// "default" when nothing is left.
std::string dac_key(std::string_view device);

// Copies the entry of key into the active members (defaults when there is none); unless the
// key is "default", outputDevice follows the entry's back end. Returns whether it existed.
bool apply_dac_settings(Config& config, const std::string& key);

// Stores the active members into the entry of dac_key(outputDevice), creating or replacing it.
void save_active_dac(Config& config);

// Key of the saved entry belonging to device (exactly, or after normalize_device_name on
// both sides); empty when none does.
std::string find_saved_dac(const Config& config, std::string_view device);

// Moves the saved entry to the key of the connected name and makes it the DAC in use.
void adopt_saved_dac(Config& config, const std::string& saved_key, std::string_view connected);

// Points outputDevice at the device, keeping its "wdmks:" prefix; nothing else changes.
void retarget_output_device(Config& config, std::string_view device);

// The name without the counter Windows adds to a returning device:
// "Speakers (2- USB DAC)" becomes "Speakers (USB DAC)".
std::string normalize_device_name(std::string_view name);
