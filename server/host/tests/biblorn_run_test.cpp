// The whole media server program: its modes with stand-ins for systemctl and nft, the
// console run and the service run in a test-LAN namespace, and the restart that leaves
// one instance. Whole-program runs need root for the namespace; they skip otherwise.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <string>

#include "common/testing/firewall_machine.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "platform/tests/testlan.h"

namespace {

// Starts the built server as a separate process and judges it from outside: by its exit code,
// standard output, log file, ini file, service notifications and HTTP answers. Each test points
// ProgramData at its own temporary folder, so the files it reads come from its own run. The
// long-running tests share one order of steps: prepare files, sockets or a notify listener, start
// the process, wait for a log line or a notification that shows how far it has come, check, then
// stop it and wait for its end. Waiting on such a sign rather than on a fixed delay is what keeps
// the later reads from coming too early.
const std::string kBiblorn = std::string(ORVEL_BINARY_DIR) + "/server/Biblorn";
const std::string kProbe = std::string(ORVEL_BINARY_DIR) + "/server/restart_probe";
const std::string kTestLan = std::string(ORVEL_SOURCE_DIR) + "/scripts/testlan.sh";

// Runs Biblorn with these arguments and environment; its standard output as text.
std::string run_mode(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const testsupport::TempDir& dir, int* exit_code) {
  const std::string out = dir.file("stdout.txt");
  platform::SpawnOptions o;
  o.program = "/bin/bash";
  // With bash -c, the word after the script becomes $0 and the later ones "$@", so the program and
  // its arguments pass through without being quoted again. exec replaces the shell, which makes
  // the exit code the program's own. The output path stands inside single quotes and therefore may
  // not contain one.
  o.args = {"-c", "exec \"$0\" \"$@\" > '" + out + "' 2>/dev/null", kBiblorn};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = env;
  platform::Process p;
  EXPECT_EQ(platform::process_spawn(o, &p), platform::kProcessOk);
  // The output file is complete only once the process has ended, so this wait has to come before
  // the read below. Each call writes the same stdout.txt afresh, so a result holds the text of one
  // run only.
  EXPECT_EQ(platform::process_wait(p, 60000), platform::kProcessOk);
  *exit_code = p.exit_code;
  platform::process_close(p);
  return platform::read_file(out).value_or("");
}

TEST(BiblornModes, InstallAndUninstallWithTheMediaServersValues) {
  testsupport::TempDir dir;
  // A small systemctl that appends its arguments to calls.log and keeps the service state in a
  // file beside itself. After "start", is-active prints "active" and exits 0; after "stop", or
  // with no state file, it prints "inactive" and exits 1. Other verbs, such as enable, are just
  // recorded and succeed.
  dir.put("bin/systemctl",
          "#!/bin/bash\nd=$(dirname \"$0\")\necho \"systemctl $*\" >> \"$d/calls.log\"\n"
          "case \"$1\" in start) echo active > \"$d/state\";; stop) echo inactive > \"$d/state\";;\n"
          "is-active) s=$(cat \"$d/state\" 2>/dev/null || echo inactive); echo $s; [ $s = active ];; esac\n");
  std::filesystem::permissions(dir.file("bin/systemctl"), std::filesystem::perms::owner_all);
  // A firewall that drops what it does not know (the rule's placement is the service test's).
  const fixtures::FirewallMachine firewall(dir, R"({"ufw": {"active": true, "rules": []}})");
  ASSERT_TRUE(platform::create_folders(dir.file("units")));
  const std::vector<std::string> env = {"ORVEL_SYSTEMCTL=" + dir.file("bin/systemctl"),
                                        "ORVEL_UNIT_DIR=" + dir.file("units"),
                                        "ProgramData=" + dir.str()};
  int rc = -1;
  // Both modes are given in one run on purpose: the checks below expect the install messages and a
  // unit file that is still there, so installing has to win over uninstalling.
  const std::string installed = run_mode({"--install-service", "--uninstall-service"}, env, dir, &rc);
  EXPECT_EQ(rc, 0);
  // Compares the first line with its line end. If the output has no line end, find gives npos,
  // npos + 1 wraps to 0 and the empty substring fails the comparison instead of throwing.
  EXPECT_EQ(installed.substr(0, installed.find('\n') + 1),
            "Service \"Orvel Dravik Media Server\" installed (Automatic, runs as Local System).\n");
  EXPECT_NE(installed.find("\nService started.\n"), std::string::npos) << installed;
  const std::string unit = platform::read_file(dir.file("units/Biblorn.service")).value_or("");
  // The unit has to carry the resolved path, so the expected one goes through canonical as well; a
  // build folder reached through a symbolic link would otherwise not match.
  EXPECT_NE(unit.find("ExecStart=\"" + std::filesystem::canonical(kBiblorn).string() + "\"\n"),
            std::string::npos)
      << unit;
  EXPECT_FALSE(platform::path_exists(dir.file("Biblorn/Biblorn.ini")));  // a mode writes nothing

  EXPECT_EQ(run_mode({"--uninstall-service"}, env, dir, &rc), "Service removed.\nFirewall rule removed.\n");
  EXPECT_EQ(rc, 0);
  const std::string calls = platform::read_file(dir.file("bin/calls.log")).value_or("");
  EXPECT_NE(calls.find("systemctl enable Biblorn.service\n"), std::string::npos) << calls;
  // Read after the removal, yet the three added rules must still be found in this text, which
  // proves that the ports were opened at all. The verdict below then proves that port 9400 is
  // closed again; without the first check, a rule that was never added would pass too.
  const std::string rules = firewall.state();
  for (const char* call : {" to any port 9400 proto tcp comment Biblorn", " to any port 9401 proto tcp comment Biblorn",
                           " to any port 1900 proto udp comment Biblorn"})
    EXPECT_NE(rules.find(call), std::string::npos) << call << "\n" << rules;
  EXPECT_EQ(firewall.verdict("tcp", 9400), "drop") << "removed again";
}

TEST(BiblornRestart, TheNewInstanceWaitsForTheOldOne) {
  testsupport::TempDir dir;
  const std::string marker = dir.file("new.txt");
  platform::SpawnOptions o;
  o.program = kProbe;
  o.env = {"ORVEL_RESTART_PROBE_FILE=" + marker};
  platform::Process old;
  ASSERT_EQ(platform::process_spawn(o, &old), platform::kProcessOk);
  // Kept before the process is closed, because the text from the new instance is compared with
  // this number at the end.
  const int old_pid = old.pid;
  ASSERT_EQ(platform::process_wait(old, 10000), platform::kProcessOk);
  EXPECT_EQ(old.exit_code, 0);
  platform::process_close(old);
  // The new instance is not a child this test holds, so its marker file is the only sign of it.
  // The old process has already been waited for here, and "ended=1" is the new one's own report on
  // that.
  ASSERT_TRUE(testlan::wait_for_text(marker, "ended=1", 10000));
  const std::string text = platform::read_file(marker).value_or("");
  // rfind with position 0 can only match at the start, so this is a starts-with test. For an old
  // pid of 4321 the text must begin "old=4321 ended=1 new="; the new pid after it is left open.
  EXPECT_EQ(text.rfind("old=" + std::to_string(old_pid) + " ended=1 new=", 0), 0u) << text;
}

// Fixture for the runs that enter the test LAN through the script, while the test itself stays
// outside and watches the log, the output file and the notify socket.
class BiblornRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!testlan::can_make_namespace()) GTEST_SKIP() << "no network namespace (needs root): skipped";
    log_ = dir_.file("Biblorn/Biblorn.log");
  }
  platform::Process start(const std::vector<std::string>& env) {
    platform::SpawnOptions run;
    run.program = "/bin/bash";
    // Here the LAN script is $0 and the server its argument. The exec leaves no extra shell
    // between the returned pid and the script, which matters because the tests send their stop
    // signals to that pid.
    run.args = {"-c", "exec \"$0\" \"$@\" > '" + dir_.file("stdout.txt") + "'", kTestLan, kBiblorn};
    run.env = env;
    run.env.push_back("ProgramData=" + dir_.str());
    run.env.push_back("ORVEL_IN_TESTLAN=");
    platform::Process p;
    EXPECT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
    return p;
  }
  testsupport::TempDir dir_;
  std::string log_;
};

TEST_F(BiblornRun, ConsoleRunLogsItsStartAndEndsOnCtrlC) {
  platform::Process p = start({});
  // This text belongs to the last line of the list below, so once it is there the earlier start
  // lines can be read from the log in one go.
  ASSERT_TRUE(testlan::wait_for_text(log_, "local playback (file://) is OFF", 30000));
  ASSERT_TRUE(testlan::wait_for_text(dir_.file("stdout.txt"), "Close this window", 5000));
  const std::string log = platform::read_file(log_).value_or("");
  const std::string in_order[] = {
      "[INFO] [main] Orvel Dravik Media Server 0.4.4 starting\n",
      "[INFO] [network] network ready: 10.77.0.2, internet access\n",
      "[INFO] [main] friendly-name=\"Orvel Dravik Media Server (",
      " ip=10.77.0.2 http-port=9400 event-port=9401 config=" + dir_.file("Biblorn/Biblorn.ini") + "\n",
      "[WARN] [main] no library folders set yet - add them on the setup page\n",
      "[INFO] [main] optional tags sent: composer\n",
      "[INFO] [main] local playback (file://) is OFF: tracks are offered as http:// links\n",
  };
  // The search position moves past each line found, so the lines must come in this order, though
  // others may stand between them. A missing line leaves the position where it was, and the rest
  // are still checked. The friendly-name and ip entries are two pieces of text with the part
  // between them left open.
  size_t at = 0;
  for (const std::string& line : in_order) {
    const size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found + line.size();
  }
  const std::string banner = platform::read_file(dir_.file("stdout.txt")).value_or("");
  EXPECT_EQ(banner.rfind("Orvel Dravik Media Server 0.4.4 - music library server - \"", 0), 0u) << banner;
  EXPECT_NE(banner.find("\nLogging to " + log_ + "\n"), std::string::npos) << banner;
  const std::string ini = platform::read_file(dir_.file("Biblorn/Biblorn.ini")).value_or("");
  EXPECT_NE(ini.find("\nudn=uuid:"), std::string::npos);

  ASSERT_EQ(platform::console_send(p.pid, platform::kConsoleCtrlC), 0);
  ASSERT_EQ(platform::process_wait(p, 10000), platform::kProcessOk);
  EXPECT_EQ(p.exit_code, 0);
  platform::process_close(p);
}

TEST_F(BiblornRun, ServiceRunReportsItsStatesAndStopsOnSigterm) {
  const std::string sock = dir_.file("notify");
  // The listener must exist before the program starts, or the first notification would have
  // nowhere to go.
  const int listener = platform::notify_listener_open(sock);
  ASSERT_GE(listener, 0);
  platform::Process p = start({"NOTIFY_SOCKET=" + sock, "INVOCATION_ID=0123456789abcdef"});
  // Each receive takes one message, so the sequence of calls checks the order as well. The timeout
  // is in microseconds: 30000000 asks systemd for 30 s, and the 5000000 on stopping for 5 s.
  EXPECT_EQ(platform::notify_listener_receive(listener, 30000),
            "STATUS=start pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=30000000");
  EXPECT_EQ(platform::notify_listener_receive(listener, 30000), "READY=1\nSTATUS=running");
  // The running state is expected twice. Both messages must be taken here, or the second would be
  // read in place of the stop message below.
  EXPECT_EQ(platform::notify_listener_receive(listener, 30000), "READY=1\nSTATUS=running");
  ASSERT_TRUE(testlan::wait_for_text(log_, "starting as a Windows service", 5000));
  ASSERT_EQ(platform::console_send(p.pid, platform::kConsoleShutdown), 0);
  EXPECT_EQ(platform::notify_listener_receive(listener, 10000),
            "STOPPING=1\nSTATUS=stop pending (checkpoint 2)\nEXTEND_TIMEOUT_USEC=5000000");
  EXPECT_EQ(platform::notify_listener_receive(listener, 10000), "STATUS=stopped");
  ASSERT_EQ(platform::process_wait(p, 10000), platform::kProcessOk);
  EXPECT_EQ(p.exit_code, 0);
  platform::process_close(p);
  platform::notify_listener_close(listener);
  const std::string log = platform::read_file(log_).value_or("");
  EXPECT_NE(log.find("[INFO] [service] stop requested\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] [service] service stopped\n"), std::string::npos) << log;
}

// At level 0 the log holds warnings only, the lines of the code shared with the renderer
// (network wait, service control) included.
TEST_F(BiblornRun, LevelZeroWritesNoInfoLine) {
  ASSERT_TRUE(platform::create_folders(dir_.file("Biblorn")));
  // Written before the start, so that level 0 already holds for the start lines.
  ASSERT_TRUE(platform::write_file_replace(dir_.file("Biblorn/Biblorn.ini"),
                                           "logFile=" + log_ + "\nlogLevel=0\npinCores=0\n",
                                           platform::ReplaceMode::kReplaceOnly));
  const std::string sock = dir_.file("notify");
  const int listener = platform::notify_listener_open(sock);
  ASSERT_GE(listener, 0);
  platform::Process p = start({"NOTIFY_SOCKET=" + sock, "INVOCATION_ID=0123456789abcdef"});
  std::string ready;
  // Skips what comes before the running state and stops at the first match, after three messages
  // at most. With "start pending" first and "running" second, the loop ends after two.
  for (int i = 0; i < 3 && ready != "READY=1\nSTATUS=running"; ++i) ready = platform::notify_listener_receive(listener, 30000);
  ASSERT_EQ(ready, "READY=1\nSTATUS=running");
  // Shows that the log is written at level 0 too; without it, an empty or absent log would pass
  // the two checks for missing lines at the end.
  ASSERT_TRUE(testlan::wait_for_text(log_, "[WARN] [main] no library folders set yet", 30000));
  ASSERT_EQ(platform::console_send(p.pid, platform::kConsoleShutdown), 0);
  ASSERT_EQ(platform::process_wait(p, 10000), platform::kProcessOk);
  platform::process_close(p);
  platform::notify_listener_close(listener);
  const std::string log = platform::read_file(log_).value_or("");
  EXPECT_EQ(log.find("[INFO]"), std::string::npos) << log;
  EXPECT_EQ(log.find("[DEBUG]"), std::string::npos) << log;
}

// The media server's UPnP face as control points on the test LAN meet it: the description
// over curl checked by xmllint, HEAD, GUPnP reading the device and both services, and a
// Browse of the root.
TEST(BiblornUpnp, DescriptionsOverTheTestLan) {
  RUN_INSIDE_TEST_LAN();
  testsupport::TempDir dir;
  platform::SpawnOptions run;
  run.program = kBiblorn;
  run.env = {"ProgramData=" + dir.str()};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  const std::string log = dir.file("Biblorn/Biblorn.log");
  ASSERT_TRUE(testlan::wait_for_text(log, "[INFO] [http] HTTP server listening on port 9400\n", 30000));
  const std::string url = "http://10.77.0.2:9400/description.xml";
  int code = -1;
  for (int i = 0; i < 50 && code != 0; ++i) {  // the port is bound just after the line
    // The exit code of the pipe is that of xmllint. While the port is not open, curl gives it
    // nothing, and empty input is not well-formed XML, so a refused connection also counts as a
    // failed try.
    code = testlan::run_program("/bin/bash", {"-c", "curl -sf " + url + " | xmllint --noout -"});
    if (code != 0) platform::sleep_ms(100);
  }
  EXPECT_EQ(code, 0);
  // GET and HEAD must give the same headers, leaving out Date, which may change between the two.
  // The test for non-empty text keeps two failed requests from passing as equal. With -X HEAD curl
  // still waits for a body, so the last command would print one if the server sent it; the time
  // limit ends that wait.
  EXPECT_EQ(testlan::run_program(
                "/bin/bash",
                {"-c", "g=$(curl -sf " + url + " -D - -o /dev/null | grep -iv '^Date:'); "
                       "h=$(curl -sf -I " + url + " | grep -iv '^Date:'); "
                       "[ -n \"$g\" ] && [ \"$g\" = \"$h\" ] && "
                       "[ -z \"$(curl -sf -X HEAD --max-time 5 " + url + " 2>/dev/null)\" ]"}),
            0);
  EXPECT_EQ(testlan::run_program(
                "/usr/bin/python3",
                {std::string(ORVEL_SOURCE_DIR) + "/server/content/tests/tools/gupnp_media_server_check.py",
                 "lan0", url}),
            0);
  // Browse "0": the Result, unescaped once, is DIDL-Lite with Folders and the basic views.
  const std::string browse =
      "curl -sf -H 'SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"' "
      "-H 'Content-Type: text/xml; charset=\"utf-8\"' --data-binary '<?xml version=\"1.0\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID>"
      "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
      "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>' "
      "http://10.77.0.2:9400/ctl/ContentDirectory > " + dir.file("browse.xml") + " && "
      "xmllint --xpath 'string(//Result)' " + dir.file("browse.xml") + " > " + dir.file("didl.xml") +
      " && xmllint --noout " + dir.file("didl.xml") + " && [ $(grep -o '<container ' " +
      dir.file("didl.xml") + " | wc -l) = 7 ] && grep -q 'childCount=\"0\"><dc:title>Folders<' " +
      dir.file("didl.xml");
  // The steps are joined by &&, so the first that fails decides the exit code. grep -o prints one
  // line per match, so wc counts containers even when they share a line: the root must hold
  // exactly seven. Folders has no children because this run has no library folders set.
  EXPECT_EQ(testlan::run_program("/bin/bash", {"-c", browse}), 0)
      << platform::read_file(dir.file("browse.xml")).value_or("");
  const std::string text = platform::read_file(log).value_or("");
  EXPECT_NE(text.find("[INFO] [http] device description requested by 10.77.0.2\n"), std::string::npos)
      << text;
  ASSERT_EQ(platform::console_send(p.pid, platform::kConsoleCtrlC), 0);
  ASSERT_EQ(platform::process_wait(p, 10000), platform::kProcessOk);
  EXPECT_EQ(p.exit_code, 0);
  platform::process_close(p);
}

// The Browse statistics of the running program with its quiet time scaled down (30 s
// times 0.02): a burst of 101 Browse requests, the quiet, then one more request gives
// exactly one "sync from" line for the burst, written before the new request is counted.
TEST(BiblornRunStats, ABurstOf101BrowsesGivesOneSyncLineAfterTheQuiet) {
  RUN_INSIDE_TEST_LAN();
  testsupport::TempDir dir;
  const std::string log = dir.file("Biblorn/Biblorn.log");
  dir.put("Biblorn/Biblorn.ini", "logFile=" + log + "\nlogLevel=1\npinCores=0\n");
  platform::SpawnOptions run;
  run.program = kBiblorn;
  run.env = {"ProgramData=" + dir.str(), "ORVEL_TEST_WAIT_SCALE=0.02"};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  ASSERT_TRUE(testlan::wait_for_text(log, "[INFO] [http] HTTP server listening on port 9400\n", 30000));
  httplib::Client client("10.77.0.2", 9400);
  client.set_keep_alive(true);
  const auto browse = [&] {
    const std::string body =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:Browse "
        "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID><BrowseFlag>"
        "BrowseDirectChildren</BrowseFlag><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
        "</u:Browse></s:Body></s:Envelope>";
    auto res = client.Post("/ctl/ContentDirectory",
                           {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""}}, body,
                           "text/xml");
    return res && res->status == 200;
  };
  // The try that succeeds is the first request of the burst, and the loop after it adds 100, which
  // makes 101. If no try succeeds, the first assertion in that loop fails.
  for (int i = 0; i < 50 && !browse(); ++i) platform::sleep_ms(100);  // the port is bound just after the line
  for (int i = 1; i < 101; ++i) ASSERT_TRUE(browse());
  // The burst must not have been reported yet: the line may come only after the quiet.
  EXPECT_EQ(platform::read_file(log).value_or("").find("sync from"), std::string::npos);
  platform::sleep_ms(800);  // more than the scaled 0.6 s of quiet
  // Request 102 ends the quiet. The line expected next still says 101, so this request must not be
  // part of the count.
  ASSERT_TRUE(browse());
  ASSERT_TRUE(testlan::wait_for_text(log, "[INFO] [cds] sync from 10.77.0.2: 101 requests (101 Browse, 0 Search) ", 5000))
      << platform::read_file(log).value_or("");
  const std::string text = platform::read_file(log).value_or("");
  // The first and the last match are at the same place, so there is just one such line; the wait
  // above has already shown that there is at least one.
  EXPECT_EQ(text.find("[cds] sync from"), text.rfind("[cds] sync from"));
  EXPECT_EQ(text.find("browsing from"), std::string::npos);
  ASSERT_EQ(platform::console_send(p.pid, platform::kConsoleCtrlC), 0);
  ASSERT_EQ(platform::process_wait(p, 10000), platform::kProcessOk);
  platform::process_close(p);
}

}  // namespace

// With its HTTP port taken by another program the server says so and ends at once, as a
// failed run (a service is started again by its manager): the library scanner, left
// waiting, may not hold the process up at its exit.
TEST(BiblornBusyPort, EndsWithinTwoSecondsWithTheErrorLine) {
  RUN_INSIDE_TEST_LAN();
  testsupport::TempDir dir;
  platform::net_startup();
  const platform::Socket taken = platform::tcp_socket();
  platform::Ipv4Endpoint any{};
  any.port = 9400;
  // The port is bound and listening before the server starts, and stays so until the end of the
  // test, so the server is sure to find it taken.
  ASSERT_EQ(platform::socket_bind(taken, any), 0);
  ASSERT_EQ(platform::socket_listen(taken, 4), 0);
  platform::SpawnOptions run;
  run.program = kBiblorn;
  run.env = {"ProgramData=" + dir.str()};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  const std::string log = dir.file("Biblorn/Biblorn.log");
  const std::string error = "[ERROR] [http] could not listen on HTTP port 9400 (in use by another program? "
                            "change httpPort in " + dir.file("Biblorn/Biblorn.ini") + ")\n";
  ASSERT_TRUE(testlan::wait_for_text(log, error, 30000)) << platform::read_file(log).value_or("");
  // The two seconds count from the error line, not from the start, which may take longer. This
  // check does not end the test when it fails, so the steps below can still terminate a process
  // that hangs and release the port.
  EXPECT_EQ(platform::process_wait(p, 2000), platform::kProcessOk) << "still running 2 s after the error";
  EXPECT_EQ(p.exit_code, 1);
  if (platform::process_running(p)) platform::process_terminate(p);
  platform::process_wait(p, 5000);
  platform::process_close(p);
  platform::socket_close(taken);
}
