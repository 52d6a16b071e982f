// Exact positioned reads: all requested bytes or failure.
#include "platform/file_read.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/tests/test_support.h"

namespace {

TEST(FileReadExactAt, AllBytesOrFailure) {
  testsupport::TempDir dir;
  const std::string path = dir.put("ten.bin", "0123456789");
  const platform::FileHandle f = platform::file_open_random(path, nullptr);
  ASSERT_NE(f, platform::kInvalidFile);
  char buf[12] = {};
  EXPECT_TRUE(platform::file_read_exact_at(f, 2, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "2345");
  EXPECT_TRUE(platform::file_read_exact_at(f, 6, buf, 4));  // ends exactly at the file end
  EXPECT_FALSE(platform::file_read_exact_at(f, 8, buf, 4));  // two bytes short
  EXPECT_FALSE(platform::file_read_exact_at(f, 10, buf, 1));
  EXPECT_FALSE(platform::file_read_exact_at(f, UINT64_MAX - 1, buf, 4));
  EXPECT_TRUE(platform::file_read_exact_at(f, 10, buf, 0));
  platform::file_close(f);
}

TEST(FileOpenRandom, MissingFileAndFolder) {
  testsupport::TempDir dir;
  uint32_t error = 0;
  EXPECT_EQ(platform::file_open_random(dir.file("none"), &error), platform::kInvalidFile);
  EXPECT_EQ(error, 2u);
  EXPECT_EQ(platform::file_open_random(dir.str(), &error), platform::kInvalidFile);
  EXPECT_EQ(error, 5u);
}

// Only regular files open, and nothing waits on the open: a FIFO without a writer, a
// device and a folder are refused at once.
TEST(FileOpenRead, OnlyRegularFilesAndNeverWaits) {
  testsupport::TempDir dir;
  const std::string fifo = dir.file("fifo.flac");
  ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);
  const std::string regular = dir.put("a.flac", "fLaC");
  const struct {
    std::string path;
    bool unbuffered;
    uint32_t error;  // 0: opens
  } cases[] = {
      {fifo, false, platform::kErrorNotAFile}, {fifo, true, platform::kErrorNotAFile},
      {"/dev/null", false, platform::kErrorNotAFile}, {dir.str(), false, 5},
      {dir.file("none"), false, 2},            {regular, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t error = 0;
    const platform::FileHandle f = platform::file_open_read(c.path, c.unbuffered, &error);
    EXPECT_EQ(f == platform::kInvalidFile, c.error != 0) << c.path;
    if (c.error != 0) {
      EXPECT_EQ(error, c.error) << c.path;
    }
    if (f == platform::kInvalidFile) continue;
    char buf[8] = {};
    EXPECT_EQ(platform::file_read(f, buf, sizeof buf, nullptr), 4);  // reads as before
    platform::file_close(f);
  }
}

}  // namespace
