// Per-DAC settings: keys, the copy between the map and the active members, and renames.
#include "common/config/dac_settings.h"

#include "common/settings_file.h"

namespace {

// Lower case only and compared as it stands: a device text that begins with "WDMKS:" counts as one
// without the prefix.
constexpr std::string_view kWdmksPrefix = "wdmks:";

bool has_wdmks_prefix(std::string_view device) { return device.starts_with(kWdmksPrefix); }

}  // namespace

// The second trim takes the blanks after the prefix, so " wdmks: USB DAC " gives "USB DAC". One
// prefix is removed, no more, and a key can therefore itself begin with "wdmks:".
std::string dac_key(std::string_view device) {
  std::string key = trim(device);
  if (has_wdmks_prefix(key)) key = trim(std::string_view(key).substr(kWdmksPrefix.size()));
  if (key.empty()) return "default";
  return key;
}

bool apply_dac_settings(Config& config, const std::string& key) {
  DacSettings entry;
  const auto found = config.dacs.find(key);
  if (found != config.dacs.end()) {
    // A copy, so that the moves below empty this copy and leave the EQ in the map intact.
    entry = found->second;
    if (key != "default") {
      config.outputDevice = entry.wdmksFirst ? std::string(kWdmksPrefix) + key : key;
    }
  }
  config.latencyMs = entry.latencyMs;
  config.maxBitDepth = entry.maxBitDepth;
  config.bitDepthMode = entry.bitDepthMode;
  config.maxSampleRate = entry.maxSampleRate;
  config.autoDownsample = entry.autoDownsample;
  config.dsdAsDoP = entry.dsdAsDoP;
  config.eqEnabled = entry.eqEnabled;
  config.eqSeparate = entry.eqSeparate;
  config.eqLeft = std::move(entry.eqLeft);
  config.eqRight = std::move(entry.eqRight);
  config.eqPreamp = entry.eqPreamp;
  return found != config.dacs.end();
}

// Builds a new entry and replaces the old one whole, which also resets olderDopKey. With eqGiven
// set, the writer puts out the EQ lines and read_config_file no longer takes the EQ from the
// general section for this DAC.
void save_active_dac(Config& config) {
  DacSettings entry;
  // The stored text decides: a blank before the prefix means WASAPI.
  entry.wdmksFirst = has_wdmks_prefix(config.outputDevice);
  entry.latencyMs = config.latencyMs;
  entry.maxBitDepth = config.maxBitDepth;
  entry.bitDepthMode = config.bitDepthMode;
  entry.maxSampleRate = config.maxSampleRate;
  entry.autoDownsample = config.autoDownsample;
  entry.dsdAsDoP = config.dsdAsDoP;
  entry.eqGiven = true;
  entry.eqEnabled = config.eqEnabled;
  entry.eqSeparate = config.eqSeparate;
  entry.eqLeft = config.eqLeft;
  entry.eqRight = config.eqRight;
  entry.eqPreamp = config.eqPreamp;
  config.dacs[dac_key(config.outputDevice)] = std::move(entry);
}

// The exact key goes first, so of two entries that differ only in the counter the right one is
// found. Otherwise the first match in key order wins.
std::string find_saved_dac(const Config& config, std::string_view device) {
  const std::string key = dac_key(device);
  if (config.dacs.contains(key)) return key;
  const std::string normal = normalize_device_name(key);
  for (const auto& [saved, entry] : config.dacs) {
    if (normalize_device_name(saved) == normal) return saved;
  }
  return {};
}

void adopt_saved_dac(Config& config, const std::string& saved_key, std::string_view connected) {
  const std::string key = dac_key(connected);
  if (key != saved_key) {
    const auto found = config.dacs.find(saved_key);
    if (found != config.dacs.end()) {
      // Taken out before the erase destroys it. An entry already stored under the new key is
      // replaced.
      DacSettings entry = found->second;
      config.dacs.erase(found);
      config.dacs[key] = std::move(entry);
    }
  }
  apply_dac_settings(config, key);
}

void retarget_output_device(Config& config, std::string_view device) {
  const std::string key = dac_key(device);
  config.outputDevice =
      has_wdmks_prefix(config.outputDevice) ? std::string(kWdmksPrefix) + key : key;
}

// In "Speakers (2- USB DAC)" open is 9 and end stops at 11, on the "-"; the text up to the bracket
// is joined to the text from 13 on. Only the first bracket is looked at, and without digits, "-"
// and a blank right after it the name comes back unchanged.
std::string normalize_device_name(std::string_view name) {
  const size_t open = name.find('(');
  if (open == std::string_view::npos) return std::string(name);
  size_t end = open + 1;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  const bool counter = end > open + 1 && end + 1 < name.size() && name[end] == '-' &&
                       name[end + 1] == ' ';
  if (!counter) return std::string(name);
  std::string out(name.substr(0, open + 1));
  out.append(name.substr(end + 2));
  return out;
}
