// The drives of this PC for folder pickers: the root folder, then every mounted file system
// of a block device (/proc/self/mounts, or the file the environment variable ORVEL_MOUNTS
// names, for tests), each with its kind and volume label. Any thread.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct Drive {
  std::string path;   // the mount folder ("/" for the root)
  std::string label;  // the file system's label; empty when it has none
  std::string kind;   // "Local disk", "Removable drive" or "Optical drive"
};

// The root first, then the mounts in the order the system lists them; a folder mounted
// twice is listed once (the later mount is the one that shows), and a mount whose folder
// cannot be opened is left out.
std::vector<Drive> list_drives();

}  // namespace platform
