// A file built into the program (the setup pages, their images): its file name and bytes.
// Tables of them are generated at build time by cmake/embed_files.cmake and end with an
// entry whose name is null.
#pragma once

#include <cstddef>
#include <string_view>

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The entry of that name in a table, or nullptr.
inline const EmbeddedFile* find_embedded_file(const EmbeddedFile* table, std::string_view name) {
  for (; table->name != nullptr; ++table) {
    if (name == table->name) return table;
  }
  return nullptr;
}
