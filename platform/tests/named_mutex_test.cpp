// Named mutexes between threads and between processes (the mutex_holder tool plays the
// other process, including one that dies while it owns the mutex).
#include "platform/tests/test_support.h"
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using platform::MutexWait;

namespace {

using testsupport::EnvScope;

// Also goes to mutex_holder as its first argument, so both processes compete for the same mutex.
constexpr char kName[] = "Global\\OrvelTestMutex";

// Each test gets a fresh fixture and so a lock folder of its own; no lock file left by one test
// can be seen by the next.
class NamedMutexTest : public ::testing::Test {
 protected:
  // The random suffix keeps test runs that go on at the same time out of each other's lock
  // folders.
  fs::path dir = fs::temp_directory_path() / ("orvel-mutex-" + std::to_string(platform::system_random_u32()));
  // Must stay declared after dir, because members are built in declaration order and this one
  // reads it. Child processes inherit the variable, which is how mutex_holder finds the same lock
  // files.
  EnvScope lock_dir{"ORVEL_LOCK_DIR", dir.string()};
  NamedMutexTest() { fs::create_directories(dir); }
  // The body runs before the members are destroyed, so the folder goes while ORVEL_LOCK_DIR still
  // names it. Handles should be closed by then.
  ~NamedMutexTest() override { fs::remove_all(dir); }

  std::string file(const char* name) const { return (dir / name).string(); }

  // Starts the holder and waits until it owns the mutex.
  platform::Process start_holder() {
    platform::SpawnOptions options;
    options.program = ORVEL_BINARY_DIR "/platform/mutex_holder";
    // The two files are the handshake: the holder creates "ready" once it owns the mutex, and a
    // test writes "release" to make it let go.
    options.args = {kName, "hold", file("ready"), file("release")};
    platform::Process child;
    EXPECT_EQ(platform::process_spawn(options, &child), platform::kProcessOk);
    // Polls for at most 5000 rounds of 2 ms, about ten seconds, and stops early if the child
    // exits, so a holder that fails at once does not cost the whole time.
    for (int i = 0; i < 5000 && !platform::path_exists(file("ready")) && platform::process_running(child); ++i)
      platform::sleep_ms(2);
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(platform::path_exists(file("ready"))) << "the holder never took the mutex";
    return child;
  }

  // Runs mutex_holder to its end and returns its exit code. Failures to start (-1) or to finish in
  // time (-2) are negative, so they cannot pass for the 0, 1 and 2 that the tests compare with.
  int run_tool(const char* mode) {
    platform::SpawnOptions options;
    options.program = ORVEL_BINARY_DIR "/platform/mutex_holder";
    options.args = {kName, mode};
    platform::Process child;
    if (platform::process_spawn(options, &child) != platform::kProcessOk) return -1;
    if (platform::process_wait(child, 30000) != platform::kProcessOk) {
      platform::process_terminate(child);
      // The second wait collects the killed child, so a hung tool does not stay behind and hold
      // the mutex during later tests.
      platform::process_wait(child, 30000);
      return -2;
    }
    return child.exit_code;
  }
};

TEST_F(NamedMutexTest, BadNamesAreRefusedWithWindowsCodes) {
  // Both ends of the length rule: an empty name gives 87, and one of 261 characters gives 206.
  // Create and open must agree on them.
  const struct {
    std::string name;
    uint32_t code;
  } cases[] = {{"", 87}, {std::string(261, 'a'), 206}};
  for (const auto& c : cases) {
    uint32_t err = 0;
    EXPECT_EQ(platform::named_mutex_create(c.name, false, nullptr, &err), nullptr);
    EXPECT_EQ(err, c.code);
    // Cleared again so that the code checked below must come from the open call and not from the
    // create before it.
    err = 0;
    EXPECT_EQ(platform::named_mutex_open(c.name, &err), nullptr);
    EXPECT_EQ(err, c.code);
  }
  uint32_t err = 0;
  // A null handle is an ordinary failure with code 6 for wait and release, and close accepts it
  // without any effect the test has to undo.
  EXPECT_EQ(platform::named_mutex_wait(nullptr, 0, &err), MutexWait::kFailed);
  EXPECT_EQ(err, 6u);
  EXPECT_FALSE(platform::named_mutex_release(nullptr, &err));
  platform::named_mutex_close(nullptr);
}

TEST_F(NamedMutexTest, LockFileNameKeepsNamesApart) {
  EXPECT_EQ(platform::named_mutex_path("Global\\OrvelAudioCoreLayout"),
            file("Global%5COrvelAudioCoreLayout.lock"));
  EXPECT_EQ(platform::named_mutex_path("Global\\OrvelDravikNetworkRenderer.DacProbe"),
            file("Global%5COrvelDravikNetworkRenderer.DacProbe.lock"));
  // Two names that shared a lock file would exclude each other by accident. Replacing awkward
  // characters with an underscore would do that here.
  EXPECT_NE(platform::named_mutex_path("a/b"), platform::named_mutex_path("a_b"));
  // The backslash is written as %5C, so a name that already holds the text "%5C" has to come out
  // differently, which means the percent sign cannot pass through unchanged.
  EXPECT_NE(platform::named_mutex_path("a\\b"), platform::named_mutex_path("a%5Cb"));
}

TEST_F(NamedMutexTest, LockFilesAreTheOwnersAlone) {
  const std::string root = file("root");
  // Takes away the folder set by the fixture. With ProgramData gone too, the path is built from
  // ORVEL_ROOT_PREFIX, giving root + "/run/Orvel Audio".
  EnvScope no_dir("ORVEL_LOCK_DIR", std::nullopt);
  EnvScope prefix("ORVEL_ROOT_PREFIX", root);
  EnvScope pd("ProgramData", std::nullopt);
  const std::string folder = root + "/run/Orvel Audio";
  EXPECT_EQ(platform::named_mutex_path("x"), folder + "/x.lock");
  // Taking ownership puts the folder and the lock file on disk, so their modes can be read: 0700
  // for the folder and 0600 for the file.
  platform::NamedMutex* m = platform::named_mutex_create(kName, true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(platform::named_mutex_path(kName)).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  platform::named_mutex_release(m);
  platform::named_mutex_close(m);
  // A test's own data folder holds its own locks.
  EnvScope data("ProgramData", file("pd"));
  // Asking for the path is enough to create the folder with its mode: no mutex is created between
  // this call and the permission check below.
  EXPECT_EQ(platform::named_mutex_path("x"), file("pd") + "/Orvel Audio/locks/x.lock");
  EXPECT_EQ(fs::status(file("pd") + "/Orvel Audio/locks").permissions(), fs::perms::owner_all);
}

TEST_F(NamedMutexTest, OwnerMayWaitAgainAndReleasesAsOften) {
  // Starts as true so that the check for false proves the call wrote it.
  bool existed = true;
  platform::NamedMutex* m = platform::named_mutex_create(kName, true, &existed);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(platform::named_mutex_is_owned(kName));
  // A wait by the owner succeeds at once and raises the count from 1, set by the create, to 2. Two
  // releases are then needed before anyone else gets in.
  EXPECT_EQ(platform::named_mutex_wait(m, 0), MutexWait::kAcquired);

  // Ownership belongs to a thread, so the probe needs another one; on this thread the wait would
  // only raise the count. The async policy forces a real thread, and get() returns after the probe
  // has released and closed its handle.
  const auto other_thread_gets_it = [] {
    return std::async(std::launch::async, [] {
             platform::NamedMutex* h = platform::named_mutex_create(kName, false);
             const MutexWait got = platform::named_mutex_wait(h, 0);
             if (got == MutexWait::kAcquired) platform::named_mutex_release(h);
             platform::named_mutex_close(h);
             return got;
           }).get();
  };
  EXPECT_TRUE(platform::named_mutex_release(m));
  EXPECT_EQ(other_thread_gets_it(), MutexWait::kTimedOut);  // one count still held
  EXPECT_TRUE(platform::named_mutex_release(m));
  EXPECT_EQ(other_thread_gets_it(), MutexWait::kAcquired);

  uint32_t err = 0;
  // The count is already 0, so a third release is refused with 288 instead of going below zero.
  EXPECT_FALSE(platform::named_mutex_release(m, &err));
  EXPECT_EQ(err, 288u);
  EXPECT_FALSE(platform::named_mutex_is_owned(kName));
  platform::named_mutex_close(m);
}

TEST_F(NamedMutexTest, ThreadsOfOneProcessExcludeEachOther) {
  platform::NamedMutex* m = platform::named_mutex_create(kName, false);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(platform::named_mutex_wait(m, platform::kWaitForever), MutexWait::kAcquired);

  // Set once the waiter has tried its forbidden release, so the main thread still owns the mutex
  // during that attempt.
  std::promise<void> waiting;
  auto waiter = std::async(std::launch::async, [&] {
    platform::NamedMutex* h = platform::named_mutex_open(kName);
    if (!h) return MutexWait::kFailed;
    uint32_t err = 0;
    // A handle alone gives no right to release: this thread opened the mutex, but the main thread
    // owns it.
    const bool refused = !platform::named_mutex_release(h, &err) && err == 288;  // not its own
    waiting.set_value();
    MutexWait got = platform::named_mutex_wait(h, platform::kWaitForever);
    // The thread has a single result, so a release that was wrongly allowed is reported as kFailed
    // and trips the check on waiter.get().
    if (!refused) got = MutexWait::kFailed;
    platform::named_mutex_release(h);
    platform::named_mutex_close(h);
    return got;
  });
  waiting.get_future().wait();
  EXPECT_TRUE(platform::named_mutex_release(m));
  EXPECT_EQ(waiter.get(), MutexWait::kAcquired);
  platform::named_mutex_close(m);
}

TEST_F(NamedMutexTest, OpenFindsOnlyAMutexThatExists) {
  uint32_t err = 0;
  // Open never creates. With no such mutex it returns null and code 2, and the tool reports the
  // same as exit code 1.
  EXPECT_EQ(platform::named_mutex_open(kName, &err), nullptr);
  EXPECT_EQ(err, 2u);
  EXPECT_EQ(run_tool("open"), 1);

  platform::NamedMutex* m = platform::named_mutex_create(kName, false);
  platform::NamedMutex* same = platform::named_mutex_open(kName);
  EXPECT_NE(same, nullptr);  // open in this process
  platform::named_mutex_close(same);
  EXPECT_EQ(run_tool("open"), 1);  // another process cannot see a handle that owns nothing
  ASSERT_EQ(platform::named_mutex_wait(m, 0), MutexWait::kAcquired);
  EXPECT_EQ(run_tool("open"), 0);
  // Order matters for the last part: released and then closed, the mutex is gone, so the create
  // below must report a new one.
  platform::named_mutex_release(m);
  platform::named_mutex_close(m);

  bool existed = false;
  platform::NamedMutex* again = platform::named_mutex_create(kName, false, &existed);
  EXPECT_FALSE(existed);
  platform::named_mutex_close(again);
}

TEST_F(NamedMutexTest, OwnershipExcludesOtherProcesses) {
  platform::NamedMutex* m = platform::named_mutex_create(kName, true);
  ASSERT_NE(m, nullptr);
  // Exit codes of "try": 1 while someone else owns the mutex, 0 when the tool got it, and 2 when
  // it got it abandoned.
  EXPECT_EQ(run_tool("try"), 1);
  platform::named_mutex_release(m);
  EXPECT_EQ(run_tool("try"), 0);
  platform::named_mutex_close(m);
}

TEST_F(NamedMutexTest, AnotherProcessHoldsUntilItReleases) {
  platform::Process holder = start_holder();
  EXPECT_TRUE(platform::named_mutex_is_owned(kName));
  bool existed = false;
  // Asking for initial ownership has no effect on a mutex that exists. The call still succeeds,
  // and only existed tells the caller that it must wait before entering.
  platform::NamedMutex* m = platform::named_mutex_create(kName, true, &existed);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(existed);  // and so not owned
  EXPECT_FALSE(platform::named_mutex_release(m));
  EXPECT_EQ(platform::named_mutex_wait(m, 20), MutexWait::kTimedOut);

  ASSERT_TRUE(platform::write_file_replace(file("release"), "go", platform::ReplaceMode::kReplaceOnly));
  // The holder lets go by itself, so the wait gives kAcquired; an owner that died would give
  // kAbandoned.
  EXPECT_EQ(platform::named_mutex_wait(m, platform::kWaitForever), MutexWait::kAcquired);
  ASSERT_EQ(platform::process_wait(holder, 30000), platform::kProcessOk);
  EXPECT_EQ(holder.exit_code, 0);
  platform::named_mutex_release(m);
  platform::named_mutex_close(m);
}

TEST_F(NamedMutexTest, HolderThatDiesLeavesAnAbandonedMutex) {
  platform::Process holder = start_holder();
  platform::NamedMutex* m = platform::named_mutex_create(kName, false);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(platform::process_terminate(holder), platform::kProcessOk);
  // Waits for the real end of the holder, because a kill only asks for it. After this the lock has
  // no living owner.
  ASSERT_EQ(platform::process_wait(holder, 30000), platform::kProcessOk);

  // Abandoned still means owned: the release on the next line succeeds. The mark is reported once,
  // and after a proper release the next wait gives plain kAcquired.
  EXPECT_EQ(platform::named_mutex_wait(m, platform::kWaitForever), MutexWait::kAbandoned);
  EXPECT_TRUE(platform::named_mutex_release(m));
  EXPECT_EQ(platform::named_mutex_wait(m, 0), MutexWait::kAcquired);  // released properly now
  platform::named_mutex_release(m);
  platform::named_mutex_close(m);
}

TEST_F(NamedMutexTest, ClosingTheLastHandleWhileOwningAbandons) {
  platform::NamedMutex* m = platform::named_mutex_create(kName, true);
  ASSERT_NE(m, nullptr);
  // Closed without a release on purpose. The next process must learn that the owner left without
  // finishing, which the tool reports as 2.
  platform::named_mutex_close(m);
  EXPECT_EQ(run_tool("try"), 2);
}

}  // namespace
