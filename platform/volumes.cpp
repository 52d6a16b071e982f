// Volumes from the mount table.
#include "platform/volumes.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include "platform/fs.h"

namespace platform {

namespace {

// File systems that hold no user folders, or live in memory, or on another machine.
bool listed_type(std::string_view type) {
  // Names are compared whole, and a type not listed here is kept: "fuse.sshfs" is skipped, while
  // another "fuse." type is shown.
  static const char* const skipped[] = {
      "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "cgroup", "cgroup2", "securityfs",
      "pstore", "debugfs", "tracefs", "configfs", "fusectl", "mqueue", "hugetlbfs", "bpf",
      "autofs", "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs", "selinuxfs", "squashfs",
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs", "ceph", "glusterfs", "fuse.sshfs",
      "fuse.gvfsd-fuse", "fuse.portal", "fuse.rclone", "zram"};
  for (const char* s : skipped) {
    if (type == s) return false;
  }
  return true;
}

// Compares whole path components: /dev/shm is below /dev, but /devices is not. A folder counts as
// below itself. Pass folder without a slash at its end.
bool below(std::string_view path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
                            path[folder.size()] == '/');
}

// The mount table escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte (\377 is 255). A backslash without
    // three such digits is copied as it stands.
    if (field[i] == '\\' && field.size() - i >= 4 && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  // realpath needs the path to exist; otherwise the result is an empty string.
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// The label whose /dev/disk/by-label link names the device; labels escape blanks as \x20.
std::string label_of(const std::string& device) {
  if (device.rfind("/dev/", 0) != 0) return {};
  // Both sides are resolved before they are compared, because the device in the mount table may
  // itself be a link.
  const std::string target = resolved(device);
  DIR* dir = ::opendir("/dev/disk/by-label");
  if (dir == nullptr) return {};
  std::string label;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (resolved(std::string("/dev/disk/by-label/") + e->d_name) != target) continue;
    // Points into the directory entry, which stays valid only until the next readdir or closedir;
    // label takes its copy before either.
    const std::string_view name = e->d_name;
    for (size_t i = 0; i < name.size(); ++i) {
      // "My\x20Disk" becomes "My Disk". Near the end substr just returns fewer characters, which
      // cannot match.
      if (name.substr(i, 4) == "\\x20") {
        label.push_back(' ');
        i += 3;
      } else {
        label.push_back(name[i]);
      }
    }
    break;
  }
  ::closedir(dir);
  return label;
}

VolumeKind kind_of(const std::string& device, std::string_view type) {
  // Decided by the file system alone, before the device is looked at.
  if (type == "iso9660" || type == "udf") return VolumeKind::kOptical;
  if (device.rfind("/dev/", 0) == 0) {
    // The whole disk of a partition: /sys/class/block/<name>/.. holds "removable".
    std::string name = resolved(device);
    // "/dev/sda1" gives "sda1". Without a slash rfind returns npos, and npos + 1 is 0, which keeps
    // the whole string.
    name = name.substr(name.rfind('/') + 1);
    for (const std::string& file : {"/sys/class/block/" + name + "/removable",
                                    "/sys/class/block/" + name + "/../removable"}) {
      // The first file that can be read decides. Only the start is compared, because the kernel
      // ends the value with a newline.
      if (const auto flag = read_file(file)) return flag->rfind("1", 0) == 0 ? VolumeKind::kRemovable
                                                                            : VolumeKind::kLocalDisk;
    }
  }
  return VolumeKind::kLocalDisk;
}

}  // namespace

std::vector<Volume> list_volumes() {
  const std::optional<std::string> env = get_env("ORVEL_MOUNTS_FILE");
  // An empty variable counts as unset, and the kernel's table is read.
  const std::optional<std::string> table = read_file(env && !env->empty() ? *env : "/proc/self/mounts");
  std::vector<Volume> out;
  if (!table) return out;
  std::set<std::string> seen;
  size_t at = 0;
  while (at < table->size()) {
    size_t end = table->find('\n', at);
    if (end == std::string::npos) end = table->size();
    const std::string_view line(table->data() + at, end - at);
    // Moved on before the checks below, so that a continue goes to the next line and cannot loop
    // on the same one.
    at = end + 1;
    // device mount-point type options dump pass
    std::string_view fields[3];
    size_t f = 0, p = 0;
    // Splits off the first three fields and leaves the rest of the line alone. A line with fewer
    // is dropped.
    while (f < 3 && p < line.size()) {
      const size_t blank = line.find(' ', p);
      fields[f++] = line.substr(p, blank == std::string_view::npos ? std::string_view::npos : blank - p);
      if (blank == std::string_view::npos) break;
      p = blank + 1;
    }
    if (f < 3 || !listed_type(fields[2])) continue;
    // Unescaped only after the split, since a blank inside a path would otherwise be taken for a
    // separator.
    const std::string device = unescape_mount_field(fields[0]);
    std::string mount = unescape_mount_field(fields[1]);
    if (mount.empty() || mount[0] != '/') continue;
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    if (below(mount, "/proc") || below(mount, "/sys") || below(mount, "/dev") || below(mount, "/run")) continue;
    struct stat st {};
    // Drops mount points this process cannot reach, and single files mounted over other files.
    if (::stat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // When several lines name one mount point, the first that got this far is kept.
    if (!seen.insert(mount).second) continue;
    Volume v;
    v.mount_point = mount;
    v.label = label_of(device);
    v.kind = kind_of(device, fields[2]);
    struct statvfs fs {};
    // If this fails the volume is still listed, with the sizes Volume starts with.
    if (::statvfs(mount.c_str(), &fs) == 0) {
      // Blocks are counted in units of f_frsize: 262144 blocks of 4096 bytes make 1 GiB. The cast
      // comes first so that the product is computed in 64 bits.
      v.total_bytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
      // f_bavail leaves out the blocks reserved for root, so total minus free can be more than the
      // files take up.
      v.free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    }
    out.push_back(std::move(v));
  }
  // Mount points are unique by now, so the result does not depend on the order of the table.
  std::sort(out.begin(), out.end(),
            [](const Volume& a, const Volume& b) { return a.mount_point < b.mount_point; });
  return out;
}

const char* volume_kind_text(VolumeKind kind) {
  // With no default, a compiler can warn when a new kind is not handled. Local disks and values
  // outside the enum share the return below.
  switch (kind) {
    case VolumeKind::kRemovable: return "Removable drive";
    case VolumeKind::kOptical: return "Optical drive";
    case VolumeKind::kLocalDisk: break;
  }
  return "Local disk";
}

}  // namespace platform
