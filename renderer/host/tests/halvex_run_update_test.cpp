// The whole renderer run as the service with the loopback update site in its test LAN:
// the start-up check finds the update, the setup page sees it offered, its install action
// starts the (fake) updater with the installer the renderer downloaded.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>

#include "common/testing/update_run.h"
#include "platform/system.h"
#include "platform/tests/testlan.h"

namespace {

const std::string kHalvex = std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex";

TEST(HalvexRunUpdate, CheckOfferInstallStartsTheUpdater) {
  RUN_INSIDE_TEST_LAN();
  testupdate::ServiceRun run;
  const std::string log = run.data() + "/Halvex/Halvex.log";
  ASSERT_TRUE(run.start(kHalvex, "Halvex/Halvex.ini",
                        "logFile=" + log +
                            "\nstreamBufMb=4\noutputBufMb=4\nhttpPort=18320\neventPort=18321\npinCores=0\n"
                            "updateMode=ask\n"));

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
  EXPECT_TRUE(run.updater_ran("renderer"));
}

}  // namespace
