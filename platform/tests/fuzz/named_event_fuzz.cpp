// libFuzzer entry: a named event's state file (in the lock folder, which any program of the
// same user may write) holding any bytes, read by open, the state query and a wait that
// must not block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/named_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    std::string dir = "/tmp/orvel-fuzz-event-" + std::to_string(std::rand());
    platform::create_folders(dir);
    setenv("ORVEL_LOCK_DIR", dir.c_str(), 1);
    return dir;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  platform::write_file_replace(platform::named_event_path("Global\\Fuzz"), text, platform::ReplaceMode::kReplaceOnly);
  if (platform::NamedEvent* e = platform::named_event_open("Global\\Fuzz")) {
    platform::named_event_is_set(e);
    platform::named_event_wait(e, 0);
    platform::named_event_close(e);
  }
  return 0;
}
