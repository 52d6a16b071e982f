// The service helpers against a stand-in for systemctl that records its command lines and
// keeps the service's state in a file, and against modelled firewalls (firewalld, ufw,
// nftables) whose verdicts are checked before and after; the state reports read back from
// a notify socket of the test's own.
#include "common/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/log.h"
#include "common/testing/firewall_machine.h"
#include "common/testing/log_capture.h"
#include "common/tests/fake_network.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/tests/test_support.h"

namespace {

// systemctl: "start" makes the unit active (unless start.fail exists), "stop" inactive;
// "is-active" prints the state.
constexpr const char* kSystemctl = R"(#!/bin/bash
d=$(dirname "$0")
echo "systemctl $*" >> "$d/calls.log"
case "$1" in
  start) [ -e "$d/start.fail" ] && exit 1; echo active > "$d/state" ;;
  stop) echo inactive > "$d/state" ;;
  is-active) s=$(cat "$d/state" 2>/dev/null || echo inactive); echo "$s"; [ "$s" = active ] ;;
esac
exit 0
)";
// The tests work from this one identity: the unit file and the systemctl arguments come out as
// Halvex.service, and the ports (tcp 8300 and 8301, udp 1900) are the ones the firewall cases
// probe for a verdict.
ServiceProgram program() {
  ServiceProgram p;
  p.service_name = "Halvex";
  p.display_name = "Orvel Dravik Network Renderer";
  p.description = "Orvel Dravik Network Renderer - test";
  p.firewall_rule = "Halvex";
  p.program_hint = "Halvex";
  p.tcp_ports = {8300, 8301};
  p.udp_ports = {1900};
  return p;
}

// The member order matters. dir_ comes first because the other members take paths from it in their
// initialisers, and members are destroyed in reverse order, so the folder outlives whatever points
// into it. The initialisers run before SetUp: ORVEL_SYSTEMCTL names bin/systemctl before the
// script has been written there, which holds as long as no mode runs earlier.
class ServiceModes : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = dir_.put("bin/systemctl", kSystemctl);
    // The script is started as a program, so it needs the execute bit; permissions() replaces the
    // whole mode by default.
    std::filesystem::permissions(tools_, std::filesystem::perms::owner_all);
    // The unit folder has to exist before an install: with ORVEL_UNIT_DIR on a missing folder the
    // modes fail, as WithoutAServiceManagerTheModesFail shows.
    ASSERT_TRUE(platform::create_folders(dir_.file("units")));
    net_.set({{lan_adapter("eth0", "10.77.0.2")}, true, false});
  }
  // A log that does not exist reads as "", so a test can state that systemctl was not called by
  // comparing with the empty string.
  std::string calls() { return platform::read_file(dir_.file("bin/calls.log")).value_or(""); }
  // The script appends to the log and so creates it again on its next call; after this, calls()
  // shows just what came later.
  void forget_calls() { platform::delete_file(dir_.file("bin/calls.log")); }
  // The console text is the result and the exit code goes out through rc, so one call yields both.
  // Read rc in a later statement than the run: inside one EXPECT the order of evaluation would not
  // be certain.
  std::string run(int (*mode)(const ServiceProgram&), int* rc) {
    ::testing::internal::CaptureStdout();
    *rc = mode(program());
    return ::testing::internal::GetCapturedStdout();
  }

  testsupport::TempDir dir_;
  std::string tools_;
  testsupport::EnvScope systemctl_{"ORVEL_SYSTEMCTL", dir_.file("bin/systemctl")};
  // The default for tests that do not care about firewalls, which is why they expect kNotNeeded.
  // Tests about filtering construct another machine over the same dir_ while this one still
  // exists.
  fixtures::FirewallMachine nothing_filters_{dir_, "{}"};  // no firewall at all
  testsupport::EnvScope units_{"ORVEL_UNIT_DIR", dir_.file("units")};
  FakeNetwork net_;
};

// A std::string rather than a char pointer, because the expected output is built by adding string
// literals on both sides of it.
const std::string kNotNeeded =
    "Firewall rule: not needed - no firewall filters incoming connections on this machine.\n";

// Runs two installs in a row: first on a machine without the unit, where no stop is sent, then
// over the installed unit with a start that fails.
TEST_F(ServiceModes, InstallWritesTheUnitAndStarts) {
  int rc = -1;
  EXPECT_EQ(run(install_service, &rc),
            "Service \"Orvel Dravik Network Renderer\" installed (Automatic, runs as Local System).\n" +
                kNotNeeded + "Service started.\n");
  EXPECT_EQ(rc, 0);
  // The log pins the order. systemd has to reload before it can enable and start a unit file it
  // has not read yet, and the state is asked for after the start to confirm it.
  EXPECT_EQ(calls(),
            "systemctl daemon-reload\n"
            "systemctl enable Halvex.service\n"
            "systemctl start Halvex.service\n"
            "systemctl is-active Halvex.service\n");
  // Type=notify ties the unit to the READY=1 message that report_service_running sends, since
  // systemd holds such a unit as starting until that arrives. The quotes in ExecStart keep a path
  // with blanks in one piece.
  const std::string unit = platform::read_file(dir_.file("units/Halvex.service")).value_or("");
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + platform::exe_path() + "\"\n"), std::string::npos);

  // Installed and running: stopped, rewritten, started.
  forget_calls();
  dir_.put("bin/start.fail", "");
  EXPECT_NE(run(install_service, &rc).find("Service could not be started now - it will start with the system.\n"),
            std::string::npos);
  // The stop is confirmed with is-active before the unit is rewritten. No is-active follows the
  // start this time, because a start that failed has nothing to confirm.
  EXPECT_EQ(calls(),
            "systemctl stop Halvex.service\n"
            "systemctl is-active Halvex.service\n"
            "systemctl daemon-reload\n"
            "systemctl enable Halvex.service\n"
            "systemctl start Halvex.service\n");
}

// Machines as they come: the firewall that decides gets the rule, which admits the ports
// from the local network; installing twice leaves one rule; uninstalling leaves the rule set
// exactly as it was (an accept table of our own from an earlier version goes too).
TEST_F(ServiceModes, TheFirewallRuleGoesWhereTheMachinesFirewallDecides) {
  // The chain's policy is accept, yet it filters: the last rule has no condition and drops what
  // got that far. A new connection to tcp 8300 passes handle 4 (not established), 5 (not from lo)
  // and 6 (not port 22) and ends at handle 7. Looking at the policy alone would miss this.
  const std::string drop_chain =
      R"({"name": "input", "hook": "input", "policy": "accept", "rules": [
           {"handle": 4, "text": "ct state established,related accept"},
           {"handle": 5, "text": "iif \"lo\" accept"},
           {"handle": 6, "text": "tcp dport 22 accept"},
           {"handle": 7, "text": "counter packets 0 bytes 0 drop"}]})";
  // Drops by policy, but on the output hook. It must not count as filtering incoming connections,
  // which the "filters nothing" row checks by expecting "not needed" with this chain present.
  const std::string output_chain = R"({"name": "output", "hook": "output", "policy": "drop", "rules": []})";
  // In nftables an accept ends just the chain it stands in; the packet still passes the other
  // tables on the same hook. So this table cannot open 8300 while another table drops it, and the
  // row that has both expects "drop" before the install.
  const std::string own_table = R"({"family": "inet", "name": "Halvex", "chains": [
      {"name": "input", "hook": "input", "policy": "accept", "rules": [
        {"handle": 2, "text": "ip saddr { 10.77.0.0/24 } tcp dport { 8300, 8301 } accept"}]}]})";
  // The rows form two groups. Where filters is true the install adds a rule and the uninstall
  // removes it; where it is false both report that there was nothing to do, and local_only is
  // false too because outside addresses were admitted all along.
  const struct {
    const char* name;
    std::string state;   // the machine before
    std::string rule_line;
    bool filters;         // the ports are dropped before the install
    bool local_only;      // the rule admits the local network alone (firewalld: its zone)
    std::string removed;  // what uninstall says
    std::string after;    // the machine after the uninstall, when it is not the one before
  } cases[] = {
      {"firewalld runs", R"({"firewalld": {"running": true, "services": {}, "zone": ["ssh"]},
         "nft": {"tables": [{"family": "inet", "name": "firewalld", "chains": [)" + drop_chain + "]}]}}",
       "added", true, false, "Firewall rule removed."},
      {"ufw active, firewalld installed but stopped",
       R"({"firewalld": {"running": false, "services": {}, "zone": []},
           "ufw": {"active": true, "rules": [["0.0.0.0/0", 22, "tcp", ""], ["10.77.0.0/24", 8080, "tcp", "mine"]]}})",
       "added", true, true, "Firewall rule removed."},
      {"an nftables input chain that drops, and our old table",
       R"({"ufw": {"active": false, "rules": []}, "nft": {"tables": [
           {"family": "inet", "name": "filter", "chains": [)" + drop_chain + "," + output_chain + "]}," + own_table + "]}}",
       "added", true, true, "Firewall rule removed.",
       R"({"ufw": {"active": false, "rules": []}, "nft": {"tables": [
           {"family": "inet", "name": "filter", "chains": [)" + drop_chain + "," + output_chain + "]}]}}"},
      {"an nftables input chain whose policy drops",
       R"({"nft": {"tables": [{"family": "ip", "name": "filter", "chains": [
           {"name": "INPUT", "hook": "input", "policy": "drop", "rules": [
             {"handle": 3, "text": "tcp dport 22 accept"}]}]}]}})",
       "added", true, true, "Firewall rule removed."},
      {"nftables that filters nothing",
       R"({"nft": {"tables": [{"family": "inet", "name": "filter", "chains": [
           {"name": "input", "hook": "input", "policy": "accept", "rules": [
             {"handle": 3, "text": "tcp dport 22 counter accept"}]},)" + output_chain + "]}]}}",
       "not needed - no firewall filters incoming connections on this machine", false, false,
       "No firewall rule to remove."},
      {"only our old table, which never decided anything", R"({"nft": {"tables": [)" + own_table + "]}}",
       "not needed - no firewall filters incoming connections on this machine", false, false,
       "No firewall rule to remove.", R"({"nft": {"tables": []}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fixtures::FirewallMachine machine(dir_, c.state);
    // Taken before the first install, so that the comparison at the end of the row also catches a
    // rule left over from the second one.
    const std::string before = machine.rules();
    // Confirms the row's own claim about the machine first; without it a row whose ports were open
    // from the start would pass without testing the rule.
    for (const auto& [proto, port] : {std::pair{"tcp", 8300}, std::pair{"tcp", 8301}, std::pair{"udp", 1900}})
      EXPECT_EQ(machine.verdict(proto, port), c.filters ? "drop" : "accept") << proto << port;
    int rc = -1;
    // The second round finds the unit installed and the rule in place, and still has to give the
    // same line and exit code 0.
    for (int time = 0; time < 2; ++time) {
      EXPECT_NE(run(install_service, &rc).find("Firewall rule: " + c.rule_line + ".\n"), std::string::npos)
          << machine.state();
      EXPECT_EQ(rc, 0);
    }
    for (const auto& [proto, port] : {std::pair{"tcp", 8300}, std::pair{"tcp", 8301}, std::pair{"udp", 1900}})
      EXPECT_EQ(machine.verdict(proto, port), "accept") << proto << port << "\n" << machine.state();
    EXPECT_EQ(machine.verdict("tcp", 8300, "192.168.9.9"), c.local_only ? "drop" : "accept")
        << "the local network only";
    // Read before the uninstall, to show that the install already takes the old table away. The
    // search text includes the "chains" key that follows a table's name, because the name Halvex
    // alone may rightly appear in the rule just added.
    const std::string installed = machine.rules();
    EXPECT_EQ(installed.find("Halvex\", \"chains"), std::string::npos) << "our own table is gone";
    // In the row with nothing but the old table this says "No firewall rule to remove." although
    // the table is gone, since the install had cleared it earlier.
    EXPECT_EQ(run(uninstall_service, &rc), "Service removed.\n" + c.removed + "\n");
    // An empty after means the uninstall must restore the starting rules exactly. The two rows
    // with the old table give their own end state, because that table does not come back.
    EXPECT_EQ(machine.rules(), c.after.empty() ? before : fixtures::FirewallMachine::rules_of(dir_, c.after));
  }
}

// A firewall that cannot be opened does not fail the install: the exit code stays 0, the service
// starts, and the user is told to allow the program by hand.
TEST_F(ServiceModes, AFirewallThatFiltersButTakesNoRuleIsReported) {
  const struct {
    const char* name;
    std::string state;
    bool no_lan;
  } cases[] = {
      {"no local network", R"({"ufw": {"active": true, "rules": []}})", true},
      {"firewall-cmd refuses", R"({"firewalld": {"running": true, "services": {}, "zone": [], "locked": true}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fixtures::FirewallMachine machine(dir_, c.state);
    // With nothing but a loopback adapter there is no local network that a ufw rule could admit.
    // The other row keeps its LAN adapter, so the locked firewalld is the one remaining cause.
    net_.set({c.no_lan ? std::vector<platform::Adapter>{loopback_adapter()}
                       : std::vector<platform::Adapter>{lan_adapter("eth0", "10.77.0.2")},
              true, false});
    int rc = -1;
    const std::string out = run(install_service, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("Firewall rule: could not be added - allow Halvex on the local network by hand.\n"),
              std::string::npos)
        << out << machine.state();
    EXPECT_NE(out.find("Service started.\n"), std::string::npos) << out;
    // Without this the "active" written by the first row's start would still stand when the second
    // row begins. The unit file stays, so the second row installs over an existing service.
    platform::delete_file(dir_.file("bin/state"));
  }
}

TEST_F(ServiceModes, WithoutAServiceManagerTheModesFail) {
  // Hides the fixture's units_ for this test; the fixture's value is needed again when the scope
  // ends.
  testsupport::EnvScope units("ORVEL_UNIT_DIR", dir_.file("no/such/folder"));
  int rc = -1;
  EXPECT_EQ(run(install_service, &rc),
            "Could not open the service manager (error 2) - run as administrator.\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(run(uninstall_service, &rc),
            "Could not open the service manager (error 2) - run as administrator.\n");
  EXPECT_EQ(rc, 1);
  // Both modes gave up before running systemctl at all, so a failure here leaves the system's
  // services untouched.
  EXPECT_EQ(calls(), "");
}

// Removing a service that is not there counts as success with exit code 0, so an uninstall can be
// repeated.
TEST_F(ServiceModes, UninstallSaysWhatItRemoved) {
  int rc = -1;
  EXPECT_EQ(run(uninstall_service, &rc), "Service not installed.\nNo firewall rule to remove.\n");
  EXPECT_EQ(rc, 0);
  run(install_service, &rc);
  forget_calls();
  EXPECT_EQ(run(uninstall_service, &rc), "Service removed.\nNo firewall rule to remove.\n");
  EXPECT_EQ(rc, 0);
  // The service is stopped and disabled first, and the reload comes last so that systemd drops the
  // unit. Deleting the file leaves no line in this log, hence the separate check below.
  EXPECT_EQ(calls(),
            "systemctl stop Halvex.service\n"
            "systemctl is-active Halvex.service\n"
            "systemctl disable Halvex.service\n"
            "systemctl daemon-reload\n");
  EXPECT_FALSE(platform::path_exists(dir_.file("units/Halvex.service")));
}

TEST_F(ServiceModes, RestartAfterWaitsForTheOldProcessThenStarts) {
  int rc = -1;
  run(install_service, &rc);
  // The install left the state "active". Here the service has to look stopped once the old process
  // is gone, so that the restart asks once and then starts it.
  dir_.put("bin/state", "inactive\n");
  forget_calls();
  // A real process that lives for half a second plays the old program, so the wait is tested on a
  // true process id.
  platform::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"0.5"};
  platform::Process old;
  ASSERT_EQ(platform::process_spawn(sleeper, &old), platform::kProcessOk);
  const uint64_t t0 = platform::monotonic_ms();
  EXPECT_EQ(restart_service_after(program(), old.pid), 0);
  // The limit is 400 and not 500 because the sleeper was already running before t0 was read; the
  // difference leaves room for that head start.
  EXPECT_GE(platform::monotonic_ms() - t0, 400u);
  EXPECT_EQ(calls(), "systemctl is-active Halvex.service\nsystemctl start Halvex.service\n");
  process_wait(old, 1000);
  process_close(old);

  // With the unit file gone the restart has to fail with 1.
  platform::delete_file(dir_.file("units/Halvex.service"));
  EXPECT_EQ(restart_service_after(program(), 999999), 1);  // not installed
}

// Hands the generated text to the real systemd-analyze, which finds unknown keys and bad syntax
// that a comparison of strings would let through.
TEST(ServiceUnit, SystemdAcceptsTheUnit) {
  testsupport::TempDir dir;
  platform::ServiceUnit unit;
  unit.name = "orvel-test-unit";
  unit.description = "Orvel Dravik Network Renderer - test";
  // The verification also looks at whether the command exists, so the unit names a program found
  // on ordinary Linux systems.
  unit.executable = "/bin/true";
  unit.after = {"network-online.target", "sound.target"};
  // The file needs the .service ending, because systemd takes the type of a unit from its file
  // name.
  const std::string path = dir.put("orvel-test-unit.service", platform::service_unit_text(unit));
  if (!platform::path_exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  const int rc = platform::run_hidden_and_wait("/usr/bin/systemd-analyze", {"verify", path}, 30000);
  EXPECT_EQ(rc, 0);
}

// Atomic because the stop callback may run on another thread than the test, which polls this
// counter. It lives at file scope since the callback takes no argument that could carry a pointer
// to it.
std::atomic<int> stops{0};
void count_stop() { ++stops; }

TEST(ServiceReports, NotifyMessagesCheckpointsAndControls) {
  testsupport::TempDir dir;
  const std::string sock = dir.file("notify");
  // The socket has to be open before the first report, and NOTIFY_SOCKET has to name it, or the
  // messages would have no receiver.
  const int listener = platform::notify_listener_open(sock);
  ASSERT_GE(listener, 0);
  testsupport::EnvScope env("NOTIFY_SOCKET", sock);
  service_state_reset_for_tests(true, count_stop);
  // Cleared here as well as at its definition, so that the count is right when the tests are
  // repeated in one process.
  stops = 0;

  // The checkpoint rises with each pending message sent: start pending takes 1, stop pending 2 and
  // the heartbeat 3. The running report and the ignored heartbeats take none, and running does not
  // set the count back. The wait hint is in milliseconds and goes out in microseconds, so 30000
  // becomes 30000000.
  set_service_status(kStateStartPending, 0, 30000);
  report_service_running();
  service_stop_heartbeat();  // not stop pending: nothing
  set_service_status(kStateStopPending, 0, 30000);
  service_stop_heartbeat();
  set_service_status(kStateStopped, 0, 0);
  service_stop_heartbeat();  // after stopped: nothing
  const char* expected[] = {
      "STATUS=start pending (checkpoint 1)\nEXTEND_TIMEOUT_USEC=30000000",
      "READY=1\nSTATUS=running",
      "STOPPING=1\nSTATUS=stop pending (checkpoint 2)\nEXTEND_TIMEOUT_USEC=30000000",
      "STOPPING=1\nSTATUS=stop pending (checkpoint 3)\nEXTEND_TIMEOUT_USEC=30000000",
      "STATUS=stopped",
  };
  for (const char* e : expected) EXPECT_EQ(platform::notify_listener_receive(listener, 1000), e);
  // Nothing further arrives, which shows that the two heartbeats outside stop pending sent no
  // message.
  EXPECT_EQ(platform::notify_listener_receive(listener, 100), "");

  EXPECT_EQ(service_control_handler(kControlInterrogate), 0u);
  EXPECT_EQ(service_control_handler(kControlStop), 0u);
  EXPECT_EQ(service_control_handler(kControlPreshutdown), 0u);  // a second stop: nothing
  // An unknown control is answered with 120 instead of 0 and must not count as a stop.
  EXPECT_EQ(service_control_handler(99), 120u);
  // The callback may come late, so this waits up to 100 times 10 ms for the first one. The 50 ms
  // after it give a wrong second call time to show up in the count.
  for (int i = 0; i < 100 && stops == 0; ++i) platform::sleep_ms(10);
  platform::sleep_ms(50);
  EXPECT_EQ(stops.load(), 1);

  service_state_reset_for_tests(false, nullptr);
  set_service_status(kStateRunning, 0, 0);  // outside the service: nothing
  EXPECT_EQ(platform::notify_listener_receive(listener, 100), "");
  platform::notify_listener_close(listener);
}

// The stop line is INFO: a program that keeps INFO lines out writes nothing for it.
TEST(ServiceReports, TheStopLineFollowsTheLowestLevel) {
  // In the last row the control is still accepted with 0; just the line is missing.
  const struct { int lowest; uint32_t control; const char* line; } cases[] = {
      {LOG_INFO, kControlStop, "[INFO] [service] stop requested\n"},
      {LOG_INFO, kControlShutdown, "[INFO] [service] the system is shutting down\n"},
      {LOG_WARN, kControlStop, nullptr},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    set_lowest_log_level(c.lowest);
    // A fresh state for each row, because a stop that follows an earlier one does nothing and
    // could write no line. The callback is null, which the handler has to cope with.
    service_state_reset_for_tests(true, nullptr);
    EXPECT_EQ(service_control_handler(c.control), 0u);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
  // The level and the service state belong to the whole process, so they are set again for the
  // tests that follow.
  set_lowest_log_level(LOG_DEBUG);
  service_state_reset_for_tests(false, nullptr);
}

}  // namespace
