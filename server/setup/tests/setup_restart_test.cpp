// The whole media server in a test LAN: a new identity from the setup API is written to
// Biblorn.ini, and the console program hands over to a new instance started with
// --wait-pid and the old process id, which then answers the setup page with another
// instance id and the new udn.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "platform/tests/testlan.h"
#include "server/host/server_config.h"

namespace {

const std::string kBiblorn = std::string(ORVEL_BINARY_DIR) + "/server/Biblorn";

// The "instance" member of a status answer; empty when there is none.
std::string instance_of(const std::string& status) {
  const std::string key = "\"instance\":\"";
  const size_t at = status.find(key);
  if (at == std::string::npos) return {};
  const size_t end = status.find('"', at + key.size());
  return status.substr(at + key.size(), end - at - key.size());
}

TEST(BiblornRestart, NewIdentityRestartsTheConsoleProgramWithWaitPid) {
  RUN_INSIDE_TEST_LAN();
  testsupport::TempDir dir;
  platform::SpawnOptions run;
  run.program = kBiblorn;
  run.env = {"ProgramData=" + dir.str()};
  platform::Process old;
  ASSERT_EQ(platform::process_spawn(run, &old), platform::kProcessOk);
  const std::string log = dir.file("Biblorn/Biblorn.log");
  const int old_pid = old.pid;
  ASSERT_TRUE(testlan::wait_for_text(log, "HTTP server listening on port 9400", 30000));
  httplib::Client client("10.77.0.2", 9400);
  client.set_read_timeout(10, 0);
  std::string before;
  for (int i = 0; i < 100 && before.empty(); ++i) {
    if (auto res = client.Get("/api/status")) before = instance_of(res->body);
    if (before.empty()) platform::sleep_ms(50);
  }
  ASSERT_EQ(before.rfind(std::to_string(old_pid) + "-", 0), 0u) << before;
  ServerConfig first;
  ASSERT_TRUE(read_server_ini(first, dir.file("Biblorn/Biblorn.ini")));

  const auto res = client.Post("/api/new-identity", {{"X-Setup", "1"}}, "", "text/plain");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  ServerConfig stored;
  ASSERT_TRUE(read_server_ini(stored, dir.file("Biblorn/Biblorn.ini")));
  EXPECT_NE(stored.udn, first.udn);
  EXPECT_NE(res->body.find("\"udn\":\"" + stored.udn + "\",\"restartUrl\":\"http://10.77.0.2:9400/setup\""),
            std::string::npos)
      << res->body;

  // The old process ends by itself with exit code 0 ...
  ASSERT_EQ(platform::process_wait(old, 15000), platform::kProcessOk);
  EXPECT_EQ(old.exit_code, 0);
  platform::process_close(old);
  // ... and a new one answers with another instance id and the new identity.
  std::string after;
  for (int i = 0; i < 300 && (after.empty() || after == before); ++i) {
    if (auto r = client.Get("/api/status")) after = instance_of(r->body);
    if (after.empty() || after == before) platform::sleep_ms(100);
  }
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after, before);
  const int new_pid = std::stoi(after.substr(0, after.find('-')));
  const std::string cmdline = platform::read_file("/proc/" + std::to_string(new_pid) + "/cmdline").value_or("");
  EXPECT_NE(cmdline.find(std::string("--wait-pid\0", 11) + std::to_string(old_pid) + std::string("\0", 1)),
            std::string::npos)
      << cmdline;
  const auto description = client.Get("/description.xml");
  ASSERT_TRUE(description);
  EXPECT_NE(description->body.find("<UDN>" + stored.udn + "</UDN>"), std::string::npos);
  EXPECT_NE(platform::read_file(log).value_or("").find("[INFO] [setup] restarting with the new settings\n"),
            std::string::npos);
  // The new instance was started by the old one; it is ended here by its id.
  ASSERT_EQ(platform::console_send(new_pid, platform::kConsoleCtrlC), 0);
  for (int i = 0; i < 100 && platform::process_exists(new_pid); ++i) platform::sleep_ms(50);
  EXPECT_FALSE(platform::process_exists(new_pid));
}

}  // namespace
