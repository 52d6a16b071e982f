// Child processes (standard-handle mapping, closed descriptors, exit status, time-outs,
// termination, survival of the spawning thread) and console control events.
#include "platform/tests/test_support.h"
#include "platform/cpu.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/signals.h"

namespace {

using platform::Process;
using platform::SpawnOptions;

// Options for running a script with /bin/sh; callers add handles, environment or placement before
// spawning.
SpawnOptions shell(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// Reads until the end of the pipe (bounded).
std::string read_all(platform::PipeHandle pipe) {
  // Reads one byte at a time, so what came before the end is kept. Each byte may take up to 10
  // seconds, and a time-out ends the loop just as the end of the pipe does.
  std::string out;
  char c;
  while (platform::pipe_read_exact(pipe, &c, 1, 10000) == platform::kPipeOk) out.push_back(c);
  return out;
}

using testsupport::Pipe;

// Spawns, waits for the end and returns what the child wrote on standard output.
std::string run_for_output(SpawnOptions o, int* exit_code = nullptr) {
  Pipe out;
  o.stdout_fd = out.w;
  Process p;
  EXPECT_EQ(platform::process_spawn(o, &p), platform::kProcessOk);
  // The parent's own write end has to go, or read_all would see no end of the pipe after the child
  // has exited.
  out.close_writer();
  // Reads before waiting: a child with more output than the pipe holds would block in its write
  // and never end.
  const std::string text = read_all(out.r);
  EXPECT_EQ(platform::process_wait(p, 10000), platform::kProcessOk);
  if (exit_code) *exit_code = p.exit_code;
  platform::process_close(p);
  return text;
}

TEST(Process, StandardHandlesGoWhereTheyAreMapped) {
  Pipe in, out, err;
  SpawnOptions o = shell("read line; echo \"out:$line\"; echo \"err:$line\" >&2");
  o.stdin_fd = in.r;
  o.stdout_fd = out.w;
  o.stderr_fd = err.w;
  Process p;
  ASSERT_EQ(platform::process_spawn(o, &p), platform::kProcessOk);
  // Drops the parent's copies of the ends given to the child. The output pipes then end when the
  // child does, and its input ends when in.w is closed.
  in.close_reader();
  out.close_writer();
  err.close_writer();
  ASSERT_EQ(platform::pipe_write_all(in.w, "hello\n", 6, 1000), platform::kPipeOk);
  in.close_writer();
  EXPECT_EQ(read_all(out.r), "out:hello\n");
  EXPECT_EQ(read_all(err.r), "err:hello\n");
  EXPECT_EQ(platform::process_wait(p, 10000), platform::kProcessOk);
  EXPECT_EQ(p.exit_code, 0);
  platform::process_close(p);
}

TEST(Process, EveryOtherDescriptorIsClosed) {
  // A descriptor without close-on-exec, as a library might leave one.
  const std::string path = ::testing::TempDir() + "process_test_open_file";
  ASSERT_TRUE(platform::write_file_replace(path, "x", platform::ReplaceMode::kReplaceOnly));
  // Plain fopen does not set close-on-exec, so this descriptor would survive into the child unless
  // the spawn closes it.
  FILE* leaked = std::fopen(path.c_str(), "r");
  ASSERT_NE(leaked, nullptr);
  Pipe stray;  // and pipes of ours that the child must not hold
  // ls writes one name per line into a pipe, so a child with nothing but the three standard
  // handles gives exactly "0\n1\n2\n".
  const std::string fds = run_for_output(shell("ls /proc/$$/fd"));
  std::fclose(leaked);
  EXPECT_EQ(fds, "0\n1\n2\n");
}

TEST(Process, UnmappedHandlesReadAsNullDevice) {
  // Standard input is /dev/null: read ends at once instead of waiting.
  EXPECT_EQ(run_for_output(shell("cat; echo done")), "done\n");
}

TEST(Process, ExtraEnvironmentEntriesReachTheChild) {
  setenv("ORVEL_PROCESS_TEST_KEPT", "inherited", 1);
  setenv("ORVEL_PROCESS_TEST_SET", "inherited", 1);
  // ${VAR-unset} prints "unset" only for a variable that does not exist, which tells an empty
  // value from a missing one. The count from grep shows that an override replaces the inherited
  // entry and does not add a second.
  const std::string script =
      "echo \"kept=$ORVEL_PROCESS_TEST_KEPT set=$ORVEL_PROCESS_TEST_SET new=$ORVEL_PROCESS_TEST_NEW "
      "empty=[${ORVEL_PROCESS_TEST_EMPTY-unset}]\"; env | grep -c '^ORVEL_PROCESS_TEST_SET='";
  // Entries are split at the first equals sign, so NEW=a=b c gives "a=b c". The last of two equal
  // names wins, an empty value is kept, and entries with no equals sign or no name do not disturb
  // the rest.
  const struct {
    std::vector<std::string> env;
    const char* want;
  } cases[] = {
      {{}, "kept=inherited set=inherited new= empty=[unset]\n1\n"},
      {{"ORVEL_PROCESS_TEST_SET=mine", "ORVEL_PROCESS_TEST_NEW=a=b c"},
       "kept=inherited set=mine new=a=b c empty=[unset]\n1\n"},
      {{"ORVEL_PROCESS_TEST_SET=first", "ORVEL_PROCESS_TEST_SET=second"},
       "kept=inherited set=second new= empty=[unset]\n1\n"},
      {{"ORVEL_PROCESS_TEST_EMPTY=", "no-equals-sign", "=nameless"},
       "kept=inherited set=inherited new= empty=[]\n1\n"},
  };
  for (const auto& c : cases) {
    SpawnOptions o = shell(script);
    o.env = c.env;
    EXPECT_EQ(run_for_output(o), c.want) << testing::PrintToString(c.env);
  }
  // The parent's own environment is untouched.
  EXPECT_STREQ(getenv("ORVEL_PROCESS_TEST_SET"), "inherited");
  // The additions are made for the child alone; setting them in this process would leak them into
  // later spawns and other threads.
  EXPECT_EQ(getenv("ORVEL_PROCESS_TEST_NEW"), nullptr);
  unsetenv("ORVEL_PROCESS_TEST_KEPT");
  unsetenv("ORVEL_PROCESS_TEST_SET");
}

TEST(Process, ExitCodesAndSignalsAreReported) {
  // A child ended by a signal reports 128 plus its number, as shells do: 137 for signal 9 and 143
  // for signal 15. The value alone cannot tell that from a plain exit with 137.
  struct Case {
    const char* script;
    int exit_code;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -9 $$", 128 + 9}, {"kill -15 $$", 128 + 15}};
  for (const Case& c : cases) {
    int code = -1;
    run_for_output(shell(c.script), &code);
    EXPECT_EQ(code, c.exit_code) << c.script;
  }
}

TEST(Process, StartFailuresGiveWindowsCodes) {
  const std::string not_executable = ::testing::TempDir() + "process_test_plain_file";
  ASSERT_TRUE(
      platform::write_file_replace(not_executable, "x", platform::ReplaceMode::kReplaceOnly));
  // Three ways for a start to fail: the program is missing (2), a parent in its path is a file and
  // not a folder (3), or it exists without execute permission (5).
  struct Case {
    std::string program;
    uint32_t win_error;
  } cases[] = {
      {"/bin/no-such-program", 2}, {not_executable + "/below-a-file", 3}, {not_executable, 5}};
  for (const Case& c : cases) {
    SpawnOptions o;
    o.program = c.program;
    Process p;
    uint32_t err = 0;
    EXPECT_EQ(platform::process_spawn(o, &p, &err), platform::kProcessFailed) << c.program;
    EXPECT_EQ(err, c.win_error) << c.program;
    // A failed start leaves the record empty, so there is nothing to wait for or to close.
    EXPECT_EQ(p.pid, -1);
  }
}

TEST(Process, WaitTimesOutThenTerminateEndsTheChild) {
  Process p;
  // exec replaces the shell with sleep, so the kill hits the sleeping process itself and leaves no
  // grandchild running.
  ASSERT_EQ(platform::process_spawn(shell("exec sleep 30"), &p), platform::kProcessOk);
  // A time-out leaves the child alone and the record usable, as the later calls on the same record
  // show.
  EXPECT_EQ(platform::process_wait(p, 20), platform::kProcessTimeout);
  EXPECT_TRUE(platform::process_running(p));
  EXPECT_FALSE(platform::wait_for_process_end(p.pid, 20));
  EXPECT_EQ(platform::process_terminate(p), platform::kProcessOk);
  EXPECT_EQ(platform::process_wait(p, 10000), platform::kProcessOk);
  EXPECT_EQ(p.exit_code, 128 + 9);
  // Terminating a child that has already been waited for counts as success, so callers need no
  // check for a race with its own exit.
  EXPECT_EQ(platform::process_terminate(p), platform::kProcessOk);  // already ended
  // Copied because the checks below need the number after the record has been closed.
  const int pid = p.pid;
  platform::process_close(p);
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_TRUE(platform::wait_for_process_end(pid, 0));
}

// A record that never went through a spawn is accepted by every call here: wait and terminate
// answer kProcessNoChild, and close does nothing harmful to the test.
TEST(Process, EmptyRecordIsNoChild) {
  Process p;
  EXPECT_EQ(platform::process_wait(p, 0), platform::kProcessNoChild);
  EXPECT_EQ(platform::process_terminate(p), platform::kProcessNoChild);
  EXPECT_FALSE(platform::process_running(p));
  platform::process_close(p);
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the forking thread; the spawner thread keeps it alive.
  Process p;
  // Joined at once, so the thread that asked for the child has ended before the checks begin.
  std::thread([&] {
    EXPECT_EQ(platform::process_spawn(shell("exec sleep 30"), &p), platform::kProcessOk);
  }).join();
  ASSERT_GT(p.pid, 0);
  // Here the time-out is the success: the child is still running 200 ms after its starter ended.
  EXPECT_EQ(platform::process_wait(p, 200), platform::kProcessTimeout);
  platform::process_terminate(p);
  EXPECT_EQ(platform::process_wait(p, 10000), platform::kProcessOk);
  platform::process_close(p);
}

// Does nothing with the event; the test below needs only the side effect of installing a handler.
bool ignore_event(uint32_t) { return true; }

TEST(Process, ChildStartsUnblockedInAGroupOfItsOwn) {
  // The install blocks the console signals here, and the spawner thread inherits the mask
  // when this is the first spawn of the process.
  ASSERT_EQ(platform::console_handler_install(ignore_event), 0);
  // grep reads its own status, and its signal mask comes down from the shell. Field 5 of stat is
  // the process group, which cut also inherits, so it equals the shell's id only if the shell
  // leads its own group.
  const std::string text = run_for_output(shell(
      "grep SigBlk /proc/self/status; test $(cut -d' ' -f5 /proc/self/stat) = $$ && echo own"));
  EXPECT_EQ(text, "SigBlk:\t0000000000000000\nown\n");
}

// A child asked to run anywhere does so even while this process is placed on one
// processor, and starts at the nice value asked for.
TEST(Process, AllProcessorsAndNiceValueAreSetBeforeTheProgramRuns) {
  std::vector<int> before;
  ASSERT_TRUE(platform::cpu_thread_affinity(&before));
  // The id is 0x100 plus the processor number: processor 3 becomes 0x103.
  const uint32_t one = 0x100u + static_cast<uint32_t>(before.front());
  ASSERT_EQ(platform::cpu_set_process_default(0, &one, 1), 0u);
  // Field 19 of stat is the nice value. Both tools report on themselves, having inherited affinity
  // and nice value from the shell.
  SpawnOptions o = shell("grep Cpus_allowed_list /proc/self/status; cut -d' ' -f19 /proc/self/stat");
  const std::string placed = run_for_output(o);
  o.all_processors = true;
  o.nice = 10;
  const std::string anywhere = run_for_output(o);
  // Lifts the placement before the comparison run below; otherwise that child would be tied to one
  // processor as well.
  ASSERT_EQ(platform::cpu_set_process_default(0, nullptr, 0), 0u);
  EXPECT_EQ(placed, "Cpus_allowed_list:\t" + std::to_string(before.front()) + "\n0\n");
  // The full list differs between machines, so it is taken from an unrestricted child. The text
  // already ends in a newline, and the nice value follows on its own line.
  const std::string all = run_for_output(shell("grep Cpus_allowed_list /proc/self/status"));
  EXPECT_EQ(anywhere, all + "10\n");
}

TEST(Process, CurrentProcessExists) {
  EXPECT_TRUE(platform::process_exists(platform::current_process_id()));
  EXPECT_FALSE(platform::process_exists(0));
}

// ---- console control events ----

std::mutex events_mutex;  // guards the list below
std::condition_variable events_cv;
// Shared by the event tests. Each one empties it after its check, so that an old event cannot
// satisfy the next wait.
std::vector<uint32_t> events_seen;

bool record_event(uint32_t event) {
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    events_seen.push_back(event);
  }
  // Notified after the lock is gone, so the woken test does not run straight into a held mutex.
  events_cv.notify_all();
  return true;
}

TEST(ConsoleEvents, SignalsReachTheHandlerAsEventCodes) {
  // Takes over from any handler an earlier test installed in this process; events must now reach
  // record_event.
  ASSERT_EQ(platform::console_handler_install(record_event), 0);
  const uint32_t events[] = {platform::kConsoleCtrlC, platform::kConsoleBreak,
                             platform::kConsoleClose, platform::kConsoleShutdown};
  // One event at a time, each seen and cleared before the next is raised, so the order in which
  // pending signals are delivered does not matter.
  for (uint32_t e : events) {
    ASSERT_EQ(platform::console_raise(e), 0);
    std::unique_lock<std::mutex> lock(events_mutex);
    // The predicate covers an event recorded before the wait began, whose notification nobody
    // would have heard. Ten seconds bound the wait if none comes.
    ASSERT_TRUE(
        events_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !events_seen.empty(); }));
    EXPECT_EQ(events_seen.front(), e);
    events_seen.clear();
  }
  // Logoff has no signal to stand for it, so raising it fails.
  EXPECT_EQ(platform::console_raise(platform::kConsoleLogoff), -1);
}

TEST(ConsoleEvents, SignalNumbersMapToEvents) {
  // The event numbers are not consecutive: SIGTERM gives 6. A signal with no console meaning, such
  // as SIGUSR1, gives -1.
  struct Case {
    int sig;
    int event;
  } cases[] = {{SIGINT, 0}, {SIGQUIT, 1}, {SIGHUP, 2}, {SIGTERM, 6}, {SIGUSR1, -1}};
  for (const Case& c : cases) EXPECT_EQ(platform::console_event_of_signal(c.sig), c.event);
}

TEST(ConsoleEvents, ThreadStartedBeforeTheInstallDoesNotEndTheProcess) {
  // A thread started before the install keeps the signals unblocked; a signal the
  // kernel hands to it must still reach the handler instead of ending the process.
  std::mutex park_mutex;
  std::condition_variable park_cv;
  // Guarded by park_mutex. It holds the older thread back until the handler is in place, and as a
  // flag it also works if the notification comes before the wait.
  bool installed = false;
  std::thread older([&] {
    std::unique_lock<std::mutex> lock(park_mutex);
    park_cv.wait(lock, [&] { return installed; });
    // Raised from the older thread itself, which was created before the install call in this test.
    EXPECT_EQ(platform::console_raise(platform::kConsoleClose), 0);
  });
  ASSERT_EQ(platform::console_handler_install(record_event), 0);
  {
    std::lock_guard<std::mutex> lock(park_mutex);
    installed = true;
  }
  park_cv.notify_all();
  // After the join the signal has been raised, but the handler may run later on another thread,
  // hence the wait below.
  older.join();
  std::unique_lock<std::mutex> lock(events_mutex);
  ASSERT_TRUE(
      events_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !events_seen.empty(); }));
  EXPECT_EQ(events_seen.front(), platform::kConsoleClose);
  events_seen.clear();
}

}  // namespace
