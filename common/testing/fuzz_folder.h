// A folder of its own for a fuzz program whose parser reads a file: the input is written
// to a file in it before each run. Removed when the program ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"

namespace fixtures {

class FuzzFolder {
 public:
  FuzzFolder()
      : dir_(std::filesystem::temp_directory_path() /
             ("orvel-fuzz-" + std::to_string(platform::current_process_id()))) {
    std::filesystem::create_directories(dir_);
  }
  ~FuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FuzzFolder(const FuzzFolder&) = delete;
  FuzzFolder& operator=(const FuzzFolder&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Replaces the file's content with the bytes; returns its path.
  std::string write(const std::string& name, const uint8_t* data, size_t size) const {
    const std::string file = path(name);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return file;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace fixtures
