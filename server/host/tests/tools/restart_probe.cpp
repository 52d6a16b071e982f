// Test program for restart_server: without arguments it restarts itself as the media
// server would; started with "--wait-pid <pid>" (the new instance) it waits for that pid
// as the run routine does and writes what it saw to $ORVEL_RESTART_PROBE_FILE.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "server/host/server_service.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--wait-pid") == 0) {
    const int old_pid = std::atoi(argv[2]);
    const bool ended = platform::wait_for_process_end(old_pid, 15000);
    const char* out = std::getenv("ORVEL_RESTART_PROBE_FILE");
    if (!out) return 2;
    const std::string text = "old=" + std::to_string(old_pid) + " ended=" + (ended ? "1" : "0") +
                             " new=" + std::to_string(platform::current_process_id()) + "\n";
    return platform::write_file_replace(out, text, platform::ReplaceMode::kReplaceOnly) ? 0 : 3;
  }
  restart_server();
  return 1;  // the new instance could not be started
}
