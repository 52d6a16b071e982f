// Replacing files whole, and the clean-up of the temporary files a killed writer left.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/tests/test_support.h"

namespace {

using testsupport::ended_pid;
using testsupport::TempDir;

std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RemoveStaleReplaceFiles, OnlyThoseOfEndedWriters) {
  TempDir dir;
  const int dead = ended_pid();
  ASSERT_GT(dead, 0);
  ASSERT_FALSE(platform::process_exists(dead));
  const std::string self = std::to_string(platform::current_process_id());
  const std::string d = std::to_string(dead);
  const struct {
    std::string name;
    bool stays;
  } files[] = {
      {"Halvex.ini", true},
      {"Halvex.ini.tmp." + d + ".0", false},
      {"Halvex.ini.tmp." + d + ".17", false},
      {"Halvex.ini.tmp." + self + ".3", true},  // a write of this process may be under way
      {"Halvex.ini.tmp.1.0", true},             // init runs
      {"Halvex.ini.tmp." + d, true},            // not a name the writer makes
      {"Halvex.ini.tmp." + d + ".x", true},
      {"Halvex.ini.tmp." + d + ".0.bak", true},
      {"Halvex.ini.tmp.-" + d + ".0", true},
      {"Other.ini.tmp." + d + ".0", true},  // another file's
      {"xHalvex.ini.tmp." + d + ".0", true},
  };
  std::vector<std::string> staying;
  for (const auto& f : files) {
    dir.put(f.name, "x");
    if (f.stays) staying.push_back(f.name);
  }
  std::sort(staying.begin(), staying.end());
  EXPECT_EQ(platform::remove_stale_replace_files(dir.file("Halvex.ini")), 2u);
  EXPECT_EQ(names_in(dir), staying);
  EXPECT_EQ(platform::remove_stale_replace_files(dir.file("Halvex.ini")), 0u);
  EXPECT_EQ(platform::remove_stale_replace_files(dir.file("missing/Halvex.ini")), 0u);
}

// Every file written by replacement loses the leftovers of killed writers at its first
// write in a process, whoever its writer is; later writes do not look again.
TEST(RemoveStaleReplaceFiles, TheFirstReplacingWriteOfAPathRemovesThem) {
  TempDir dir;
  const std::string d = std::to_string(ended_pid());
  const std::string self = std::to_string(platform::current_process_id());
  dir.put("state.json.tmp." + d + ".0", "x");
  dir.put("state.json.tmp." + self + ".9", "x");
  ASSERT_TRUE(platform::write_file_replace(dir.file("state.json"), "{}", platform::ReplaceMode::kReplaceOnly));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"state.json", "state.json.tmp." + self + ".9"}));
  dir.put("state.json.tmp." + d + ".1", "x");
  ASSERT_TRUE(platform::write_file_replace(dir.file("state.json"), "{}", platform::ReplaceMode::kReplaceOnly));
  EXPECT_TRUE(platform::path_exists(dir.file("state.json.tmp." + d + ".1")));
}

// Copies and writes that never replace a file: an existing target is kept and reported as
// 80 (file exists), and no temporary file stays behind.
TEST(NewFiles, NeverReplaceAnExistingFile) {
  TempDir dir;
  const std::string source = dir.put("source.jpg", "image");
  uint32_t error = 0;
  ASSERT_TRUE(platform::copy_file_new(source, dir.file("copy.jpg"), &error));
  EXPECT_EQ(platform::read_file(dir.file("copy.jpg")).value_or(""), "image");
  ASSERT_TRUE(platform::write_new_file(dir.file("new.jpg"), "bytes", &error));
  EXPECT_EQ(platform::read_file(dir.file("new.jpg")).value_or(""), "bytes");

  dir.put("taken.jpg", "mine");
  EXPECT_FALSE(platform::copy_file_new(source, dir.file("taken.jpg"), &error));
  EXPECT_EQ(error, 80u);
  error = 0;
  EXPECT_FALSE(platform::write_new_file(dir.file("taken.jpg"), "bytes", &error));
  EXPECT_EQ(error, 80u);
  EXPECT_EQ(platform::read_file(dir.file("taken.jpg")).value_or(""), "mine");
  EXPECT_FALSE(platform::copy_file_new(dir.file("missing.jpg"), dir.file("m2.jpg"), &error));
  EXPECT_EQ(error, 2u);
  EXPECT_FALSE(platform::write_new_file(dir.file("no/folder.jpg"), "x", &error));
  EXPECT_EQ(error, 2u);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"copy.jpg", "new.jpg", "source.jpg", "taken.jpg"}));
}

}  // namespace
