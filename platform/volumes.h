// Drives and volumes for the folder pickers. Windows lists drive letters with a type
// (fixed, removable, optical, network, RAM disk) and a volume label; here the drives are
// the mount points of /proc/self/mounts (a test may name another file in the environment
// variable ORVEL_MOUNTS_FILE): pseudo, network and memory file systems are left out, as
// are mounts below /proc, /sys, /dev and /run and mounts of single files. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class VolumeKind { kLocalDisk, kRemovable, kOptical };

struct Volume {
  std::string mount_point;  // absolute, no trailing "/" except for "/" itself
  std::string label;        // the file system label (/dev/disk/by-label); empty when none
  VolumeKind kind = VolumeKind::kLocalDisk;
  uint64_t total_bytes = 0;  // both 0 when the sizes cannot be read
  uint64_t free_bytes = 0;   // available to this process
};

// The usable volumes in the byte order of their mount points; the first mount of a mount
// point that appears twice. Empty when the mount table cannot be read.
std::vector<Volume> list_volumes();

// "Local disk", "Removable drive" or "Optical drive".
const char* volume_kind_text(VolumeKind kind);

}  // namespace platform
