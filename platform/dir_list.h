// Folder listings for the music library walk. The walk was written for a listing that
// hides hidden and system items, reports reparse-point folders so they can be skipped, and
// gives each file's size and last-write time with the name. Here: names that begin with
// "." are hidden, symbolic links to folders are skipped, symbolic links to files are
// followed (size and time of the target), anything but files and folders is left out, and
// the items come sorted by the bytes of their names, so no result depends on the order in
// which the file system hands the names out. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct DirItem {
  std::string name;       // the name as the file system holds it (UTF-8 by convention)
  bool folder = false;    // a folder of its own (never a link to one)
  bool link = false;      // files: the name is a symbolic link to the file
  uint64_t size = 0;      // files: bytes
  uint64_t modified = 0;  // files: last-write time as a Windows file time (100 ns since 1601)
};

// Fills *items (replacing what it held) with the folder's items. False, with *win_error
// set when given, when the folder cannot be opened; items that vanish or cannot be
// examined while the folder is read are left out.
bool list_folder(const std::string& path, std::vector<DirItem>* items,
                 uint32_t* win_error = nullptr);

// Seconds and nanoseconds since 1970 as a Windows file time; 0 before 1601.
uint64_t file_time_from_unix(int64_t seconds, uint32_t nanoseconds);

}  // namespace platform
