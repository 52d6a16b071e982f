// The whole renderer program in a test-LAN namespace: start-up log, the engine child,
// Ctrl+C ending both processes, and a restart with a subscription open. Needs root for the
// namespace; skips otherwise.
#include <gtest/gtest.h>

#include "platform/signals.h"
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/tests/testlan.h"
#include "renderer/host/tests/halvex_run_support.h"

namespace {

using halvexrun::kHalvex;
using halvexrun::kTestLan;

// Takes the real program through start, Ctrl+C, kill, restart, a second instance, engine mode and
// service mode, and judges it by log lines, exit codes and saved files. Tests on the shared
// fixture spawn it through the test-LAN script; several wait for a log line that proves the wanted
// state before they act. The engine is not a child of the test, so its pid has to be read from the
// log while the renderer runs. The helper reads the digits after the first start line, so "(pid
// 412" gives 412, and returns -1 without such a line; callers check for a positive pid before they
// wait on it.
int engine_pid_from_log(const std::string& log) {
  const std::string key = "audio engine process started (pid ";
  const size_t at = log.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(log.c_str() + at + key.size());
}

class HalvexRun : public halvexrun::HalvexRunTest {};

TEST_F(HalvexRun, StartsEngineAndEndsOnCtrlC) {
  platform::SpawnOptions run;
  run.program = "/bin/bash";
  // An unknown argument must be warned about and must not keep the renderer from starting.
  run.args = {kTestLan, kHalvex, "--bogus"};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);

  // EXPECT and not ASSERT: after a timeout the test still goes on to signal the process and wait
  // for it.
  EXPECT_TRUE(testlan::wait_for_text(log_, "all subsystem threads started", 30000));
  const std::string log = platform::read_file(log_).value_or("");
  EXPECT_NE(log.find("[WARN] [main] Ignoring command-line argument --bogus -- all settings are "
                     "made on the setup page."),
            std::string::npos)
      << log;
  // Just the tag is required here; the rest of the line is left open.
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
  // The helper's -1 is no process, so the wait is left out when the log gave no pid.
  if (engine_pid > 0) {
    EXPECT_TRUE(platform::wait_for_process_end(engine_pid, 5000));
  }
  platform::process_close(p);
}

// Two runs in one namespace: the first run's answered SUBSCRIBE leaves its connection
// closing on the event port, and the second run must still listen there and answer.
TEST_F(HalvexRun, RestartWithASubscriptionOpenStillAnswersSubscribe) {
  const std::string answers = data_ + "/answers";
  // Both runs append to one log, so the second has to wait for the listener line to appear twice;
  // a count of 1 would be met by the first run's line. "wait" lets the first process end before
  // the next starts, which leaves just its closing connection in the way. If the listener never
  // comes up, the subscribe is skipped and its status code is missing from the answers.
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
  // Each curl appends its status and a space, so two good runs give exactly "200 200 ". A request
  // without a response would add 000, and its place tells which run failed.
  EXPECT_EQ(platform::read_file(answers).value_or("<none>"), "200 200 ") << log;
  EXPECT_EQ(log.find("could not bind event listener"), std::string::npos) << log;
}

// Nobody asks the engine to stop here: the renderer is terminated from outside, and the engine
// must be gone within 5 s. Its pid is read first, while the log is sure to belong to a living
// renderer.
TEST_F(HalvexRun, KillingTheRendererTakesTheEngineWithIt) {
  platform::SpawnOptions run;
  run.program = "/bin/bash";
  run.args = {kTestLan, kHalvex};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  ASSERT_TRUE(testlan::wait_for_text(log_, "audio engine process started (pid ", 30000));
  const int engine_pid = engine_pid_from_log(platform::read_file(log_).value_or(""));
  ASSERT_GT(engine_pid, 0);
  ASSERT_EQ(platform::process_terminate(p), platform::kProcessOk);
  ASSERT_EQ(platform::process_wait(p, 5000), platform::kProcessOk);
  EXPECT_TRUE(platform::wait_for_process_end(engine_pid, 5000));
  platform::process_close(p);
}

TEST_F(HalvexRun, ASecondRendererOnTheSameDataFolderSaysSoAndEnds) {
  // Both renderers in one test LAN, so that the second one finds the first one's port.
  const std::string console = data_ + "/second-console.txt";
  const std::string code = data_ + "/second-exit-code.txt";
  // No placeholder name is passed this time, so $0 is the renderer itself, $1 the log, $2 the
  // console file and $3 the exit code file. The loop gives the first renderer up to 30 s (150
  // times 0.2 s). The second runs in the foreground, so its exit code is stored before the first
  // is stopped.
  const std::string script =
      "\"$0\" & first=$!\n"
      "for i in $(seq 150); do grep -q 'all subsystem threads started' \"$1\" && break; "
      "sleep 0.2; done\n"
      "\"$0\" >\"$2\" 2>&1; echo $? >\"$3\"\n"
      "kill -TERM $first; wait $first\n";
  platform::SpawnOptions run;
  run.program = "/bin/bash";
  run.args = {kTestLan, "/bin/bash", "-c", script, kHalvex, log_, console, code};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  ASSERT_EQ(platform::process_wait(p, 60000), platform::kProcessOk);
  platform::process_close(p);

  EXPECT_EQ(platform::read_file(code).value_or(""), "1\n");
  EXPECT_NE(platform::read_file(console).value_or("").find(
                "Orvel Dravik Network Renderer 0.6.7: HTTP port 18300 is already in use -- is "
                "this renderer running already? Stop the other program or change httpPort in " +
                data_ + "/Halvex/Halvex.ini\n"),
            std::string::npos)
      << platform::read_file(console).value_or("");
  const std::string log = platform::read_file(log_).value_or("");
  // The log belongs to the first renderer; the second must report to its console and leave no
  // trace here.
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  const std::string starting = "Orvel Dravik Network Renderer 0.6.7 starting";
  // This has to be an ASSERT: with no match, npos + 1 wraps to 0, the second search finds nothing
  // again and the check below would pass on an empty log.
  ASSERT_NE(log.find(starting), std::string::npos) << log;
  EXPECT_EQ(log.find(starting, log.find(starting) + 1), std::string::npos) << log;
}

// The engine mode started with a standard handle that is closed from the start: no ready
// frame, no log line, exit code 2 -- also though the program opens descriptors of its
// own before the engine looks at its handles.
TEST(HalvexEngineMode, ClosedStandardHandlesGiveExitCode2AndNothingElse) {
  // This test doesn't use the shared fixture, so it makes and removes its own data folder and
  // needs no namespace.
  char tmpl[] = "/tmp/halvex-engine-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string data = tmpl;
  ASSERT_TRUE(platform::create_folders(data + "/Halvex"));
  ASSERT_TRUE(platform::write_file_replace(
      data + "/Halvex/Halvex.ini",
      "logFile=" + data + "/Halvex/Halvex.log\nstreamBufMb=4\noutputBufMb=4\npinCores=0\n",
      platform::ReplaceMode::kReplaceOnly));
  // Standard input closed, standard output closed, then both.
  for (const char* redirect : {"<&-", ">&-", "<&- >&-"}) {
    platform::PipeHandle out_r, out_w, err_r, err_w;
    ASSERT_EQ(platform::pipe_create(&out_r, &out_w), 0);
    ASSERT_EQ(platform::pipe_create(&err_r, &err_w), 0);
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    // exec replaces the shell, so the exit code read later is the program's own. $0 is the
    // renderer, and the redirection closes the handle before the program begins.
    o.args = {"-c", std::string("exec \"$0\" --engine ") + redirect, kHalvex};
    o.stdout_fd = out_w;
    o.stderr_fd = err_w;
    o.env = {"ProgramData=" + data, "ORVEL_NO_REALTIME=1"};
    platform::Process p;
    ASSERT_EQ(platform::process_spawn(o, &p), platform::kProcessOk);
    // The test's own copies of the write ends must go, or the reads below would wait for their
    // full time limit instead of seeing the pipe close.
    platform::pipe_close(out_w);
    platform::pipe_close(err_w);
    char byte;
    // One byte is asked for, so any output at all would make the read succeed and fail the check.
    EXPECT_EQ(platform::pipe_read_exact(out_r, &byte, 1, 20000), platform::kPipeClosed)
        << redirect << ": a frame was written";
    EXPECT_EQ(platform::pipe_read_exact(err_r, &byte, 1, 20000), platform::kPipeClosed)
        << redirect << ": a log line was written";
    ASSERT_EQ(platform::process_wait(p, 20000), platform::kProcessOk) << redirect;
    EXPECT_EQ(p.exit_code, 2) << redirect;
    platform::process_close(p);
    platform::pipe_close(out_r);
    platform::pipe_close(err_r);
  }
  // The ini names this file, so its absence after all three runs shows that none of them logged to
  // it.
  EXPECT_FALSE(platform::read_file(data + "/Halvex/Halvex.log").has_value());
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}

// Started as systemd starts a notify service: the state reports arrive in order, SIGTERM
// runs the service stop (the last GENA notification, the subscriptions saved) and the
// process ends with 0.
TEST_F(HalvexRun, RunsAsAServiceAndStopsOnSigterm) {
  const std::string sock = data_ + "/notify";
  // The socket must exist before the spawn, or the first report would have nowhere to go.
  const int listener = platform::notify_listener_open(sock);
  ASSERT_GE(listener, 0);
  const std::string subs = data_ + "/Halvex/Halvex.subscriptions";
  // Written before the start so that the renderer finds a subscription to load. The 7 is the
  // stored SEQ that the last check looks for.
  ASSERT_TRUE(platform::write_file_replace(
      subs, "uuid:11111111-2222-3333-4444-555555555555\thttp://10.77.0.2:18999/cb\t"
            "RenderingControl\t1\t4102444800\t7\tTest/1.0\r\n",
      platform::ReplaceMode::kReplaceOnly));

  platform::SpawnOptions run;
  run.program = "/bin/bash";
  run.args = {kTestLan, kHalvex};
  run.env = {"NOTIFY_SOCKET=" + sock, "INVOCATION_ID=0123456789abcdef"};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);

  // Reports are taken one at a time in the order sent, so a missing or extra one makes a
  // comparison fail.
  EXPECT_EQ(platform::notify_listener_receive(listener, 30000),
            "STATUS=start pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=30000000");
  EXPECT_EQ(platform::notify_listener_receive(listener, 30000), "READY=1\nSTATUS=running");
  ASSERT_TRUE(testlan::wait_for_text(log_, "all subsystem threads started", 30000));
  EXPECT_EQ(platform::notify_listener_receive(listener, 5000), "READY=1\nSTATUS=running");
  EXPECT_NE(platform::read_file(log_).value_or("").find("starting as a Windows service: "),
            std::string::npos);

  ASSERT_EQ(platform::console_send(p.pid, platform::kConsoleShutdown), 0);
  std::vector<std::string> reports;
  // The number of reports during the stop is left open. The loop ends at "STATUS=stopped" or at an
  // empty answer, so a renderer that falls silent can't hold it up forever.
  for (;;) {
    const std::string m = platform::notify_listener_receive(listener, 20000);
    if (m.empty()) break;
    reports.push_back(m);
    if (m == "STATUS=stopped") break;
  }
  // front() and back() need a non-empty list, and two entries make sure that the first and the
  // last are different reports.
  ASSERT_GE(reports.size(), 2u);
  // A prefix test, since further lines may follow in the same report.
  EXPECT_EQ(reports.front().rfind("STOPPING=1\nSTATUS=stop pending (checkpoint 2)", 0), 0u);
  EXPECT_EQ(reports.back(), "STATUS=stopped");
  ASSERT_EQ(platform::process_wait(p, 15000), platform::kProcessOk);
  EXPECT_EQ(p.exit_code, 0);
  platform::process_close(p);
  platform::notify_listener_close(listener);

  const std::string log = platform::read_file(log_).value_or("");
  EXPECT_NE(log.find("[INFO] [service] stop requested"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] [service] service stopped"), std::string::npos) << log;
  // The final notification went out (SEQ moved past the stored 7) and the table was saved.
  const std::string saved = platform::read_file(subs).value_or("");
  EXPECT_NE(saved.find("uuid:11111111-2222-3333-4444-555555555555\t"), std::string::npos) << saved;
  // The two checks belong together: a dropped subscription would also lack the old SEQ, so the
  // uuid must still be there while the 7 is gone.
  EXPECT_EQ(saved.find("\t7\tTest/1.0"), std::string::npos) << saved;
}

}  // namespace
