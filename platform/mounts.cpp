// Drives from the mount table: block devices only (pseudo and network file systems are
// left out), the kind from the device's name and its removable flag, the label from
// /dev/disk/by-label.
#include "platform/mounts.h"

#include <dirent.h>

#include <cstdlib>

#include "platform/fs.h"

namespace platform {

namespace {

// The mount table writes blanks, tabs, newlines and backslashes in names as \ooo.
std::string unescape_octal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string kind_of(const std::string& device) {
  const std::string real = real_path(device);
  const std::string name = real.substr(real.rfind('/') + 1);
  if (name.rfind("sr", 0) == 0) return "Optical drive";
  // A partition's own folder has no removable flag: its disk's has.
  std::string disk = name;
  while (!disk.empty() && !path_exists("/sys/class/block/" + disk + "/removable")) disk.pop_back();
  if (!disk.empty() &&
      read_file("/sys/class/block/" + disk + "/removable").value_or("0").rfind("1", 0) == 0) {
    return "Removable drive";
  }
  return "Local disk";
}

std::string label_of(const std::string& device) {
  const std::string folder = "/dev/disk/by-label";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  const std::string real = real_path(device);
  std::string label;
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    if (real_path(folder + "/" + d->d_name) == real) {
      // udev writes a blank of a label as \x20
      const std::string name = d->d_name;
      for (size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, 4, "\\x20") == 0) {
          label.push_back(' ');
          i += 3;
        } else {
          label.push_back(name[i]);
        }
      }
      break;
    }
  }
  ::closedir(dir);
  return label;
}

}  // namespace

std::vector<Drive> list_drives() {
  std::vector<Drive> drives = {{"/", "", "Local disk"}};
  const char* override_path = std::getenv("ORVEL_MOUNTS");
  const std::string table =
      read_file(override_path && *override_path ? override_path : "/proc/self/mounts").value_or("");
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    start = end + 1;
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    const std::string device = unescape_octal(line.substr(0, a));
    const std::string folder = unescape_octal(line.substr(a + 1, b - a - 1));
    if (device.rfind("/dev/", 0) != 0 || folder.empty() || folder[0] != '/' || !is_folder(folder))
      continue;
    Drive drive{folder, label_of(device), kind_of(device)};
    bool replaced = false;
    for (Drive& d : drives) {
      if (d.path == folder) {
        d = drive;
        replaced = true;
      }
    }
    if (!replaced) drives.push_back(std::move(drive));
  }
  return drives;
}

}  // namespace platform
