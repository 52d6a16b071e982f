// Folder listings through getdents (readdir) and statx. A file's size and time come from
// one statx each; folders need none, as the listing's type field already tells them apart
// (statx is asked only when that field says "link" or "unknown").
#include "platform/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.h"

namespace platform {

uint64_t file_time_from_unix(int64_t seconds, uint32_t nanoseconds) {
  constexpr int64_t kEpochDelta = 11644473600;  // seconds from 1601-01-01 to 1970-01-01
  if (seconds < -kEpochDelta) return 0;
  return static_cast<uint64_t>(seconds + kEpochDelta) * 10000000u + nanoseconds / 100u;
}

namespace {

enum class Kind { kSkip, kFolder, kFile };

// Examines one name of the open folder; follows a link only when it names a file.
Kind examine(int dir_fd, const char* name, unsigned char d_type, DirItem* item) {
  struct statx sx;
  const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_MTIME;
  if (d_type == DT_DIR) return Kind::kFolder;
  if (d_type == DT_UNKNOWN) {
    // Some file systems leave the type out: look at the name itself first.
    if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, mask, &sx) != 0)
      return Kind::kSkip;
    if (S_ISDIR(sx.stx_mode)) return Kind::kFolder;
    if (S_ISLNK(sx.stx_mode)) d_type = DT_LNK;
    else if (!S_ISREG(sx.stx_mode)) return Kind::kSkip;
  } else if (d_type != DT_REG && d_type != DT_LNK) {
    return Kind::kSkip;
  }
  if (d_type == DT_REG || d_type == DT_LNK) {
    if (::statx(dir_fd, name, AT_STATX_DONT_SYNC, mask, &sx) != 0) return Kind::kSkip;
    if (!S_ISREG(sx.stx_mode)) return Kind::kSkip;  // a link to a folder, or to a device
  }
  item->link = d_type == DT_LNK;
  item->size = sx.stx_size;
  item->modified = file_time_from_unix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  return Kind::kFile;
}

}  // namespace

bool list_folder(const std::string& path, std::vector<DirItem>* items, uint32_t* win_error) {
  items->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (win_error) *win_error = win_error_from_errno(errno);
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    if (win_error) *win_error = win_error_from_errno(errno);
    ::close(fd);
    return false;
  }
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] == '.') continue;  // ".", ".." and hidden names
    DirItem item;
    const Kind kind = examine(fd, d->d_name, d->d_type, &item);
    if (kind == Kind::kSkip) continue;
    item.name = d->d_name;
    item.folder = kind == Kind::kFolder;
    items->push_back(std::move(item));
  }
  ::closedir(dir);  // closes fd as well
  std::sort(items->begin(), items->end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return true;
}

}  // namespace platform
