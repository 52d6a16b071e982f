// Writes library.cache over and over until it is killed, alternating between two
// libraries, for the test that kills a writer at random moments.
//   cache_writer <path> <first generation>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/library/cache.h"
#include "server/library/tests/library_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string path = argv[1];
  uint32_t generation = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) * 1000;
  const library::Index libraries[2] = {librarytest::writer_library(0),
                                       librarytest::writer_library(1)};
  for (;;) {
    if (!library::write_library_cache(path, libraries[generation % 2], generation,
                                      static_cast<uint64_t>(generation) * 3)) {
      std::fprintf(stderr, "write %u failed\n", generation);
      return 1;
    }
    ++generation;
  }
}
