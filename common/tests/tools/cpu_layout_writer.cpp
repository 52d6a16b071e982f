// Writes cpu-layout.json over and over, for the test of two processes writing at once.
//   cpu_layout_writer <count> <written_by>
// Pinning alternates (off, on, off, ...) so that every round really rewrites the file;
// exit 0 when no write failed, 1 (with the reason on standard error) otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cpu_layout.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const int count = std::atoi(argv[1]);
  for (int i = 0; i < count; ++i) {
    std::string reason;
    if (write_cpu_layout(i % 2 == 1, argv[2], &reason) < 0) {
      std::fprintf(stderr, "round %d: %s\n", i, reason.c_str());
      return 1;
    }
  }
  return 0;
}
