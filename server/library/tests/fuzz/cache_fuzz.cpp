// library.cache from any bytes: the reader accepts or refuses without reading or
// allocating beyond the bytes it was given; an accepted library writes back to bytes that
// read again to the same entries, and its covers are looked up without leaving the index.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/testing/fuzz_seeds.h"
#include "server/library/cache.h"
#include "server/library/readers.h"
#include "server/library/tests/library_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  library::Index index;
  uint32_t generation = 0;
  uint64_t fingerprint = 0;
  if (!library::parse_library_cache(bytes, &index, &generation, &fingerprint)) {
    if (!index.entries.empty() || !index.rootFolderIds.empty() || index.trackCount != 0)
      __builtin_trap();
    return 0;
  }
  for (const auto& [id, entry] : index.entries) {
    const library::CoverSource cover = library::cover_source(index, entry);
    if (cover.owner && !cover.owner->isFolder &&
        cover.owner->tags.pictureOffset + cover.owner->tags.pictureLength > cover.owner->fileSize)
      __builtin_trap();  // a picture outside its file
  }
  const std::string again = library::library_cache_bytes(index, generation, fingerprint);
  library::Index reread;
  uint32_t generation2 = 0;
  uint64_t fingerprint2 = 0;
  if (!library::parse_library_cache(again, &reread, &generation2, &fingerprint2)) __builtin_trap();
  if (reread.entries.size() != index.entries.size() || generation2 != generation ||
      fingerprint2 != fingerprint || reread.rootFolderIds != index.rootFolderIds)
    __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A small library with every field filled, and an empty one.
  fixtures::write_fuzz_seeds({library::library_cache_bytes(librarytest::sample_library(), 7, 9),
                              library::library_cache_bytes(library::Index(), 1, 2)});
  return 0;
}
