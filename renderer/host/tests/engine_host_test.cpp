// The engine host against the fake engine (renderer/host/tests/tools/fake_engine.cpp), started
// through the host's own spawn path: start and ready wait, the start report, restarts with
// back-off on a hand-driven clock, the replay, events, shutdown and the death of the host.
#include "renderer/host/engine_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "common/config/config.h"
#include "renderer/host/engine_client.h"

namespace {

const std::string kFakeEngine = std::string(ORVEL_BINARY_DIR) + "/renderer/fake_engine";

std::atomic<uint64_t> fake_now{1000000};
uint64_t fake_clock() { return fake_now.load(); }

std::mutex seen_mutex;  // guards the two lists below
std::vector<uint32_t> delays_seen;
std::vector<uint32_t> events_seen;
void record_delay(uint32_t ms) {
  std::lock_guard<std::mutex> lock(seen_mutex);
  delays_seen.push_back(ms);
}
void record_event(uint32_t bits, void*) {
  std::lock_guard<std::mutex> lock(seen_mutex);
  events_seen.push_back(bits);
}
std::vector<uint32_t> delays() {
  std::lock_guard<std::mutex> lock(seen_mutex);
  return delays_seen;
}
std::vector<uint32_t> events() {
  std::lock_guard<std::mutex> lock(seen_mutex);
  return events_seen;
}

// Polls a condition for at most 20 s; the waits of the host under test are shortened,
// this only bounds a test that would otherwise hang.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    platform::sleep_ms(5);
  }
  return pred();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

class EngineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // Fresh: a folder left by an earlier process of the same id would add its launches.
    dir_ = testsupport::fresh_temp_path("engine_host_" +
                                        std::to_string(platform::current_process_id()) + "_" +
                                        std::to_string(counter++));
    ASSERT_TRUE(platform::create_folders(dir_));
    ASSERT_TRUE(platform::reopen_stream_append(stderr, path("log")));
    set_logging(true);
    engine_host_reset();
    {
      std::lock_guard<std::mutex> lock(seen_mutex);
      delays_seen.clear();
      events_seen.clear();
    }
    // Every wait of the host at 1/20: 1.5 s ready, 250 ms answer, 100 ms to 1.5 s back-off,
    // 3 s shutdown bound.
    setenv("ORVEL_TEST_WAIT_SCALE", "0.05", 1);
    options_.program = kFakeEngine;
    options_.clockMs = fake_clock;
    options_.onRestartDelay = record_delay;
  }
  void TearDown() override {
    engine_host_stop();
    engine_host_set_options(EngineHostOptions{});
    unsetenv("ORVEL_TEST_WAIT_SCALE");
    platform::reopen_stream_append(stderr, "NUL");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Starts the host on the fake engine with this script and extra fake options.
  bool start(const std::string& script, std::vector<std::string> extra = {},
             Config config = Config{}) {
    options_.args = {"--engine", "--count-file=" + path("count"), "--log-file=" + path("requests"),
                     "--script=" + script};
    for (std::string& e : extra) options_.args.push_back(std::move(e));
    engine_host_set_options(options_);
    config.iniPath = path("Halvex.ini");
    return engine_host_init(config, record_event, nullptr);
  }

  int launches() const {
    return std::atoi(platform::read_file(path("count")).value_or("0").c_str());
  }
  // The requests the fake saw in one launch, as "op detail".
  std::vector<std::string> requests(int launch) const {
    std::vector<std::string> out;
    const std::string prefix = "L" + std::to_string(launch) + " ";
    for (const std::string& l : lines_of(platform::read_file(path("requests")).value_or(""))) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }
  std::string log() const { return platform::read_file(path("log")).value_or(""); }
  bool logged(const std::string& level, const std::string& text) const {
    return log().find("[" + level + "] [engine] " + text) != std::string::npos;
  }
  static bool running() { return engine_start_report().running; }
  // Up and answering: the host sends requests only while it is.
  static bool answering() { return engine_simple_request(5, -99) != -99; }
  // The host raises 0x1 at every unexpected end and again once the new engine is up and
  // has been given the remembered state.
  static bool events_reached(size_t n) { return events().size() >= n; }

  std::string dir_;
  EngineHostOptions options_;
};

TEST_F(EngineHost, StartWaitsForReadyAndReplaysVolumeAndMute) {
  Config config;
  config.volume = 40;
  config.mute = true;
  config.outputDevice = "My DAC";
  ASSERT_TRUE(start("ok", {"--memory=8192,2500,402,2048,100,201,1"}, config));
  const EngineStartReport report = engine_start_report();
  EXPECT_TRUE(report.running);
  EXPECT_TRUE(report.complete);
  const uint32_t expected[6] = {8192, 2500, 402, 2048, 100, 201};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(report.memoryMb[i], expected[i]) << i;
  EXPECT_TRUE(report.reduced);
  EXPECT_FALSE(report.belowMinimum);
  EXPECT_EQ(report.message, "");
  EXPECT_EQ(current_output_device(), "My DAC");
  EXPECT_EQ(requests(0), (std::vector<std::string>{"8 40", "9 1"}));
  EXPECT_TRUE(logged(
      "INFO", "audio engine process started (pid " + std::to_string(engine_process_id()) + ")"));
}

TEST_F(EngineHost, StartFailedFrameKeepsTheMessageAndIsNotRestarted) {
  struct Case {
    std::string message;
    std::string reported;
  } cases[] = {
      {"The audio buffers (2048 MB) could not be allocated: not enough free RAM.",
       "The audio buffers (2048 MB) could not be allocated: not enough free RAM."},
      {"", "The audio engine could not start - see the log."},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_FALSE(start("fail", {"--fail-message=" + c.message, "--memory=1,2,3,4,5,6,3"}));
    const int pid = engine_process_id();
    EngineStartReport report = engine_start_report();
    EXPECT_FALSE(report.running);
    EXPECT_EQ(report.message, c.reported);
    EXPECT_TRUE(report.reduced && report.belowMinimum);
    EXPECT_TRUE(logged("ERROR", "the audio engine could not start -- " + c.reported));
    // The process ends by itself (exit code 1); its pipe end must not restart it.
    EXPECT_TRUE(platform::wait_for_process_end(pid, 10000));
    platform::sleep_ms(100);
    EXPECT_TRUE(delays().empty());
    EXPECT_EQ(launches(), 1);
    EXPECT_EQ(engine_start_report().message, c.reported);
    engine_host_stop();
  }
}

TEST_F(EngineHost, BackoffGrowsForQuickEndsAndStartsOverAfterALongRun) {
  // Five engines that die during their start, then healthy ones that die on request 14.
  EXPECT_FALSE(start("die,die,die,die,die,ok", {"--die-on=14"}));
  EXPECT_TRUE(logged("ERROR", "the audio engine process did not report ready"));
  ASSERT_TRUE(eventually([] { return events_reached(6); }));  // five ends, then up
  EXPECT_EQ(delays(), (std::vector<uint32_t>{2000, 5000, 15000, 30000, 30000}));
  EXPECT_EQ(launches(), 6);

  fake_now += 61000;  // this engine has now run for more than 60 s
  engine_skip_to_next();
  ASSERT_TRUE(eventually([] { return events_reached(8); }));
  EXPECT_EQ(delays().back(), 500u);
  EXPECT_TRUE(logged("ERROR", "the audio engine process ended unexpectedly -- starting it again"));

  engine_skip_to_next();  // a quick end again: one step from the start of the table
  ASSERT_TRUE(eventually([] { return events_reached(10); }));
  EXPECT_EQ(delays().back(), 2000u);
  EXPECT_TRUE(answering());
}

TEST_F(EngineHost, UnexpectedEndRaisesStateChangeBeforeAndAfterTheRestart) {
  ASSERT_TRUE(start("ok", {"--die-on=14"}));
  engine_skip_to_next();
  ASSERT_TRUE(eventually([] { return events_reached(2); }));
  EXPECT_EQ(events(), (std::vector<uint32_t>{1, 1}));
  EXPECT_TRUE(answering());
}

TEST_F(EngineHost, OversizedFrameCountsAsTheEndOfTheEngine) {
  ASSERT_TRUE(start("ok", {"--oversize-on=14"}));
  EXPECT_EQ(engine_skip_to_next(), 0);
  ASSERT_TRUE(eventually([] { return events_reached(2); }));
  EXPECT_EQ(launches(), 2);
  EXPECT_TRUE(answering());
}

TEST_F(EngineHost, SettingsRestartRereadsTheDeviceAndResetsTheBackoff) {
  ASSERT_TRUE(start("ok", {"--die-on=14"}));
  engine_skip_to_next();
  ASSERT_TRUE(eventually([] { return events_reached(2); }));
  ASSERT_TRUE(platform::write_file_replace(path("Halvex.ini"), "outputDevice=Other DAC\n",
                                           platform::ReplaceMode::kReplaceOnly));
  EXPECT_TRUE(engine_restart_with_settings());
  EXPECT_EQ(current_output_device(), "Other DAC");
  EXPECT_EQ(requests(1).back(), "12 ");  // the old engine was shut down in order
  EXPECT_EQ(events().size(), 3u);        // and one for the settings restart
  engine_skip_to_next();
  ASSERT_TRUE(eventually([] { return events_reached(5); }));
  EXPECT_EQ(delays(), (std::vector<uint32_t>{2000, 2000}));
  EXPECT_TRUE(logged("INFO", "restarting the audio engine with the new audio settings"));
}

TEST_F(EngineHost, EmptyDeviceInTheIniFileMeansDefault) {
  ASSERT_TRUE(start("ok"));
  ASSERT_TRUE(platform::write_file_replace(path("Halvex.ini"), "outputDevice=\n",
                                           platform::ReplaceMode::kReplaceOnly));
  EXPECT_TRUE(engine_restart_with_settings());
  EXPECT_EQ(current_output_device(), "default");
}

TEST_F(EngineHost, LateReadyIsNotUsedAndTheEngineIsReplaced) {
  EXPECT_FALSE(start("late:20000,ok"));
  EXPECT_TRUE(logged("ERROR", "the audio engine process did not report ready"));
  EXPECT_EQ(engine_play(), -1);  // not running: refused at once
  // The engine that missed the wait is ended and replaced through the normal restart.
  ASSERT_TRUE(eventually([] { return events_reached(2); }));
  EXPECT_EQ(delays(), (std::vector<uint32_t>{2000}));
  EXPECT_EQ(launches(), 2);
  EXPECT_TRUE(requests(0).empty());
  EXPECT_EQ(engine_play(), 0);
}

TEST_F(EngineHost, RestartReplaysVolumeMuteCurrentAndNextInOrder) {
  ASSERT_TRUE(start("ok", {"--die-on=14"}));
  engine_set_volume(30);
  engine_set_mute(1);
  engine_play_now("http://10.0.0.5/a.flac", "audio/flac", 1000);
  engine_set_next("http://10.0.0.5/b.flac", "audio/x-flac", 2000);
  engine_skip_to_next();
  ASSERT_TRUE(eventually([] { return events_reached(2); }));
  EXPECT_EQ(requests(1),
            (std::vector<std::string>{"8 30", "9 1", "1 http://10.0.0.5/a.flac|audio/flac|1000",
                                      "2 http://10.0.0.5/b.flac|audio/x-flac|2000"}));
}

TEST_F(EngineHost, MovedToNextEventShiftsTheSlotsAndTheReplayFollows) {
  ASSERT_TRUE(start("ok", {"--die-on=14", "--event-on=3:2"}));
  engine_play_now("http://h/a.flac", "", 0);
  engine_set_next("http://h/b.flac", "audio/flac", 7);
  EXPECT_EQ(engine_play(), 0);  // the fake reports "moved to the next track" with it
  ASSERT_EQ(events(), (std::vector<uint32_t>{2}));  // written before the answer
  EngineTrack current, next;
  engine_track_slots(&current, &next);
  EXPECT_EQ(current.uri, "http://h/b.flac");
  EXPECT_EQ(current.durationMs, 7u);
  EXPECT_TRUE(next.uri.empty());

  engine_skip_to_next();
  ASSERT_TRUE(eventually([] { return events_reached(3); }));
  EXPECT_EQ(requests(1),
            (std::vector<std::string>{"8 100", "9 0", "1 http://h/b.flac|audio/flac|7"}));
}

TEST_F(EngineHost, ShutdownRunsTheFinalStepAfterTheDacIsClosed) {
  // The full answer wait: a shortened one can run out on a loaded machine before the
  // engine has answered request 12, and the final step then comes too early.
  setenv("ORVEL_TEST_WAIT_SCALE", "1", 1);
  ASSERT_TRUE(start("ok"));
  const int pid = engine_process_id();
  std::vector<std::string> at_final_step;
  engine_host_stop([&] { at_final_step = requests(0); });
  ASSERT_FALSE(at_final_step.empty());
  EXPECT_EQ(at_final_step.back(), "12 ");
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_EQ(engine_process_id(), -1);
  EXPECT_TRUE(logged("INFO", "the audio engine has shut down ("));
  EXPECT_TRUE(eventually([] { return !running(); }));  // the reader saw the pipe end
  platform::sleep_ms(50);
  EXPECT_TRUE(delays().empty());  // an ordered end is not restarted
}

TEST_F(EngineHost, ShutdownWithoutAnEngineStillRunsTheFinalStep) {
  int calls = 0;
  engine_host_stop([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineHost, ShutdownIsBoundedForAnEngineThatDoesNotExit) {
  ASSERT_TRUE(start("slowexit"));
  const int pid = engine_process_id();
  engine_host_stop();
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_TRUE(
      logged("WARN", "the audio engine is still shutting down after 0 s -- waiting for it"));
  EXPECT_TRUE(logged("WARN", "the audio engine did not shut down within 3 s -- ending it"));
  EXPECT_TRUE(logged("INFO", "the audio engine has shut down ("));
}

TEST_F(EngineHost, ShutdownEndsAnEngineThatNeverBecameReady) {
  // Reported a failed start and then hangs: no request can reach it.
  EXPECT_FALSE(start("failhang"));
  const int pid = engine_process_id();
  EXPECT_TRUE(platform::process_exists(pid));
  engine_host_stop();
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_EQ(engine_process_id(), -1);
}

TEST_F(EngineHost, StopEndsTheBackoffAtOnce) {
  // Four quick ends lead to the 30 s step (1.5 s here), which the stop must cut short.
  EXPECT_FALSE(start("die"));
  ASSERT_TRUE(eventually([] { return delays().size() == 4; }));
  EXPECT_EQ(delays().back(), 30000u);
  engine_host_stop();
  EXPECT_EQ(launches(), 4);  // the restart thread gave up instead of starting an engine
  EXPECT_EQ(engine_process_id(), -1);
}

TEST_F(EngineHost, EngineLogLinesAreCopiedUnchanged) {
  ASSERT_TRUE(start("ok"));
  engine_host_stop();
  ASSERT_TRUE(eventually([&] { return log().find("[fake] launch 0 bye") != std::string::npos; }));
  const std::vector<std::string> lines = lines_of(log() + "\n");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[fake] launch 0 ok"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[fake] launch 0 bye"), lines.end());
}

TEST_F(EngineHost, KillingTheHostTakesTheEngineWithIt) {
  platform::PipeHandle out_r, out_w;
  ASSERT_EQ(platform::pipe_create(&out_r, &out_w), platform::kPipeOk);
  platform::SpawnOptions o;
  o.program = kFakeEngine;
  o.args = {"--host", "--script=deaf"};  // an engine that would never end by itself
  o.stdout_fd = out_w;
  platform::Process host;
  ASSERT_EQ(platform::process_spawn(o, &host), platform::kProcessOk);
  platform::pipe_close(out_w);
  std::string line;
  char c;
  while (platform::pipe_read_exact(out_r, &c, 1, 20000) == platform::kPipeOk && c != '\n') {
    line.push_back(c);
  }
  platform::pipe_close(out_r);
  const int engine_pid = std::atoi(line.c_str());
  ASSERT_GT(engine_pid, 0) << line;
  EXPECT_TRUE(platform::process_exists(engine_pid));
  ASSERT_EQ(platform::process_terminate(host), platform::kProcessOk);  // kill -9
  EXPECT_EQ(platform::process_wait(host, 10000), platform::kProcessOk);
  platform::process_close(host);
  EXPECT_TRUE(platform::wait_for_process_end(engine_pid, 10000));
}

}  // namespace
