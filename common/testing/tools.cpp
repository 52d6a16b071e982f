// Programs run by the tests (see tools.h).
#include "common/testing/tools.h"

#include "platform/fs.h"
#include "platform/process.h"

namespace fixtures {

std::optional<std::string> find_tool(const std::string& name) {
  const std::string path = platform::get_env("PATH").value_or("/usr/bin:/bin");
  size_t start = 0;
  // After the last entry, start is one past the length, which ends the loop: "/usr/bin:/bin" has
  // 13 characters, and start goes 0, 9, 14.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string candidate = platform::path_join(path.substr(start, end - start), name);
    // An empty PATH entry is passed over. The first match in PATH order wins, on existence alone.
    if (end > start && platform::path_exists(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

bool run_tool(const std::string& program, const std::vector<std::string>& args) {
  platform::Process p;
  if (platform::process_spawn({.program = program, .args = args}, &p) != platform::kProcessOk)
    return false;
  const bool ok = platform::process_wait(p, 60000) == platform::kProcessOk && p.exit_code == 0;
  // The verdict is already fixed here, so the second wait cannot turn a timeout into a success.
  if (!ok) platform::process_terminate(p);
  platform::process_wait(p, 5000);
  platform::process_close(p);
  return ok;
}

}  // namespace fixtures
