// Seed inputs made in code for the fuzz programs: when ORVEL_FUZZ_SEEDS names a folder,
// write_fuzz_seeds puts one file per seed there. A program calls it from
// LLVMFuzzerInitialize, which runs before libFuzzer reads its corpus folders, so
// scripts/fuzz.sh passes the same folder as the corpus.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fixtures {

inline void write_fuzz_seeds(const std::vector<std::string>& seeds) {
  const char* dir = std::getenv("ORVEL_FUZZ_SEEDS");
  if (!dir || !*dir) return;
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream(std::filesystem::path(dir) / ("seed-" + std::to_string(i)), std::ios::binary)
        << seeds[i];
  }
}

}  // namespace fixtures
