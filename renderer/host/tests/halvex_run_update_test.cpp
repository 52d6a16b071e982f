// The whole renderer run as the service with the loopback update site in its test LAN:
// the start-up check finds the update, the setup page sees it offered, its install action
// starts the (fake) updater with the installer the renderer downloaded.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>

#include "common/testing/update_site.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "platform/tests/testlan.h"

namespace {

const std::string kHalvex = std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex";

TEST(HalvexRunUpdate, CheckOfferInstallStartsTheUpdater) {
  RUN_INSIDE_TEST_LAN();
  testsupport::TempDir dir;
  const std::string data = dir.str();
  const std::string log = data + "/Halvex/Halvex.log";
  dir.put("Halvex/Halvex.ini", "logFile=" + log +
                                   "\nstreamBufMb=4\noutputBufMb=4\nhttpPort=18320\neventPort=18321\npinCores=0\n"
                                   "updateMode=ask\n");
  testupdate::UpdateSite site;
  site.offer("0.7.0", "0.5.0");
  const int listener = platform::notify_listener_open(data + "/notify");
  ASSERT_GE(listener, 0);
  platform::SpawnOptions run;
  run.program = kHalvex;
  run.env = testupdate::service_program_env(site, data, data + "/notify");
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);

  ASSERT_TRUE(testlan::wait_for_text(log, "[INFO] [update] update available: 0.7.0", 30000))
      << platform::read_file(log).value_or("");
  httplib::Client client("127.0.0.1", 18320);
  const auto status = client.Get("/renderer/api/update");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("\"update\":{\"available\":true,\"version\":\"0.7.0\""), std::string::npos)
      << status->body;
  EXPECT_NE(status->body.find("\"service\":true}"), std::string::npos) << status->body;
  const auto install = client.Post("/renderer/api/update/install", {{"X-Setup", "1"}}, "",
                                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->body,
            R"({"ok":true,"message":"installing 0.7.0 - the renderer and the media server stop and start again"})");
  ASSERT_TRUE(testlan::wait_for_text(data + "/record.txt", "cwd ", 10000));
  const std::string record = platform::read_file(data + "/record.txt").value_or("");
  const std::string updates = data + "/Orvel Audio/Updates";
  EXPECT_NE(record.find("arg " + updates + "/run/fennick\narg --installer\narg " + updates +
                        "/setup-2026.11.exe\narg --sha256\narg " + site.installer_sha256() +
                        "\narg --size\narg 20000\narg --suite\narg 2026.11\ncwd "),
            std::string::npos)
      << record;
  EXPECT_EQ(platform::read_file(updates + "/setup-2026.11.exe").value_or(""), site.installer());
  EXPECT_NE(platform::read_file(data + "/Orvel Audio/updating.json").value_or("").find("\"by\":\"renderer\""),
            std::string::npos);

  ASSERT_EQ(platform::console_send(p.pid, platform::kConsoleShutdown), 0);
  if (platform::process_wait(p, 20000) != platform::kProcessOk) platform::process_terminate_group(p, 5000);
  platform::process_close(p);
  platform::notify_listener_close(listener);
}

}  // namespace
