// Helpers of the tag writing tests: a file's bytes, and whether an outside checking tool
// (flac, metaflac, sox) is installed.
#pragma once

#include <cstdlib>
#include <string>

#include "common/testing/media_fixtures.h"
#include "platform/fs.h"

namespace librarytest {

inline fixtures::Bytes read_bytes(const std::string& path) {
  const auto text = platform::read_file(path);
  return text ? fixtures::Bytes(text->begin(), text->end()) : fixtures::Bytes{};
}

inline bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace librarytest
