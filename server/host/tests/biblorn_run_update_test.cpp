// The whole media server run as the service with the loopback update site in its test
// LAN: the start-up check finds the update, the setup page sees it offered, its install
// action (no renderer runs, so nothing plays) starts the (fake) updater.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>

#include "common/testing/update_run.h"
#include "platform/system.h"
#include "platform/tests/testlan.h"

namespace {

const std::string kBiblorn = std::string(ORVEL_BINARY_DIR) + "/server/Biblorn";

TEST(BiblornRunUpdate, CheckOfferInstallStartsTheUpdater) {
  RUN_INSIDE_TEST_LAN();
  testupdate::ServiceRun run;
  const std::string log = run.data() + "/Biblorn/Biblorn.log";
  ASSERT_TRUE(run.start(kBiblorn, "Biblorn/Biblorn.ini",
                        "httpPort=18330\neventPort=18331\nupdateMode=ask\nlogFile=" + log + "\nlogLevel=1\n"));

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
  EXPECT_TRUE(run.updater_ran("server"));
  // The long poll now answers at once with the suite being installed.
  const auto wait = client.Get("/api/update-wait");
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->body, "{\"updating\":\"2026.11\"}");
}

}  // namespace
