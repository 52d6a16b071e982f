// The suite as a user installs and runs it: `cmake --install` into a prefix, the renderer
// and the media server started from the installed folder the way systemd starts a unit
// (nothing but the unit's environment, working folder "/", root, on four cores of the
// machine), with the machine's folders below a test root. Both find their folders, report
// ready, keep every placed thread on those cores, and an offered update reaches the
// installed updater, which runs the (fake) installer; a systemd-run that fails is
// reported and leaves nothing behind.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/testing/tools.h"
#include "common/testing/update_site.h"
#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "platform/tests/testlan.h"

namespace fs = std::filesystem;

namespace {

// A unit's processes get no more than this (and what the unit file sets).
constexpr const char* kUnitPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::set<int> cpu_list(const std::string& text) {
  std::set<int> cpus;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    const size_t dash = part.find('-');
    const int low = std::stoi(part.substr(0, dash));
    const int high = dash == std::string::npos ? low : std::stoi(part.substr(dash + 1));
    for (int n = low; n <= high; ++n) cpus.insert(n);
    at = end + 1;
  }
  return cpus;
}

// Every thread of the process and of its children, with the processors it may run on.
void threads_of(int pid, std::vector<std::pair<std::string, std::set<int>>>* out) {
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string status = platform::read_file(task.path() / "status").value_or("");
    const size_t at = status.find("Cpus_allowed_list:\t");
    if (at == std::string::npos) continue;
    const size_t start = at + 19;
    out->push_back({std::to_string(pid) + "/" + task.path().filename().string(),
                    cpu_list(status.substr(start, status.find('\n', start) - start))});
    std::string children = platform::read_file(task.path() / "children").value_or("");
    for (size_t p = 0; p < children.size();) {
      const size_t blank = children.find(' ', p);
      threads_of(std::stoi(children.substr(p, blank - p)), out);
      p = blank == std::string::npos ? children.size() : blank + 1;
    }
  }
}

// Waits for READY=1 on the listener.
bool ready(int listener, uint32_t ms) {
  const uint64_t end = platform::monotonic_ms() + ms;
  while (platform::monotonic_ms() < end)
    if (platform::notify_listener_receive(listener, 1000).find("READY=1") != std::string::npos) return true;
  return false;
}

TEST(InstalledSuite, RunsAsServicesFromTheInstalledFolderWithTheMachinesFolders) {
  RUN_INSIDE_TEST_LAN();
  if (platform::current_user_id() != 0) GTEST_SKIP() << "the services run as root";
  const std::optional<std::string> cmake = fixtures::find_tool("cmake");
  if (!cmake) GTEST_SKIP() << "no cmake";
  std::vector<int> mine;
  ASSERT_TRUE(platform::cpu_thread_affinity(&mine));
  if (mine.size() < 5) GTEST_SKIP() << "needs five processors, to give the suite four";
  const std::vector<int> four(mine.end() - 4, mine.end());
  std::string cores;
  for (int n : four) cores += (cores.empty() ? "" : ",") + std::to_string(n);

  testsupport::TempDir dir;
  const std::string prefix = dir.str("prefix");
  ASSERT_TRUE(fixtures::run_tool(*cmake, {"--install", ORVEL_BINARY_DIR, "--prefix", prefix}));
  const std::string installed = prefix + "/lib/orvel-dravik";
  for (const char* file : {"Halvex", "Biblorn", "fennick", "images/Orvel-icon-48.png", "Plugins"})
    ASSERT_TRUE(fs::exists(installed + "/" + file)) << file;

  // The machine: its root below the test's folder; systemctl and systemd-run stand-ins (a
  // systemd-run that fails while the file "fail" lies beside it).
  const std::string root = dir.str("root");
  const std::string systemctl = dir.put("bin/systemctl",
                                        "#!/bin/bash\necho \"$*\" >> \"$0.calls\"\n"
                                        "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\nexit 0\n");
  const std::string systemd_run = dir.put(
      "bin/systemd-run",
      "#!/bin/bash\necho \"$*\" >> \"$0.calls\"\n[ -e \"$(dirname \"$0\")/fail\" ] && exit 1\n"
      "while [[ $1 == --* ]]; do case $1 in --working-directory=*) cd \"${1#*=}\";; "
      "--setenv=*) export \"${1#--setenv=}\";; esac; shift; done\n\"$@\" > /dev/null 2>&1 &\n");
  for (const std::string& tool : {systemctl, systemd_run}) fs::permissions(tool, fs::perms::owner_all);
  testupdate::UpdateSite site;
  const std::string installer_ran = dir.file("installer-ran");
  site.set_installer("#!/bin/bash\necho \"$PWD $*\" > '" + installer_ran + "'\n");
  site.offer("0.7.0", "0.5.0");
  // Small buffers for a shared machine; the renderer still adds its device identity.
  const std::string data = root + "/var/lib";
  const std::string halvex_log = data + "/Halvex/Halvex.log";
  dir.put("root/var/lib/Halvex/Halvex.ini",
          "logFile=" + halvex_log + "\nlogLevel=1\nstreamBufMb=4\noutputBufMb=4\npinCores=1\nupdateMode=ask\n");

  struct Program {
    std::string name;
    int listener = -1;
    platform::Process process;
  };
  Program programs[] = {{"Halvex"}, {"Biblorn"}};
  for (Program& program : programs) {
    const std::string sock = dir.file("notify-" + program.name);
    program.listener = platform::notify_listener_open(sock);
    ASSERT_GE(program.listener, 0);
    platform::SpawnOptions o;
    o.program = "/usr/bin/taskset";
    o.args = {"-c", cores, "/usr/bin/env", "-i", kUnitPath, "INVOCATION_ID=0123456789abcdef0123456789abcdef",
              "NOTIFY_SOCKET=" + sock, "ORVEL_ROOT_PREFIX=" + root, "ORVEL_SYSTEMCTL=" + systemctl,
              "ORVEL_SYSTEMD_RUN=" + systemd_run, "ORVEL_NO_REALTIME=1",
              // No firewall of the machine is touched, nor any sound card.
              "ORVEL_FIREWALL_CMD=/nonexistent", "ORVEL_UFW=/nonexistent", "ORVEL_NFT=/nonexistent",
              "ORVEL_ALSA_CARDS=" + dir.file("no-cards.ini")};
    for (const std::string& entry : site.env()) o.args.push_back(entry);
    o.args.push_back(installed + "/" + program.name);
    o.cwd = "/";
    ASSERT_EQ(platform::process_spawn(o, &program.process), platform::kProcessOk);
  }
  const auto stop_all = [&] {
    for (Program& program : programs) {
      if (platform::process_running(program.process)) {
        platform::console_send(program.process.pid, platform::kConsoleShutdown);
        if (platform::process_wait(program.process, 20000) != platform::kProcessOk)
          platform::process_terminate_group(program.process, 5000);
      }
      platform::process_close(program.process);
      platform::notify_listener_close(program.listener);
    }
  };
  for (Program& program : programs) EXPECT_TRUE(ready(program.listener, 60000)) << program.name << " not ready";

  // Their files where the machine keeps them.
  EXPECT_NE(platform::read_file(data + "/Halvex/Halvex.ini").value_or("").find("\nudn=uuid:"), std::string::npos);
  EXPECT_NE(platform::read_file(data + "/Biblorn/Biblorn.ini").value_or("").find("udn=uuid:"), std::string::npos);
  EXPECT_TRUE(testlan::wait_for_text(halvex_log, "[INFO] [cpu] core layout written to " + data +
                                                     "/Orvel Audio/cpu-layout.json", 10000))
      << platform::read_file(halvex_log).value_or("");
  EXPECT_TRUE(testlan::wait_for_text(data + "/Biblorn/Biblorn.log", "starting as a Windows service", 10000));
  EXPECT_NE(platform::read_file(data + "/Orvel Audio/cpu-layout.json").value_or("").find("\"roles\""),
            std::string::npos);
  EXPECT_FALSE(fs::exists(installed + "/Halvex.ini"));
  EXPECT_FALSE(fs::exists(installed + "/Biblorn.ini"));
  EXPECT_TRUE(fs::is_directory(root + "/run/Orvel Audio"));

  // Placed, and inside the four cores.
  ASSERT_TRUE(testlan::wait_for_text(data + "/Biblorn/Biblorn.log", "server placed on", 10000))
      << platform::read_file(data + "/Biblorn/Biblorn.log").value_or("");
  const std::set<int> allowed(four.begin(), four.end());
  for (Program& program : programs) {
    // READY=1 may come before the program's last threads (and the engine's) are up.
    std::vector<std::pair<std::string, std::set<int>>> threads;
    for (const uint64_t until = platform::monotonic_ms() + 30000;;) {
      threads.clear();
      threads_of(program.process.pid, &threads);
      if (threads.size() > 2 || platform::monotonic_ms() >= until) break;
      platform::sleep_ms(50);
    }
    EXPECT_GT(threads.size(), 2u) << program.name;
    for (const auto& [thread, cpus] : threads) {
      EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), cpus.begin(), cpus.end()))
          << program.name << " thread " << thread << " runs outside " << cores;
    }
  }

  // The update: first systemd-run fails, then it starts the installed updater.
  ASSERT_TRUE(testlan::wait_for_text(halvex_log, "[INFO] [update] update available: 0.7.0", 30000))
      << platform::read_file(halvex_log).value_or("");
  httplib::Client client("127.0.0.1", 8300);
  client.set_read_timeout(60, 0);
  const std::string suite_folder = data + "/Orvel Audio";
  dir.put("bin/fail", "");
  auto install = client.Post("/renderer/api/update/install", {{"X-Setup", "1"}}, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->body, R"x({"ok":false,"message":"update not started: cannot start fennick.exe (error 1067)"})x");
  EXPECT_FALSE(fs::exists(suite_folder + "/Updates/setup-2026.11.exe"));
  EXPECT_FALSE(fs::exists(suite_folder + "/updating.json"));
  platform::delete_file(dir.file("bin/fail"));
  install = client.Post("/renderer/api/update/install", {{"X-Setup", "1"}}, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->body,
            R"({"ok":true,"message":"installing 0.7.0 - the renderer and the media server stop and start again"})");
  EXPECT_TRUE(testlan::wait_for_text(installer_ran, suite_folder + "/Updates /VERYSILENT", 30000));
  EXPECT_TRUE(testlan::wait_for_text(suite_folder + "/Updates/update-result.json", "\"ok\":true", 30000));
  EXPECT_NE(platform::read_file(systemd_run + ".calls").value_or("").find(suite_folder + "/Updates/run/fennick --installer"),
            std::string::npos);
  stop_all();

  // The unit of a service installed from there starts the installed program.
  platform::SpawnOptions o;
  o.program = installed + "/Biblorn";
  o.args = {"--install-service"};
  o.env = {"ORVEL_ROOT_PREFIX=" + root, "ORVEL_SYSTEMCTL=" + systemctl, "ORVEL_UNIT_DIR=" + dir.str("bin"),
           "ORVEL_FIREWALL_CMD=/nonexistent", "ORVEL_UFW=/nonexistent", "ORVEL_NFT=/nonexistent"};
  int rc = -1;
  testsupport::output_of(o, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(platform::read_file(dir.file("bin/Biblorn.service")).value_or("").find("ExecStart=\"" + installed +
                                                                                   "/Biblorn\"\n"),
            std::string::npos);
}

}  // namespace
