// Copies that keep what the system's file copy keeps, moves with write-through, positioned
// writes and the owner and mode of one file given to another.
#include "platform/file_write.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/fs.h"
#include "platform/tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// This is mode 0640. Under the common umask 022 a new file gets 0644, so a target made with
// default permissions would not match.
constexpr fs::perms kMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

TEST(CopyFile, KeepsModeOwnerAndTimesAndReplacesTheTarget) {
  testsupport::TempDir dir;
  std::string big(3 << 20, '\0');
  // The bytes repeat every 256 positions (index 37 gives 259, stored as 3), so a block that is
  // lost, zeroed or shifted by another distance changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string source = dir.put("source", big);
  const std::string target = dir.put("target", "old");
  fs::permissions(source, kMode);
  // Thirty hours back is far from the present, so the target cannot have this time just from being
  // written now.
  const auto when = fs::last_write_time(source) - std::chrono::hours(30);
  fs::last_write_time(source, when);
  // Giving a file to another user needs privileges. The result is kept and not asserted, so the
  // rest of the test also runs for an ordinary user.
  const bool owned = platform::set_file_owner(source, 4321, 4322);  // needs the right to

  uint32_t error = 0;
  ASSERT_TRUE(platform::copy_file(source, target, &error)) << error;
  EXPECT_EQ(platform::read_file(target), big);
  EXPECT_EQ(fs::status(target).permissions(), kMode);
  EXPECT_EQ(fs::last_write_time(target), when);
  uint32_t uid = 0, gid = 0, source_uid = 0, source_gid = 0;
  ASSERT_TRUE(platform::file_owner(target, &uid, &gid));
  ASSERT_TRUE(platform::file_owner(source, &source_uid, &source_gid));
  EXPECT_EQ(uid, source_uid);
  EXPECT_EQ(gid, source_gid);
  // Without the change of owner both files belong to whoever runs the test, and equal ids say
  // little; with it, 4321 must have been carried over.
  if (owned) {
    EXPECT_EQ(uid, 4321u);
  }
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);

  // A missing source must fail before the target is touched: the content copied above is still
  // there afterwards.
  EXPECT_FALSE(platform::copy_file(dir.file("missing"), target, &error));
  EXPECT_EQ(error, 2u);
  EXPECT_EQ(platform::read_file(target), big);
}

TEST(FileStamp, SizeAndTimeAsTheFolderListingGivesThem) {
  testsupport::TempDir dir;
  const std::string path = dir.put("f", "12345");
  uint64_t size = 0, modified = 0;
  ASSERT_TRUE(platform::file_stamp(path, &size, &modified));
  EXPECT_EQ(size, 5u);
  // The new time is set relative to the file's own, so the difference is exact and does not depend
  // on the clock: 3 x 10000000 steps.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(3));
  uint64_t later = 0;
  ASSERT_TRUE(platform::file_stamp(path, &size, &later));
  EXPECT_EQ(later - modified, 30000000u);  // 3 s in 100 ns steps
  uint32_t error = 0;
  EXPECT_FALSE(platform::file_stamp(dir.file("missing"), &size, &later, &error));
  EXPECT_EQ(error, 2u);
}

TEST(MoveFileReplace, ReplacesAndReportsFailures) {
  testsupport::TempDir dir;
  const std::string from = dir.put("from", "new");
  const std::string to = dir.put("to", "old");
  ASSERT_TRUE(platform::move_file_replace(from, to, platform::ReplaceMode::kWriteThrough));
  EXPECT_EQ(platform::read_file(to), "new");
  EXPECT_FALSE(platform::path_exists(from));
  uint32_t error = 0;
  // The first move used up the source, so the same call now fails with 2 and must leave the target
  // as it is.
  EXPECT_FALSE(platform::move_file_replace(from, to, platform::ReplaceMode::kWriteThrough, &error));
  EXPECT_EQ(error, 2u);
  EXPECT_EQ(platform::read_file(to), "new");
}

TEST(FileWrite, PositionedWritesAndOwnerMode) {
  testsupport::TempDir dir;
  const std::string path = dir.file("w");
  const platform::FileHandle fd = platform::file_create_write(path, nullptr);
  ASSERT_NE(fd, platform::kInvalidFile);
  // The tail is written first, at offset 4 of an empty file, and the head then fills bytes 0 to 3.
  // The result "headtail" shows that the offset decides the place, not the order of the writes.
  ASSERT_TRUE(platform::file_write_at(fd, 4, "tail", 4, nullptr));
  ASSERT_TRUE(platform::file_write_at(fd, 0, "head", 4, nullptr));
  const std::string model = dir.put("model", "x");
  fs::permissions(model, kMode);
  // Only the owner and mode come from the model; its content "x" does not reach the file.
  EXPECT_TRUE(platform::file_copy_owner_mode(fd, model, nullptr));
  EXPECT_TRUE(platform::file_flush(fd, nullptr));
  platform::file_close(fd);
  EXPECT_EQ(platform::read_file(path), "headtail");
  EXPECT_EQ(fs::status(path).permissions(), kMode);

  const platform::FileHandle rw = platform::file_open_read_write(path, nullptr);
  ASSERT_NE(rw, platform::kInvalidFile);
  // Opening for reading and writing keeps the eight bytes, so a write at offset 8 extends the file
  // by one.
  ASSERT_TRUE(platform::file_write_at(rw, 8, "!", 1, nullptr));
  platform::file_close(rw);
  EXPECT_EQ(platform::read_file(path), "headtail!");
  uint32_t error = 0;
  // Unlike file_create_write, this open does not make a missing file.
  EXPECT_EQ(platform::file_open_read_write(dir.file("missing"), &error), platform::kInvalidFile);
  EXPECT_EQ(error, 2u);
}

}  // namespace
