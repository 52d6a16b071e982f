// The service helpers against stand-ins for systemctl and nft that record their command
// lines and keep the service's state and the firewall tables in files; the state reports
// read back from a notify socket of the test's own.
#include "common/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/log.h"
#include "common/testing/log_capture.h"
#include "common/tests/fake_network.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/tests/test_support.h"

namespace {

// systemctl: "start" makes the unit active (unless start.fail exists), "stop" inactive;
// "is-active" prints the state. nft: tables are files below tables/.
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
constexpr const char* kNft = R"(#!/bin/bash
d=$(dirname "$0")
echo "nft $*" >> "$d/calls.log"
mkdir -p "$d/tables"
case "$1 $2" in
  "add table") touch "$d/tables/$4" ;;
  "list table") [ -e "$d/tables/$4" ] || exit 1 ;;
  "delete table") [ -e "$d/tables/$4" ] || exit 1; rm "$d/tables/$4" ;;
esac
exit 0
)";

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

class ServiceModes : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = dir_.put("bin/systemctl", kSystemctl);
    dir_.put("bin/nft", kNft);
    for (const char* tool : {"bin/systemctl", "bin/nft"})
      std::filesystem::permissions(dir_.file(tool), std::filesystem::perms::owner_all);
    ASSERT_TRUE(platform::create_folders(dir_.file("units")));
    net_.set({{lan_adapter("eth0", "10.77.0.2")}, true, false});
  }
  std::string calls() { return platform::read_file(dir_.file("bin/calls.log")).value_or(""); }
  void forget_calls() { platform::delete_file(dir_.file("bin/calls.log")); }
  std::string run(int (*mode)(const ServiceProgram&), int* rc) {
    ::testing::internal::CaptureStdout();
    *rc = mode(program());
    return ::testing::internal::GetCapturedStdout();
  }

  testsupport::TempDir dir_;
  std::string tools_;
  testsupport::EnvScope systemctl_{"ORVEL_SYSTEMCTL", dir_.file("bin/systemctl")};
  testsupport::EnvScope nft_{"ORVEL_NFT", dir_.file("bin/nft")};
  testsupport::EnvScope units_{"ORVEL_UNIT_DIR", dir_.file("units")};
  FakeNetwork net_;
};

const std::string kFirewallCalls =
    "nft add table inet Halvex\n"
    "nft add chain inet Halvex input { type filter hook input priority 0 ; policy accept ; }\n"
    "nft add rule inet Halvex input ip saddr { 10.77.0.0/24 } tcp dport { 8300, 8301 } accept\n"
    "nft add rule inet Halvex input ip saddr { 10.77.0.0/24 } udp dport { 1900 } accept\n";

TEST_F(ServiceModes, InstallWritesTheUnitAddsOneRuleAndStarts) {
  int rc = -1;
  EXPECT_EQ(run(install_service, &rc),
            "Service \"Orvel Dravik Network Renderer\" installed (Automatic, runs as Local System).\n"
            "Firewall rule: added.\n"
            "Service started.\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(calls(),
            "systemctl daemon-reload\n"
            "systemctl enable Halvex.service\n"
            "nft delete table inet Halvex\n" +
                kFirewallCalls +
                "systemctl start Halvex.service\n"
                "systemctl is-active Halvex.service\n");
  const std::string unit = platform::read_file(dir_.file("units/Halvex.service")).value_or("");
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + platform::exe_path() + "\"\n"), std::string::npos);

  // Installed and running: stopped, rewritten, one rule (the old table deleted), started.
  forget_calls();
  EXPECT_NE(run(install_service, &rc).find("Service started.\n"), std::string::npos);
  EXPECT_EQ(calls(),
            "systemctl stop Halvex.service\n"
            "systemctl is-active Halvex.service\n"
            "systemctl daemon-reload\n"
            "systemctl enable Halvex.service\n"
            "nft delete table inet Halvex\n" +
                kFirewallCalls +
                "systemctl start Halvex.service\n"
                "systemctl is-active Halvex.service\n");
}

TEST_F(ServiceModes, InstallReportsWhatDidNotHappen) {
  struct Case {
    const char* name;
    bool no_nft, start_fails, no_lan;
    std::string rule_line, start_line;
  };
  const Case cases[] = {
      {"start refused", false, true, false, "added", "could not be started now - it will start with the system"},
      {"no nft", true, false, false, "could not be added - allow Halvex on the local network by hand", "started"},
      {"no local network", false, false, true, "could not be added - allow Halvex on the local network by hand", "started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::EnvScope nft("ORVEL_NFT", c.no_nft ? dir_.file("bin/none") : dir_.file("bin/nft"));
    if (c.start_fails) dir_.put("bin/start.fail", "");
    net_.set({c.no_lan ? std::vector<platform::Adapter>{loopback_adapter()}
                       : std::vector<platform::Adapter>{lan_adapter("eth0", "10.77.0.2")},
              true, false});
    int rc = -1;
    const std::string out = run(install_service, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("Firewall rule: " + c.rule_line + ".\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Service " + c.start_line + ".\n"), std::string::npos) << out;
    platform::delete_file(dir_.file("bin/start.fail"));
    platform::delete_file(dir_.file("bin/state"));
  }
}

TEST_F(ServiceModes, WithoutAServiceManagerTheModesFail) {
  testsupport::EnvScope units("ORVEL_UNIT_DIR", dir_.file("no/such/folder"));
  int rc = -1;
  EXPECT_EQ(run(install_service, &rc),
            "Could not open the service manager (error 2) - run as administrator.\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(run(uninstall_service, &rc),
            "Could not open the service manager (error 2) - run as administrator.\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(calls(), "");
}

TEST_F(ServiceModes, UninstallSaysWhatItRemoved) {
  int rc = -1;
  EXPECT_EQ(run(uninstall_service, &rc), "Service not installed.\nNo firewall rule to remove.\n");
  EXPECT_EQ(rc, 0);
  run(install_service, &rc);
  forget_calls();
  EXPECT_EQ(run(uninstall_service, &rc), "Service removed.\nFirewall rule removed.\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(calls(),
            "systemctl stop Halvex.service\n"
            "systemctl is-active Halvex.service\n"
            "systemctl disable Halvex.service\n"
            "systemctl daemon-reload\n"
            "nft list table inet Halvex\n"
            "nft delete table inet Halvex\n"
            "nft list table inet Halvex\n");
  EXPECT_FALSE(platform::path_exists(dir_.file("units/Halvex.service")));
}

TEST_F(ServiceModes, RestartAfterWaitsForTheOldProcessThenStarts) {
  int rc = -1;
  run(install_service, &rc);
  dir_.put("bin/state", "inactive\n");
  forget_calls();
  platform::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"0.5"};
  platform::Process old;
  ASSERT_EQ(platform::process_spawn(sleeper, &old), platform::kProcessOk);
  const uint64_t t0 = platform::monotonic_ms();
  EXPECT_EQ(restart_service_after(program(), old.pid), 0);
  EXPECT_GE(platform::monotonic_ms() - t0, 400u);
  EXPECT_EQ(calls(), "systemctl is-active Halvex.service\nsystemctl start Halvex.service\n");
  process_wait(old, 1000);
  process_close(old);

  platform::delete_file(dir_.file("units/Halvex.service"));
  EXPECT_EQ(restart_service_after(program(), 999999), 1);  // not installed
}

TEST(ServiceUnit, SystemdAcceptsTheUnit) {
  testsupport::TempDir dir;
  platform::ServiceUnit unit;
  unit.name = "orvel-test-unit";
  unit.description = "Orvel Dravik Network Renderer - test";
  unit.executable = "/bin/true";
  unit.after = {"network-online.target", "sound.target"};
  const std::string path = dir.put("orvel-test-unit.service", platform::service_unit_text(unit));
  if (!platform::path_exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  const int rc = platform::run_hidden_and_wait("/usr/bin/systemd-analyze", {"verify", path}, 30000);
  EXPECT_EQ(rc, 0);
}

std::atomic<int> stops{0};
void count_stop() { ++stops; }

TEST(ServiceReports, NotifyMessagesCheckpointsAndControls) {
  testsupport::TempDir dir;
  const std::string sock = dir.file("notify");
  const int listener = platform::notify_listener_open(sock);
  ASSERT_GE(listener, 0);
  testsupport::EnvScope env("NOTIFY_SOCKET", sock);
  service_state_reset_for_tests(true, count_stop);
  stops = 0;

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
  EXPECT_EQ(platform::notify_listener_receive(listener, 100), "");

  EXPECT_EQ(service_control_handler(kControlInterrogate), 0u);
  EXPECT_EQ(service_control_handler(kControlStop), 0u);
  EXPECT_EQ(service_control_handler(kControlPreshutdown), 0u);  // a second stop: nothing
  EXPECT_EQ(service_control_handler(99), 120u);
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
  const struct { int lowest; uint32_t control; const char* line; } cases[] = {
      {LOG_INFO, kControlStop, "[INFO] [service] stop requested\n"},
      {LOG_INFO, kControlShutdown, "[INFO] [service] the system is shutting down\n"},
      {LOG_WARN, kControlStop, nullptr},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    set_lowest_log_level(c.lowest);
    service_state_reset_for_tests(true, nullptr);
    EXPECT_EQ(service_control_handler(c.control), 0u);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
  set_lowest_log_level(LOG_DEBUG);
  service_state_reset_for_tests(false, nullptr);
}

}  // namespace
