// The whole media server run as the service with the loopback update site in its test
// LAN: the start-up check finds the update, the setup page sees it offered, its install
// action (no renderer runs, so nothing plays) starts the (fake) updater.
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

const std::string kBiblorn = std::string(ORVEL_BINARY_DIR) + "/server/Biblorn";

TEST(BiblornRunUpdate, CheckOfferInstallStartsTheUpdater) {
  RUN_INSIDE_TEST_LAN();
  testsupport::TempDir dir;
  const std::string data = dir.str();
  const std::string log = data + "/Biblorn/Biblorn.log";
  dir.put("Biblorn/Biblorn.ini", "httpPort=18330\neventPort=18331\nupdateMode=ask\nlogFile=" + log + "\nlogLevel=1\n");
  testupdate::UpdateSite site;
  site.offer("0.7.0", "0.5.0");
  const int listener = platform::notify_listener_open(data + "/notify");
  ASSERT_GE(listener, 0);
  platform::SpawnOptions run;
  run.program = kBiblorn;
  run.env = testupdate::service_program_env(site, data, data + "/notify");
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);

  ASSERT_TRUE(testlan::wait_for_text(log, "[INFO] [update] update available: 0.5.0", 30000))
      << platform::read_file(log).value_or("");
  httplib::Client client("127.0.0.1", 18330);
  const auto status = client.Get("/api/update");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("\"update\":{\"available\":true,\"version\":\"0.5.0\""), std::string::npos)
      << status->body;
  EXPECT_NE(status->body.find("\"rendererPlaying\":false,\"updating\":\"\",\"service\":true}"), std::string::npos)
      << status->body;
  const auto refused = client.Post("/api/update/install", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  const auto install =
      client.Post("/api/update/install", {{"X-Setup", "1"}}, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->body,
            R"({"ok":true,"message":"installing 0.5.0 - the media server and the renderer stop and start again"})");
  ASSERT_TRUE(testlan::wait_for_text(data + "/record.txt", "cwd ", 10000));
  const std::string record = platform::read_file(data + "/record.txt").value_or("");
  const std::string updates = data + "/Orvel Audio/Updates";
  EXPECT_NE(record.find("arg " + updates + "/run/fennick\narg --installer\narg " + updates +
                        "/setup-2026.11.exe\narg --sha256\narg " + site.installer_sha256() +
                        "\narg --size\narg 20000\narg --suite\narg 2026.11\ncwd "),
            std::string::npos)
      << record;
  // The long poll now answers at once with the suite being installed.
  const auto wait = client.Get("/api/update-wait");
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->body, "{\"updating\":\"2026.11\"}");

  ASSERT_EQ(platform::console_send(p.pid, platform::kConsoleShutdown), 0);
  if (platform::process_wait(p, 20000) != platform::kProcessOk) platform::process_terminate_group(p, 5000);
  platform::process_close(p);
  platform::notify_listener_close(listener);
}

}  // namespace
