// The suite's folders: the test overrides, the mapping for root and for a user, and a lock
// folder that no other user can write or lock in.
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::EnvScope;
using testsupport::TempDir;

// The usual id of the user nobody on Linux, used both as the user to run programs as and as the
// foreign owner of folders.
constexpr uint32_t kNobody = 65534;
// The paths are joined from adjacent literals, so ORVEL_BINARY_DIR must be a string literal
// itself.
const std::string kProbe = ORVEL_BINARY_DIR "/platform/folders_probe";
const std::string kHolder = ORVEL_BINARY_DIR "/platform/mutex_holder";

// The exit code starts at -1, so a result that was never filled in does not look like success.
struct RunResult {
  int exit_code = -1;
  std::string out;
};

// Runs a program to its end (as the user nobody when as_nobody) and keeps its output.
RunResult run(const std::vector<std::string>& command, bool as_nobody, const std::vector<std::string>& env = {}) {
  platform::SpawnOptions o;
  if (as_nobody) {
    // setpriv changes the ids and then runs the command in its own place, so the exit code is the
    // command's. Clearing the groups matters because root's extra groups could still give access.
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups"};
    o.args.insert(o.args.end(), command.begin(), command.end());
  } else {
    // The command must have at least one element: the first is the program and the rest are its
    // arguments.
    o.program = command[0];
    o.args.assign(command.begin() + 1, command.end());
  }
  o.env = env;
  RunResult r;
  r.out = testsupport::output_of(o, &r.exit_code);
  return r;
}

// Only root may take on another user's id, so the tests that need it skip themselves when this is
// false.
bool can_switch_user() { return platform::current_user_id() == 0 && fs::exists("/usr/bin/setpriv"); }

// Reads the entry itself and does not follow a link. The mask keeps the sticky, setuid and setgid
// bits along with the permissions, so 01777 and 0777 stay different.
unsigned mode_of(const std::string& path) {
  return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 07777;
}

}  // namespace

TEST(Folders, OverridesWinOverTheMapping) {
  EnvScope pd("ProgramData", "/srv/data");
  EnvScope pf("ProgramFiles", "/srv/programs");
  EXPECT_EQ(platform::program_data_folder(), "/srv/data");
  EXPECT_EQ(platform::suite_program_folder(), "/srv/programs/Orvel Audio");
  TempDir dir;
  EnvScope locks("ORVEL_LOCK_DIR", dir.str("a/locks"));
  // The override names the lock folder itself: no "Orvel Audio" is added below it, as the mapping
  // does.
  EXPECT_EQ(platform::lock_folder(), dir.str("a/locks"));
  EXPECT_EQ(mode_of(dir.str("a/locks")), 0700u);
}

TEST(Folders, RootGetsTheSystemPlacesBelowTheTestRoot) {
  if (platform::current_user_id() != 0) GTEST_SKIP() << "the root mapping needs root";
  TempDir root;
  EnvScope prefix("ORVEL_ROOT_PREFIX", root.str());
  // The overrides win over the mapping, so they have to be out of the way before the mapping can
  // be seen.
  EnvScope pd("ProgramData", std::nullopt);
  EnvScope pf("ProgramFiles", std::nullopt);
  EnvScope locks("ORVEL_LOCK_DIR", std::nullopt);
  EXPECT_EQ(platform::program_data_folder(), root.str("var/lib"));
  EXPECT_TRUE(fs::is_directory(root.path / "var/lib"));
  // The programs are where the running executable is.
  const std::string exe = platform::exe_path();
  // Cutting at the last slash leaves the executable's folder without a slash at the end.
  EXPECT_EQ(platform::suite_program_folder(), exe.substr(0, exe.rfind('/')));
  const std::string lock = root.str("run/Orvel Audio");
  EXPECT_EQ(platform::lock_folder(), lock);
  EXPECT_EQ(mode_of(lock), 0700u);
  // A folder of ours that others could write is put back to the owner's alone.
  fs::permissions(lock, fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(platform::lock_folder(), lock);
  EXPECT_EQ(mode_of(lock), 0700u);
  // One of another user, or a link to somewhere else, is never used.
  ASSERT_TRUE(platform::set_file_owner(lock, kNobody, kNobody));
  // A folder of another user is not taken over or repaired; the empty string says that there is no
  // lock folder.
  EXPECT_EQ(platform::lock_folder(), "");
  fs::remove(lock);
  // The link leads to a folder that this user owns, so the refusal comes from its being a link and
  // not from a foreign owner.
  fs::create_directory_symlink(root.str(), lock);
  EXPECT_EQ(platform::lock_folder(), "");
  // Without a lock folder no mutex or event is made anywhere else.
  uint32_t err = 0;
  // Both calls ask for a lock folder while the link still stands in its place, so they must fail
  // and not fall back to another folder.
  EXPECT_EQ(platform::named_mutex_create("Global\\OrvelFolderTest", true, nullptr, &err), nullptr);
  EXPECT_EQ(platform::named_event_create("Global\\OrvelFolderTest", false, nullptr, &err), nullptr);
  EXPECT_EQ(err, 3u);
}

TEST(Folders, AUserGetsItsOwnPlaces) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  TempDir home;
  // Mode 0711 lets nobody pass through to the folders inside without being able to list this one.
  fs::permissions(home.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string runtime = home.str("runtime");
  fs::create_directory(runtime);
  ASSERT_TRUE(platform::set_file_owner(runtime, kNobody, kNobody));
  fs::create_directory(home.str("user"));
  ASSERT_TRUE(platform::set_file_owner(home.str("user"), kNobody, kNobody));
  const std::string user = home.str("user");
  // The first case has both base directories. In the second the relative data path and the empty
  // runtime path do not count, so the data goes below HOME and the locks below the data.
  const struct {
    const char* what;
    std::vector<std::string> env;
    std::string data, locks;
  } cases[] = {
      {"the base directories", {"XDG_DATA_HOME=" + user + "/data", "XDG_RUNTIME_DIR=" + runtime},
       user + "/data", runtime + "/Orvel Audio"},
      {"a home alone", {"HOME=" + user, "XDG_DATA_HOME=relative", "XDG_RUNTIME_DIR="},
       user + "/.local/share", user + "/.local/share/Orvel Audio/locks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The overrides are blanked first, so values from the test's own surroundings cannot hide the
    // mapping; the variables of the case follow.
    std::vector<std::string> env = {"ProgramData=", "ProgramFiles=", "ORVEL_LOCK_DIR=", "ORVEL_ROOT_PREFIX="};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const RunResult r = run({kProbe}, true, env);
    EXPECT_EQ(r.exit_code, 0);
    // The probe's program folder is where the probe itself lies, whichever user runs it.
    EXPECT_EQ(r.out, "data=" + c.data + "\nprograms=" ORVEL_BINARY_DIR "/platform\nlocks=" + c.locks + "\n");
    EXPECT_EQ(mode_of(c.locks), 0700u);
  }
}

TEST(Folders, AnotherUserCanNeitherWriteNorLockTheLockFolder) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  TempDir root;
  EnvScope prefix("ORVEL_ROOT_PREFIX", root.str());
  EnvScope locks("ORVEL_LOCK_DIR", std::nullopt);
  const char* name = "Global\\OrvelAudioUpdater";
  // The mutex is made but not held. A refusal below therefore comes from the file permissions and
  // not from a lock that is already taken.
  platform::NamedMutex* ours = platform::named_mutex_create(name, false);
  ASSERT_NE(ours, nullptr);
  platform::NamedEvent* event = platform::named_event_create("Global\\OrvelFolderTestEvent", false);
  ASSERT_NE(event, nullptr);
  const std::string folder = platform::lock_folder();
  const std::string lock_file = platform::named_mutex_path(name);
  const std::string event_file = platform::named_event_path("Global\\OrvelFolderTestEvent");
  ASSERT_TRUE(fs::exists(lock_file));
  ASSERT_TRUE(fs::exists(event_file));
  EXPECT_EQ(mode_of(lock_file), 0600u);
  EXPECT_EQ(mode_of(event_file), 0600u);

  // These go round the library with plain tools first, since the protection has to lie in the
  // modes of the folder and its files. The last one goes through the library.
  const std::vector<std::vector<std::string>> refused = {
      {"/usr/bin/flock", "--nonblock", lock_file, "true"},              // hold the updater lock
      {"/usr/bin/flock", "--nonblock", "--shared", lock_file, "true"},
      {"/usr/bin/touch", folder + "/planted.lock"},                     // plant a file
      {"/usr/bin/touch", event_file},
      {kHolder, name, "try"},                                           // through our own layer
  };
  for (const auto& command : refused) {
    SCOPED_TRACE(command[0] + " " + command[command.size() - 1]);
    // The variable points the holder at root's folder; without it the other user would be given a
    // lock folder of its own. The programs fail with different codes, so any code but 0 will do.
    EXPECT_NE(run(command, true, {"ORVEL_LOCK_DIR=" + folder}).exit_code, 0);
  }
  EXPECT_FALSE(fs::exists(folder + "/planted.lock"));
  // The owner still takes the lock at once: nobody holds it.
  EXPECT_EQ(platform::named_mutex_wait(ours, 0), platform::MutexWait::kAcquired);
  platform::named_mutex_release(ours);
  platform::named_mutex_close(ours);
  platform::named_event_close(event);
}
