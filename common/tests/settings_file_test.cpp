// Data folder rule, file names, UUIDs, ini text rules, integer reading and the
// settings-warning queue.
#include "common/settings_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include "common/log.h"
#include "platform/tests/test_support.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// Sets ProgramData for one test and puts the old value back afterwards.
struct ProgramDataScope {
  // Initialised before the constructor body runs, so it holds the value from before the change. An
  // empty optional records that the variable was not set, which is different from being set to "".
  std::optional<std::string> saved = platform::get_env("ProgramData");
  // No value removes the variable, while an empty string sets it to empty; the tests need both.
  explicit ProgramDataScope(const std::optional<std::string>& value) {
    if (value) {
      setenv("ProgramData", value->c_str(), 1);
    } else {
      unsetenv("ProgramData");
    }
  }
  ~ProgramDataScope() {
    if (saved) {
      setenv("ProgramData", saved->c_str(), 1);
    } else {
      unsetenv("ProgramData");
    }
  }
};

// "uuid:" + 8-4-4-4-12 lower-case hexadecimal digits, version 4, variant 8-b.
bool is_device_uuid(const std::string& text) {
  // 41 is the 5 characters of "uuid:" plus 36 for the digits and dashes. Checking the size first
  // keeps the fixed positions used below inside the text.
  if (text.size() != 41 || !text.starts_with("uuid:")) return false;
  for (size_t i = 5; i < text.size(); ++i) {
    const char c = text[i];
    // Behind the prefix of 5 the groups end at 5+8=13, then 18, 23 and 28.
    const bool dash_place = i == 13 || i == 18 || i == 23 || i == 28;
    // One comparison refuses both a dash in the wrong place and a missing one.
    if (dash_place != (c == '-')) return false;
    if (!dash_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Position 19 starts the third group and holds the version; position 24 starts the fourth, where
  // the variant bits allow 8, 9, a or b.
  return text[19] == '4' && std::string_view("89ab").find(text[24]) != std::string_view::npos;
}

// Taking the warnings closes the queue, and later ones go to the log. The first reset therefore
// opens an empty queue for produce, and the second leaves it open for the next test.
std::vector<std::string> warnings_of(void (*produce)()) {
  reset_startup_warnings();
  produce();
  std::vector<std::string> out = take_startup_warnings();
  reset_startup_warnings();
  return out;
}

}  // namespace

// The ini file is empty: its presence decides, not its content. The ProgramData folder must not be
// created on the side when it is not used.
TEST(DataFolder, IniBesideExecutableWinsOverProgramData) {
  TempDir exe, data;
  platform::write_file_replace(exe.str("Halvex.ini"), "", platform::ReplaceMode::kReplaceOnly);
  ProgramDataScope scope(data.str());
  EXPECT_EQ(compute_data_folder(exe.str()), exe.str());
  EXPECT_FALSE(fs::exists(data.path / "Halvex"));
}

TEST(DataFolder, ProgramDataFolderCreatedWhenMissing) {
  TempDir exe, data;
  ProgramDataScope scope(data.str());
  EXPECT_EQ(compute_data_folder(exe.str()), data.str("Halvex"));
  EXPECT_TRUE(fs::is_directory(data.path / "Halvex"));
}

TEST(DataFolder, FallsBackToExecutableFolder) {
  TempDir exe, data;
  // A file where the folder should be: it cannot be created.
  platform::write_file_replace(data.str("Halvex"), "x", platform::ReplaceMode::kReplaceOnly);
  // 261 characters with the slash, and the single name of 260 is longer than the 255 bytes common
  // Linux file systems allow, so the folder cannot be made.
  const std::string too_long = "/" + std::string(260, 'p');
  // Three ways to fail: a path that is too long, a file in the folder's place, and a parent that
  // does not exist. The last one shows that missing parents are not created on the way.
  const std::optional<std::string> cases[] = {too_long, data.str(), data.str("missing/deeper")};
  for (const std::optional<std::string>& value : cases) {
    ProgramDataScope scope(value);
    EXPECT_EQ(compute_data_folder(exe.str()), exe.str()) << value.value_or("(unset)");
  }
}

TEST(DataFolder, ProgramNamesSelectTheFiles) {
  TempDir exe, data;
  ProgramDataScope scope(data.str());
  // The names hold for the whole process. compute_data_folder works the answer out anew on each
  // call, so the ini file written below changes it at once.
  set_program_names({.iniName = "Biblorn.ini", .dataName = "Biblorn", .logName = "Biblorn.log"});
  EXPECT_EQ(compute_data_folder(exe.str()), data.str("Biblorn"));
  platform::write_file_replace(exe.str("Biblorn.ini"), "", platform::ReplaceMode::kReplaceOnly);
  EXPECT_EQ(compute_data_folder(exe.str()), exe.str());
  // An empty set brings the default names back; without it later tests would look for the Biblorn
  // files.
  set_program_names({});
  EXPECT_EQ(program_names().iniName, "Halvex.ini");
}

TEST(DataFolder, CachedAndLogPathBesideIt) {
  TempDir data;
  ProgramDataScope scope(data.str());  // keeps a first computation out of the real one
  // The folder is worked out once and kept, perhaps by an earlier test with another ProgramData.
  // So it is compared with itself and not with the folder of this test.
  const std::string first = data_folder();
  EXPECT_EQ(data_folder(), first);
  EXPECT_EQ(default_log_path(), first + "/Halvex.log");
  EXPECT_NE(exe_folder(), ".");
  EXPECT_TRUE(fs::is_directory(exe_folder()));
}

TEST(OrvelAudioFolder, CreatedBelowProgramData) {
  TempDir data;
  {
    ProgramDataScope scope(data.str());
    EXPECT_EQ(orvel_audio_folder(), data.str("Orvel Audio"));
    EXPECT_TRUE(fs::is_directory(data.path / "Orvel Audio"));
  }
}

// A service has no ProgramData: the data lives where the machine keeps it (root here).
TEST(DataFolder, WithoutProgramDataTheMachinesPlace) {
  if (platform::current_user_id() != 0) GTEST_SKIP() << "the root mapping needs root";
  TempDir exe, root;
  // The prefix goes in front of /var/lib, so the test writes below its own folder and not into the
  // machine's real data.
  testsupport::EnvScope prefix("ORVEL_ROOT_PREFIX", root.str());
  // An unset ProgramData and an empty one have to lead to the same place.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ProgramDataScope unset(value);
    EXPECT_EQ(compute_data_folder(exe.str()), root.str("var/lib/Halvex"));
    EXPECT_EQ(orvel_audio_folder(), root.str("var/lib/Orvel Audio"));
    EXPECT_TRUE(fs::is_directory(root.path / "var/lib/Orvel Audio"));
  }
}

// Both kinds of slash separate folders and the last of either counts, so "a/b\Halvex.ini" keeps
// "a/b\". Without a separator the result is the bare new name.
TEST(SiblingPath, ReplacesTheFileName) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\ProgramData\\Halvex\\Halvex.ini", "C:\\ProgramData\\Halvex\\Halvex.probe"},
      {"/var/lib/Halvex/Halvex.ini", "/var/lib/Halvex/Halvex.probe"},
      {"a/b\\Halvex.ini", "a/b\\Halvex.probe"},
      {"Halvex.ini", "Halvex.probe"},
      {"", "Halvex.probe"},
      {"folder/", "folder/Halvex.probe"},
  };
  for (const Case& c : cases) EXPECT_EQ(sibling_path(c.path, "Halvex.probe"), c.expected) << c.path;
}

TEST(NewDeviceUuid, LowerCaseVersion4) {
  // A set drops repeats, so 200 entries at the end mean that no two of the 200 were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uuid = new_device_uuid();
    EXPECT_EQ(uuid.size(), 41u);
    EXPECT_TRUE(is_device_uuid(uuid)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The match is exact in case and blanks, and other text is false, not an error. A caller with raw
// text has to trim it first, as " on" shows.
TEST(ParseBool, ExactWordsOnly) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"1", true},     {"true", true},  {"yes", true}, {"on", true},   {"TRUE", false},
      {"True", false}, {"Yes", false},  {"2", false},  {"off", false}, {"0", false},
      {"", false},     {" on", false},  {"on ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bool(c.text), c.expected) << '"' << c.text << '"';
}

// The vertical tab row keeps trim from being rewritten with isspace, which counts \v as a blank as
// well.
TEST(Trim, BlanksTabsCrLf) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {" \t\r\nvalue \t\r\n", "value"},
      {"\r\n", ""},
      {"", ""},
      {"  a b  ", "a b"},
      {"\va\v", "\va\v"},  // only the four blanks of the ini file count
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.text), c.expected) << c.text;
}

// Reading stops at the first character that is not a digit, and a sign must touch its number, so
// "- 5" gives 0. Values out of range stay at the limit: 4294967296 reads as 4294967295 and does
// not wrap to 0, and the unsigned form turns -12 into 0, not 4294967284.
TEST(ParseInt, AtoiFormWithSaturation) {
  struct Case {
    const char* text;
    int32_t as_signed;
    uint32_t as_unsigned;
  } cases[] = {
      {"8300", 8300, 8300},
      {"  42abc", 42, 42},
      {"+7", 7, 7},
      {"-12", -12, 0},
      {"abc", 0, 0},
      {"", 0, 0},
      {"- 5", 0, 0},
      {"2147483647", 2147483647, 2147483647u},
      {"2147483648", std::numeric_limits<int32_t>::max(), 2147483648u},
      {"4294967295", std::numeric_limits<int32_t>::max(), 4294967295u},
      {"4294967296", std::numeric_limits<int32_t>::max(), 4294967295u},
      {"99999999999999999999999", std::numeric_limits<int32_t>::max(), 4294967295u},
      {"-2147483648", std::numeric_limits<int32_t>::min(), 0},
      {"-99999999999999999999", std::numeric_limits<int32_t>::min(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_int32(c.text), c.as_signed) << c.text;
    EXPECT_EQ(parse_uint32(c.text), c.as_unsigned) << c.text;
  }
}

TEST(NextOptionValue, ConsumesTheFollowingArgument) {
  const char* argv[] = {"Halvex", "--wait-pid", "123", "--volume"};
  reset_startup_warnings();
  // The index goes in by reference and is moved onto the value, so the caller's loop steps past
  // it. At the last argument there is no value: the index stays at 3, the result is empty and a
  // warning is queued.
  int index = 1;
  EXPECT_EQ(next_option_value(index, 4, argv, "--wait-pid"), "123");
  EXPECT_EQ(index, 2);
  index = 3;
  EXPECT_EQ(next_option_value(index, 4, argv, "--volume"), "");
  EXPECT_EQ(index, 3);
  EXPECT_EQ(take_startup_warnings(), std::vector<std::string>{"Missing value for --volume"});
  reset_startup_warnings();
}

// The repeated "first" takes no place, so the two words are followed by w0 to w61, which makes 64.
// The warnings w62 to w69 are dropped, and the oldest are kept.
TEST(ConfigWarning, QueueKeepsOrderDropsRepeatsAndCapsAt64) {
  const std::vector<std::string> got = warnings_of([] {
    config_warning("first");
    config_warning("second");
    config_warning("first");
    for (int i = 0; i < 70; ++i) config_warning("w" + std::to_string(i));
  });
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], "second");
  EXPECT_EQ(got[63], "w61");
}

TEST(ConfigWarning, AfterTheQueueClosesGoesToTheLog) {
  reset_startup_warnings();
  // Taking the warnings is what closes the queue; the result does not matter here.
  take_startup_warnings();
  const bool was_on = logging_on();
  set_logging(true);
  testing::internal::CaptureStderr();
  config_warning("bufferMaxWaitSec must be 1-300 - using 15");
  set_logging(false);
  // With the queue closed and the log off this warning is lost: it appears neither in the error
  // output nor in a later take.
  config_warning("dropped while the log is off");
  const std::string err = testing::internal::GetCapturedStderr();
  set_logging(was_on);
  // The match begins at the bracket that ends the part before the level, so that part is left
  // open.
  EXPECT_NE(err.find("] [WARN] [config] bufferMaxWaitSec must be 1-300 - using 15\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("dropped"), std::string::npos);
  EXPECT_TRUE(take_startup_warnings().empty());
  reset_startup_warnings();
}
