// The registry values the suite reads, standing in as a small file-backed key/value store:
// one file per registry view ("registry64.ini" and "registry32.ini") in the store folder
// (ORVEL_REGISTRY_DIR, else /var/lib/orvel-registry). A file holds "[<key path>]"
// sections of "name=value" lines. Installers of the maker's products write their entries
// there. Any thread; a write replaces the file whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class RegistryView { k64, k32 };

// The value, or nullopt when the file, the key or the name is missing.
std::optional<std::string> registry_get_string(RegistryView view, std::string_view key,
                                               std::string_view name);
// Sets the value (creating the file and key); false when the file cannot be written or a
// text holds a line break.
bool registry_set_string(RegistryView view, std::string_view key, std::string_view name,
                         std::string_view value);

}  // namespace platform
