// The whole renderer program in a test-LAN namespace: start-up log, the engine child,
// Ctrl+C ending both processes, and a restart with a subscription open. Needs root for the
// namespace; skips otherwise.
#include <gtest/gtest.h>

#include "platform/signals.h"
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

const std::string kHalvex = std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex";
const std::string kTestLan = std::string(ORVEL_SOURCE_DIR) + "/scripts/testlan.sh";

// Every run gets a namespace of its own, also when the test program already runs in one.
bool can_make_namespace() {
  unsetenv("ORVEL_IN_TESTLAN");
  platform::SpawnOptions probe;
  probe.program = "/bin/bash";
  probe.args = {kTestLan, "/bin/true"};
  platform::Process p;
  if (platform::process_spawn(probe, &p) != platform::kProcessOk) return false;
  const bool ok = platform::process_wait(p, 10000) == platform::kProcessOk && p.exit_code == 0;
  platform::process_close(p);
  return ok;
}

// Polls the file until it holds the text or the time is up.
bool wait_for_text(const std::string& path, const std::string& text, uint32_t ms) {
  const uint64_t end = platform::monotonic_ms() + ms;
  while (platform::monotonic_ms() < end) {
    if (platform::read_file(path).value_or("").find(text) != std::string::npos) return true;
    platform::sleep_ms(50);
  }
  return false;
}

int engine_pid_from_log(const std::string& log) {
  const std::string key = "audio engine process started (pid ";
  const size_t at = log.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(log.c_str() + at + key.size());
}

class HalvexRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_namespace()) {
      GTEST_SKIP() << "no network namespace (needs root): skipped";
    }
    char tmpl[] = "/tmp/halvex-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    ASSERT_TRUE(platform::create_folders(data_ + "/Halvex"));
    log_ = data_ + "/Halvex/Halvex.log";
    const std::string ini = "logFile=" + log_ +
                            "\nstreamBufMb=4\noutputBufMb=4\nhttpPort=18300\neventPort=18301\n"
                            "pinCores=0\n";
    ASSERT_TRUE(platform::write_file_replace(data_ + "/Halvex/Halvex.ini", ini,
                                             platform::ReplaceMode::kReplaceOnly));
    setenv("ProgramData", data_.c_str(), 1);
    setenv("ORVEL_NO_REALTIME", "1", 1);
  }
  std::string data_, log_;
};

TEST_F(HalvexRun, StartsEngineAndEndsOnCtrlC) {
  platform::SpawnOptions run;
  run.program = "/bin/bash";
  run.args = {kTestLan, kHalvex, "--bogus"};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);

  EXPECT_TRUE(wait_for_text(log_, "all subsystem threads started", 30000));
  const std::string log = platform::read_file(log_).value_or("");
  EXPECT_NE(log.find("[WARN] [main] Ignoring command-line argument --bogus -- all settings are "
                     "made on the setup page."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] [cpu] "), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] [network] network ready: 10.77.0.2"), std::string::npos) << log;
  EXPECT_NE(log.find("Orvel Dravik Network Renderer 0.6.7 starting: friendly-name=\""),
            std::string::npos);
  const int engine_pid = engine_pid_from_log(log);
  EXPECT_GT(engine_pid, 0) << log;

  // Halvex runs under the pid we started: unshare and bash exec it in place.
  ASSERT_EQ(platform::console_send(p.pid, platform::kConsoleCtrlC), 0);
  ASSERT_EQ(platform::process_wait(p, 15000), platform::kProcessOk);
  EXPECT_EQ(p.exit_code, 0);
  if (engine_pid > 0) {
    EXPECT_TRUE(platform::wait_for_process_end(engine_pid, 5000));
  }
  platform::process_close(p);
}

// Two runs in one namespace: the first run's answered SUBSCRIBE leaves its connection
// closing on the event port, and the second run must still listen there and answer.
TEST_F(HalvexRun, RestartWithASubscriptionOpenStillAnswersSubscribe) {
  const std::string answers = data_ + "/answers";
  const std::string script = R"sh(
    halvex=$1 log=$2 answers=$3
    listening() {  # waits until the log says the event listener started $1 times
      for _ in $(seq 300); do
        [ "$(grep -c 'GENA event listener started on port 18301' "$log")" -ge "$1" ] && return 0
        sleep 0.1
      done
      return 1
    }
    subscribe() {
      curl -s -o /dev/null -w '%{http_code} ' --max-time 10 -X SUBSCRIBE         -H 'CALLBACK: <http://10.77.0.2:9/event/avt>' -H 'NT: upnp:event'         http://10.77.0.2:18301/renderer/AVTransport/event >> "$answers"
    }
    for run in 1 2; do
      "$halvex" & pid=$!
      listening "$run" && subscribe
      kill -INT "$pid"
      wait "$pid" || true
    done
  )sh";
  platform::SpawnOptions run;
  run.program = "/bin/bash";
  run.args = {kTestLan, "/bin/bash", "-c", script, "restart", kHalvex, log_, answers};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  ASSERT_EQ(platform::process_wait(p, 90000), platform::kProcessOk);
  platform::process_close(p);
  const std::string log = platform::read_file(log_).value_or("");
  EXPECT_EQ(platform::read_file(answers).value_or("<none>"), "200 200 ") << log;
  EXPECT_EQ(log.find("could not bind event listener"), std::string::npos) << log;
}

TEST_F(HalvexRun, KillingTheRendererTakesTheEngineWithIt) {
  platform::SpawnOptions run;
  run.program = "/bin/bash";
  run.args = {kTestLan, kHalvex};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  ASSERT_TRUE(wait_for_text(log_, "audio engine process started (pid ", 30000));
  const int engine_pid = engine_pid_from_log(platform::read_file(log_).value_or(""));
  ASSERT_GT(engine_pid, 0);
  ASSERT_EQ(platform::process_terminate(p), platform::kProcessOk);
  ASSERT_EQ(platform::process_wait(p, 5000), platform::kProcessOk);
  EXPECT_TRUE(platform::wait_for_process_end(engine_pid, 5000));
  platform::process_close(p);
}

}  // namespace
