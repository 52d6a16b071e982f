// library.cache: the folder and track entries of the last published library with the
// library generation and scan fingerprint of that moment, read once at start so that the
// library is served before the first walk. Read all or nothing: anything unexpected makes
// the reader give up and the scan rebuilds the library from the disk. Albums, views and
// title suffixes are not stored. Written by the scanner thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/library.h"

namespace library {

inline constexpr uint32_t kCacheVersion = 4;

// The reading cursor. Every read first checks that its bytes remain; when they do not,
// ok goes false for good, the read yields 0 or empty and nothing more is taken. Lengths
// and counts are checked against the remaining bytes before anything is allocated.
struct CacheReader {
  const uint8_t* pos = nullptr;
  const uint8_t* end = nullptr;
  bool ok = true;

  size_t remaining() const { return static_cast<size_t>(end - pos); }
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  double f64();
  std::string string();
  std::u16string wide_string();
};
std::vector<uint64_t> read_u64_array(CacheReader& reader);
std::vector<std::string> read_string_list(CacheReader& reader);

// Accepts the whole file's bytes into an empty index; on false the index is empty again
// and the outputs mean nothing.
bool parse_library_cache(std::string_view bytes, Index* index, uint32_t* generation,
                         uint64_t* fingerprint);
// Reads the file at path (1 byte to 2^31 - 1 bytes) and parses it.
bool read_library_cache(const std::string& path, Index* index, uint32_t* generation,
                        uint64_t* fingerprint);

// The file's bytes for an index (entries in the map's order).
std::string library_cache_bytes(const Index& index, uint32_t generation, uint64_t fingerprint);
// Writes path + ".tmp", flushes it to the disk, moves it over path and flushes the folder:
// after a crash the file is the old one or the new one, whole. True when the new file is
// in place; on false the old file is untouched and no temporary file stays behind.
bool write_library_cache(const std::string& path, const Index& index, uint32_t generation,
                         uint64_t fingerprint);

}  // namespace library
