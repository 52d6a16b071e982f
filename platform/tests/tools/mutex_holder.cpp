// Plays another process around a named mutex for the tests.
//   mutex_holder <name> hold <ready file> <release file>
//       takes the mutex, creates the ready file, keeps the mutex until the release file
//       appears, releases it and exits 0 (kill it instead to abandon the mutex)
//   mutex_holder <name> try
//       exit 0 acquired, 1 timed out, 2 abandoned, 3 failed (waits not at all)
//   mutex_holder <name> open
//       exit 0 when the mutex exists (named_mutex_open succeeds), 1 otherwise
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string name = argv[1];
  const std::string mode = argv[2];
  if (mode == "open") {
    platform::NamedMutex* m = platform::named_mutex_open(name);
    platform::named_mutex_close(m);
    return m ? 0 : 1;
  }
  platform::NamedMutex* m = platform::named_mutex_create(name, false);
  if (!m) return 3;
  if (mode == "try") {
    const platform::MutexWait got = platform::named_mutex_wait(m, 0);
    if (got == platform::MutexWait::kAcquired || got == platform::MutexWait::kAbandoned)
      platform::named_mutex_release(m);
    platform::named_mutex_close(m);
    switch (got) {
      case platform::MutexWait::kAcquired: return 0;
      case platform::MutexWait::kTimedOut: return 1;
      case platform::MutexWait::kAbandoned: return 2;
      case platform::MutexWait::kFailed: return 3;
    }
  }
  if (mode == "hold" && argc == 5) {
    if (platform::named_mutex_wait(m, platform::kWaitForever) == platform::MutexWait::kFailed) return 3;
    if (!platform::write_file_replace(argv[3], "ready", platform::ReplaceMode::kReplaceOnly)) return 4;
    while (!platform::path_exists(argv[4])) platform::sleep_ms(2);
    platform::named_mutex_release(m);
    platform::named_mutex_close(m);
    return 0;
  }
  return 64;
}
