// Physical memory figures and locked memory.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/fs.h"

namespace {

// Returns the path of a file with this text in the build folder. The write replaces an earlier
// file, so the cases can share one name. EXPECT is used because ASSERT cannot return from a
// function with a result.
std::string figures_file(const std::string& name, const std::string& text) {
  const std::string path = std::string(ORVEL_BINARY_DIR) + "/platform/" + name;
  EXPECT_TRUE(platform::write_file_replace(path, text, platform::ReplaceMode::kReplaceOnly));
  return path;
}

TEST(MemoryTest, FiguresFromAMeminfoFile) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
    // The expected total and free figures are in MiB, while the installed one stays in kB: 8388608
    // kB / 1024 = 8192.
    uint64_t total_mb, free_mb, installed_kb;
  } cases[] = {
      {"with installed", "MemTotal: 8388608 kB\nMemFree: 1 kB\nMemAvailable: 2097152 kB\nInstalled: 8400000 kB\n",
       true, 8192, 2048, 8400000},
      {"no MemAvailable: MemFree", "MemTotal: 1048576 kB\nMemFree: 524288 kB\n", true, 1024, 512, 0},
      {"no total", "MemFree: 524288 kB\n", false, 0, 0, 0},
      {"garbage", "MemTotal: lots\nMemAvailable: 5 kB\n", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    platform::set_meminfo_path_for_tests(figures_file("meminfo-case", c.text));
    const platform::PhysicalMemory m = platform::physical_memory();
    EXPECT_EQ(m.ok, c.ok) << c.name;
    EXPECT_EQ(m.total_bytes / 1048576, c.total_mb) << c.name;
    // A failed reading must leave the figures at 0 too: the case without a total has 524288 kB
    // free, which would show up as 512.
    EXPECT_EQ(m.available_bytes / 1048576, c.free_mb) << c.name;
    EXPECT_EQ(m.installed_kb, c.installed_kb) << c.name;
  }
  platform::set_meminfo_path_for_tests("/nonexistent/meminfo");
  EXPECT_FALSE(platform::physical_memory().ok);
  // Ends the override, which would otherwise last beyond this test and also reach RealFigures.
  platform::set_meminfo_path_for_tests("");
}

TEST(MemoryTest, RealFigures) {
  const platform::PhysicalMemory m = platform::physical_memory();
  ASSERT_TRUE(m.ok);
  EXPECT_GT(m.total_bytes, 0u);
  EXPECT_LE(m.available_bytes, m.total_bytes);
}

TEST(MemoryTest, LockedMemoryIsZeroedAndUsable) {
  platform::LockedMemory block;
  // The size is 3145745 bytes, not a multiple of the page size, and the record must give exactly
  // this size, not a rounded one.
  ASSERT_EQ(platform::memory_alloc_locked(3 * 1048576 + 17, &block), 0);
  ASSERT_NE(block.base, nullptr);
  EXPECT_EQ(block.size, 3u * 1048576 + 17);
  auto* bytes = static_cast<unsigned char*>(block.base);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[block.size - 1], 0);
  std::memset(bytes, 0x5A, block.size);
  // Locking may be refused, for instance by a limit on locked memory, while the allocation still
  // succeeds and the block stays usable.
  if (!block.locked) {
    EXPECT_NE(block.lock_error, 0u);  // kept for the log
  }
  platform::memory_free_locked(&block);
  EXPECT_EQ(block.base, nullptr);
  // The first call set base to null, which is what makes a second one harmless.
  platform::memory_free_locked(&block);  // an empty record is ignored
}

TEST(MemoryTest, ImpossibleReservationsFail) {
  platform::LockedMemory block;
  EXPECT_EQ(platform::memory_alloc_locked(0, &block), -1);
  EXPECT_NE(block.lock_error, 0u);
  // Half of the largest size_t is more than a process can map, so the reservation itself fails and
  // base stays null.
  EXPECT_EQ(platform::memory_alloc_locked(~size_t{0} / 2, &block), -1);
  EXPECT_EQ(block.base, nullptr);
}

}  // namespace
