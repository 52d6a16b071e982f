// The media server's product name and version, as it shows them.
#pragma once

inline constexpr const char* kServerProductVersion = "Orvel Dravik Media Server 0.4.4";
