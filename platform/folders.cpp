// The suite's folders on this machine (see folders.h).
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/fs.h"

namespace platform {

namespace {

constexpr unsigned kOwnerOnly = 0700;

std::optional<std::string> env_value(const char* name) {
  std::optional<std::string> v = get_env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// An absolute path as the mapping names it, below the test's stand-in for "/".
std::string mapped(const std::string& path) {
  const std::optional<std::string> prefix = env_value("ORVEL_ROOT_PREFIX");
  if (!prefix) return path;
  std::string out = *prefix;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out + path;
}

bool is_root() { return ::geteuid() == 0; }

// The user's home: $HOME, else the password database's entry.
std::string home_folder() {
  if (const auto home = env_value("HOME"); home && home->front() == '/') return *home;
  passwd entry{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// A folder that only this user may enter: made 0700 when missing; an existing one must be a
// real folder (no link) of this user, and loses any rights of others.
bool owner_only_folder(const std::string& path) {
  if (::mkdir(path.c_str(), kOwnerOnly) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 07777) != kOwnerOnly && ::chmod(path.c_str(), kOwnerOnly) != 0) return false;
  return true;
}

}  // namespace

std::string program_data_folder() {
  if (const auto set = env_value("ProgramData")) return *set;
  std::string folder;
  if (is_root()) {
    folder = mapped("/var/lib");
  } else if (const auto xdg = env_value("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    folder = mapped(*xdg);  // XDG ignores a relative value
  } else {
    const std::string home = home_folder();
    if (home.empty()) return {};
    folder = mapped(path_join(home, ".local/share"));
  }
  // Like %ProgramData% on Windows the place is there (a new user may not have it yet).
  if (!is_folder(folder)) create_folders(folder);
  return folder;
}

std::string suite_program_folder() {
  if (const auto set = env_value("ProgramFiles")) return path_join(*set, "Orvel Audio");
  const std::string exe = exe_path();
  const size_t cut = exe.rfind('/');
  return cut == std::string::npos || cut == 0 ? std::string("/") : exe.substr(0, cut);
}

std::string lock_folder() {
  if (const auto set = env_value("ORVEL_LOCK_DIR")) {
    if (!is_folder(*set)) {
      const size_t cut = set->rfind('/');
      if (cut != std::string::npos && cut > 0) create_folders(set->substr(0, cut));
      ::mkdir(set->c_str(), kOwnerOnly);
    }
    return is_folder(*set) ? *set : std::string();
  }
  std::string folder;
  if (const auto data = env_value("ProgramData")) {
    // A test's own data folder keeps its locks apart from every other test's.
    folder = path_join(*data, "Orvel Audio/locks");
  } else if (is_root()) {
    folder = mapped("/run/Orvel Audio");
  } else if (const auto runtime = env_value("XDG_RUNTIME_DIR"); runtime && runtime->front() == '/') {
    folder = path_join(mapped(*runtime), "Orvel Audio");
  } else {
    // No runtime folder (a login without a session): below the user's own data folder.
    const std::string data = program_data_folder();
    if (data.empty()) return {};
    folder = path_join(data, "Orvel Audio/locks");
  }
  const std::string parent = folder.substr(0, folder.rfind('/'));
  if (!is_folder(parent)) create_folders(parent);
  return owner_only_folder(folder) ? folder : std::string();
}

}  // namespace platform
