// The file-backed registry store (see registry.h).
#include "platform/registry.h"

#include <mutex>
#include <vector>

#include "platform/fs.h"

namespace platform {

namespace {

std::mutex store_mutex;  // keeps this process's read-modify-writes apart

// The variable is looked up on each call; unset and empty both select the default folder.
std::string store_file(RegistryView view) {
  const std::optional<std::string> dir = get_env("ORVEL_REGISTRY_DIR");
  const std::string folder = dir && !dir->empty() ? *dir : "/var/lib/orvel-registry";
  return folder + (view == RegistryView::k64 ? "/registry64.ini" : "/registry32.ini");
}

// Blank lines are kept, but a final line feed adds no extra line: "a=1\r\n\nb=2\n" gives "a=1", ""
// and "b=2".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = lf + 1;
  }
  return lines;
}

bool has_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::optional<std::string> registry_get_string(RegistryView view, std::string_view key,
                                               std::string_view name) {
  std::lock_guard<std::mutex> lock(store_mutex);
  const std::optional<std::string> text = read_file(store_file(view));
  if (!text) return std::nullopt;
  const std::string section = "[" + std::string(key) + "]";
  bool in_key = false;
  for (const std::string& line : lines_of(*text)) {
    if (!line.empty() && line[0] == '[') {
      // Any header line ends the section before it; the comparison is exact, including case.
      in_key = line == section;
      continue;
    }
    // The size test keeps the index of the "=" check in range, and that check stops "Path" from
    // matching "PathExt=x". Everything after that "=" is the value, so "Cmd=a=b" yields "a=b".
    if (in_key && line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == '=')
      return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool registry_set_string(RegistryView view, std::string_view key, std::string_view name,
                         std::string_view value) {
  // Such text would change the file's structure: the name "a=b" with value "1" would read back as
  // "a" with value "b=1".
  if (has_break(key) || has_break(name) || has_break(value) || name.find('=') != std::string_view::npos)
    return false;
  std::lock_guard<std::mutex> lock(store_mutex);
  const std::string path = store_file(view);
  // A file that can't be read starts as an empty store.
  std::vector<std::string> lines = lines_of(read_file(path).value_or(""));
  const std::string section = "[" + std::string(key) + "]";
  const std::string entry = std::string(name) + "=" + std::string(value);
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == section) at = i;
  if (at == lines.size()) {
    lines.push_back(section);
    lines.push_back(entry);
  } else {
    size_t i = at + 1;
    for (; i < lines.size() && (lines[i].empty() || lines[i][0] != '['); ++i) {
      if (lines[i].compare(0, name.size() + 1, std::string(name) + "=") == 0) {
        lines[i] = entry;
        break;
      }
    }
    // Here i is at the replaced entry, the next header or the end; only the last two need an
    // insert. With "[A]", "x=1", "[B]", setting y in A stops at 2 and puts the entry before "[B]".
    if (i == lines.size() || (!lines[i].empty() && lines[i][0] == '['))
      lines.insert(lines.begin() + static_cast<long>(i), entry);
  }
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  const size_t slash = path.rfind('/');
  // The folder has to exist before the file can be written into it.
  create_folders(path.substr(0, slash));
  return write_file_replace(path, text, ReplaceMode::kWriteThrough);
}

}  // namespace platform
