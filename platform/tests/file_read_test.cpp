// Exact positioned reads: all requested bytes or failure.
#include "platform/file_read.h"

#include <gtest/gtest.h>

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

}  // namespace
