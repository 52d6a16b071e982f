// libFuzzer entry: the update state files' reader on any content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "update/state_files.h"

// Writes the input as both state files and reads each back through the parser. The folder is made
// once per process, and ProgramData is set before updates_folder() is asked, so the paths fall
// under /tmp.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    std::string dir = "/tmp/orvel-fuzz-update-" + std::to_string(std::rand());
    setenv("ProgramData", dir.c_str(), 1);
    platform::create_folders(updates_folder());
    return dir;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  write_file_atomic(update_result_path(), text);
  read_update_result();
  write_file_atomic(updating_marker_path(), text);
  read_updating_marker();
  return 0;
}
