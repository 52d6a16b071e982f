// Folder listings as the library walk sees them, and background processing mode.
#include "platform/dir_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/tests/test_support.h"
#include "platform/thread_priority.h"

namespace fs = std::filesystem;

namespace {

// Puts names and kinds into one list of strings, in the order given and with "/" after a folder,
// so a single comparison checks the order, the names and which entries are folders.
std::vector<std::string> names_of(const std::vector<platform::DirItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.name + (item.folder ? "/" : ""));
  return out;
}

TEST(DirList, HidesDotNamesSkipsFolderLinksFollowsFileLinksAndSortsByBytes) {
  testsupport::TempDir dir;
  dir.put("b.flac", "12345");
  dir.put("A.flac", "1");
  dir.put("\xc3\xa9t\xc3\xa9.wav", "");  // "été": sorts after every ASCII name
  dir.put(".hidden.flac", "x");
  dir.put(".hidden_folder/x.flac", "x");
  dir.put("sub/x.flac", "x");
  dir.put("outside/target.flac", "1234567");
  fs::create_directory_symlink(dir.path / "sub", dir.path / "linked_folder");
  fs::create_symlink(dir.path / "outside" / "target.flac", dir.path / "linked.flac");
  // The target does not exist, so there is no file to follow the link to, and the expected list
  // leaves it out.
  fs::create_symlink(dir.path / "missing.flac", dir.path / "dangling.flac");

  std::vector<platform::DirItem> items;
  ASSERT_TRUE(platform::list_folder(dir.str(), &items));
  // Byte order puts "A" (0x41) before "b" (0x62), where an order that ignores case could not be
  // told from it by these two alone; 0xC3 comes after all of ASCII.
  EXPECT_EQ(names_of(items), (std::vector<std::string>{"A.flac", "b.flac", "linked.flac",
                                                      "outside/", "sub/",
                                                      "\xc3\xa9t\xc3\xa9.wav"}));
  // The indexes follow the sorted list: 1 is b.flac, 2 is linked.flac and 3 is the folder
  // "outside", which has size 0.
  EXPECT_EQ(items[1].size, 5u);
  EXPECT_EQ(items[2].size, 7u);  // the link's target
  EXPECT_EQ(items[3].size, 0u);
}

TEST(DirList, FileTimesAreWindowsFileTimes) {
  testsupport::TempDir dir;
  const std::string file = dir.put("a.flac", "x");
  // 2026-01-01 00:00:00 UTC plus 1.5 s.
  const auto when = std::chrono::file_clock::from_sys(
      std::chrono::sys_seconds(std::chrono::seconds(1767225600)) +
      std::chrono::milliseconds(1500));
  fs::last_write_time(file, when);
  std::vector<platform::DirItem> items;
  ASSERT_TRUE(platform::list_folder(dir.str(), &items));
  ASSERT_EQ(items.size(), 1u);
  // A Windows file time counts 100 ns steps from 1601, which is 11644473600 s before 1970. The
  // extra 1.5 s adds 15000000 steps, so parts of a second must survive.
  EXPECT_EQ(items[0].modified, (1767225600ull + 11644473600ull) * 10000000ull + 15000000ull);
  // The start of 1601 is exactly 0. One second earlier would wrap around in an unsigned value, so
  // it is held at 0.
  EXPECT_EQ(platform::file_time_from_unix(-11644473600, 0), 0u);
  EXPECT_EQ(platform::file_time_from_unix(-11644473601, 0), 0u);
}

TEST(DirList, MissingFolderOrFileIsAnError) {
  testsupport::TempDir dir;
  const std::string file = dir.put("a.flac", "x");
  // The stale entry shows that a failed listing empties the vector and does not leave old items in
  // it.
  std::vector<platform::DirItem> items = {{"stale"}};
  uint32_t error = 0;
  EXPECT_FALSE(platform::list_folder(dir.str("nothing"), &items, &error));
  EXPECT_EQ(error, 2u);
  EXPECT_TRUE(items.empty());
  // A path that exists but is a file gives 3, apart from the 2 of a missing one.
  EXPECT_FALSE(platform::list_folder(file, &items, &error));
  EXPECT_EQ(error, 3u);
}

TEST(ThreadPriority, BackgroundModeIsLowestCpuAndIdleIo) {
  bool set = false, idle = false;
  int nice = 0;
  // The mode is set on a thread made for it, so the test's own thread keeps its priority. The join
  // comes before the plain variables are read.
  std::thread([&] {
    set = platform::set_current_thread_background();
    nice = platform::current_thread_nice();
    idle = platform::current_thread_io_idle();
  }).join();
  EXPECT_TRUE(set);
  EXPECT_EQ(nice, 19);
  EXPECT_TRUE(idle);
  EXPECT_FALSE(platform::current_thread_io_idle());  // this thread keeps its own
}

}  // namespace
