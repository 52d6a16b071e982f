// The update route of the setup API in front of the renderer's update front end, against
// the loopback update site with a fake updater: what each action hands over, its reply
// and log line, and the guard.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <string>

#include "common/config/ini_file.h"
#include "common/testing/update_site.h"
#include "platform/fs.h"
#include "platform/tests/test_support.h"
#include "renderer/setup/tests/setup_test_support.h"
#include "update/update_client.h"

// In a file of its own: common/service.h and the renderer's transport states share names.
void renderer_runs_as_service_for_tests();

namespace {

using setuptest::LogToFile;
using setuptest::SetupServer;

// Posts update actions over real HTTP to a setup server and checks the reply, the log, the saved
// settings and the updater's trace. The fixture builds a throwaway machine first: temporary data,
// program and lock folders, an ini file and an update site with an offer, and only then starts the
// update client. The test sends its actions in a fixed order, because the client keeps its state
// from one request to the next.
const std::string kFakeUpdater = std::string(ORVEL_BINARY_DIR) + "/update/fake_updater";

// Member order matters: dir_ comes first because the environment scopes take their paths from it,
// and members are destroyed in reverse, so the folder outlives the scopes and the site.
class UpdateRoute : public ::testing::Test {
 protected:
  UpdateRoute()
      : data_("ProgramData", dir_.str("data")),
        programs_("ProgramFiles", dir_.str("programs")),
        locks_("ORVEL_LOCK_DIR", dir_.str("locks")),
        record_("ORVEL_FAKE_UPDATER_RECORD", dir_.file("record.txt")) {
    site_.use_here();
    site_.offer("0.7.0", "0.5.0");
    EXPECT_TRUE(platform::create_folders(dir_.str("data")));
    EXPECT_TRUE(platform::create_folders(dir_.str("programs/Orvel Audio")));
    EXPECT_TRUE(platform::copy_file(kFakeUpdater, dir_.str("programs/Orvel Audio/fennick")));
    EXPECT_TRUE(platform::write_file_replace(dir_.file("Halvex.ini"), "friendlyName=Den\r\nupdateMode=ask\r\n",
                                             platform::ReplaceMode::kReplaceOnly));
    renderer_runs_as_service_for_tests();
    // State 3 counts as playing although it is a pause, which is why the test expects the "music
    // is playing" refusal and "playing":true.
    update_client_start(dir_.file("Halvex.ini"), {[] { return 3u; }, nullptr});  // paused
    wait_until_not_busy();
  }
  // A check still running when the program ends would meet a TLS library already torn down.
  ~UpdateRoute() override { wait_until_not_busy(); }
  // Polls the status text every 5 ms for at most 10 s. Running out of time is silent, so a stuck
  // check shows up only in later expectations.
  static void wait_until_not_busy() {
    const uint64_t end = platform::monotonic_ms() + 10000;
    while (update_status_json().find("\"busy\":true") != std::string::npos && platform::monotonic_ms() < end)
      platform::sleep_ms(5);
  }
  static httplib::Result post(SetupServer& server, const std::string& action, const std::string& form,
                              bool setup = true) {
    httplib::Headers headers;
    if (setup) headers.insert({"X-Setup", "1"});
    return server.client().Post("/renderer/api/update/" + action, headers, form, "application/x-www-form-urlencoded");
  }
  testsupport::TempDir dir_;
  testsupport::EnvScope data_, programs_, locks_, record_;
  testupdate::UpdateSite site_;
};

TEST_F(UpdateRoute, EachActionHandsOverItsArgumentsAndAnswersItsOutcome) {
  LogToFile log;
  SetupServer server;
  struct Case {
    const char* action;
    const char* form;
    const char* reply;
  };
  // The order carries meaning. Both installs without an exact force=1 are refused, and the bad
  // modes are turned down before "all" is saved. "+all" decodes to a leading space and is not
  // trimmed. With force=1&force=0 the first value wins, so that install goes ahead even though
  // "later" has hidden the offer.
  const Case cases[] = {
      {"install", "", R"({"ok":false,"message":"music is playing - installing stops it"})"},
      {"install", "force=true", R"({"ok":false,"message":"music is playing - installing stops it"})"},
      {"mode", "mode=All", R"({"ok":false,"message":"unknown setting"})"},
      {"mode", "mode=+all", R"({"ok":false,"message":"unknown setting"})"},
      {"mode", "", R"({"ok":false,"message":"unknown setting"})"},
      {"later", "", R"({"ok":true,"message":"hidden until the next check"})"},
      {"mode", "mode=all", R"({"ok":true,"message":"saved - the update installs after 10 minutes of Stop"})"},
      {"install", "force=1&force=0",
       R"({"ok":true,"message":"installing 0.7.0 - the renderer and the media server stop and start again"})"},
      {"refresh", "", R"({"ok":true,"message":"checking"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.form);
    const auto res = post(server, c.action, c.form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
  // The install reply arrives before the updater has necessarily run, so its record file is
  // awaited for up to 10 s.
  const uint64_t end = platform::monotonic_ms() + 10000;
  while (!platform::path_exists(dir_.file("record.txt")) && platform::monotonic_ms() < end) platform::sleep_ms(5);
  EXPECT_TRUE(platform::path_exists(dir_.file("record.txt")));  // the fake updater ran
  // Reading the ini again shows that the mode reached the disk and the neighbouring friendlyName
  // survived the write.
  EXPECT_EQ(reload_config(dir_.file("Halvex.ini")).updateMode, "all");
  EXPECT_EQ(reload_config(dir_.file("Halvex.ini")).friendlyName, "Den");
  EXPECT_TRUE(log.contains("[INFO] [setup] updates: later from 127.0.0.1: hidden until the next check"));

  const auto refused = post(server, "refresh", "", false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"ok":false,"message":"forbidden"})");
  // Equal first and last positions mean there is no second such line: the refresh from the loop
  // was logged, the refused one was not.
  EXPECT_EQ(log.text().find("updates: refresh from"), log.text().rfind("updates: refresh from"));

  const auto status = server.client().Get("/renderer/api/update");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get_header_value("Cache-Control"), "no-store");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(status->body.rfind("{\"orvel\":{\"product\":\"renderer\",\"version\":\"0.6.7\",", 0), 0u) << status->body;
  EXPECT_NE(status->body.find(",\"autoPending\":true,\"playing\":true,\"service\":true}"), std::string::npos)
      << status->body;
}

}  // namespace
