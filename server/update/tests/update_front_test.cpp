// The media server's update front end: the automatic install against the renderer's
// named events (held by a helper process), the long poll, the texts, the status JSON and
// the update routes on the setup API, with the loopback update site and a fake updater.
// Waits run scaled down through the test setting.
#include "server/update/update_front.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/service.h"
#include "common/testing/update_site.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "server/host/server_log.h"
#include "server/setup/tests/setup_test_support.h"
#include "update/state_files.h"

namespace {

// The tests run the real update front inside the test process and replace what surrounds it: a
// loopback site offers the update, a fake updater records its start in a file, and helper
// processes hold the renderer's events. begin() writes the mode to the ini file, starts the front
// and returns when its first check is over. After that a test watches the record file, the front's
// state and the log. A renderer has to be set up before begin(), because the first check may
// already install.
const std::string kFakeUpdater = std::string(ORVEL_BINARY_DIR) + "/update/fake_updater";
const std::string kHolder = std::string(ORVEL_BINARY_DIR) + "/platform/event_holder";
constexpr double kScale = 0.004;  // 10 minutes are 2.4 s, 300 s are 1.2 s
// 600,000 ms times kScale; it has to follow when the scale changes, as does the 300,000 ms behind
// kPollMs.
constexpr uint32_t kQuietMs = 2400;
constexpr uint32_t kPollMs = 1200;

using testsupport::wait_until;

// The update front end's surroundings: data and program folders, lock folder, the site.
class ServerFront : public setuptest::SetupApi {
 protected:
  // The environment is redirected in the initializer list, so it is in place before SetUp and
  // before begin() starts the front. Failures here use EXPECT because gtest's ASSERT returns from
  // the function, which a constructor does not allow.
  ServerFront()
      : data_("ProgramData", dir_.str("data")),
        programs_("ProgramFiles", dir_.str("programs")),
        locks_("ORVEL_LOCK_DIR", dir_.str("locks")),
        record_("ORVEL_FAKE_UPDATER_RECORD", dir_.file("record.txt")),
        scale_("ORVEL_TEST_WAIT_SCALE", std::to_string(kScale)) {
    site_.use_here();
    // 0.5.0 is the version that the messages and the status name.
    site_.offer("0.7.0", "0.5.0");
    EXPECT_TRUE(platform::create_folders(dir_.str("data/Orvel Audio")));
    EXPECT_TRUE(platform::create_folders(dir_.str("programs/Orvel Audio")));
    EXPECT_TRUE(platform::copy_file(kFakeUpdater, dir_.str("programs/Orvel Audio/fennick")));
    // Installs are refused unless the server runs as the service, so the tests pretend that it
    // does.
    service_state_reset_for_tests(true, nullptr);
  }
  // Runs after TearDown. A holder is terminated, waited for up to 5 seconds and then closed, so
  // none is left over for the next test.
  ~ServerFront() override {
    for (platform::Process& p : holders_) {
      platform::process_terminate(p);
      platform::process_wait(p, 5000);
      platform::process_close(p);
    }
  }
  // The same path that start() gives the server, so the front and the routes share one ini file.
  std::string ini() const { return folder_ + "/Biblorn.ini"; }
  void begin(const std::string& mode) {
    ASSERT_TRUE(platform::write_file_replace(ini(), "updateMode=" + mode + "\n", platform::ReplaceMode::kReplaceOnly));
    server_update_client_start(ini());
    ASSERT_TRUE(wait_until([] { return !state().busy; }));
  }
  // A renderer's events: steps as the holder takes them.
  void renderer(const std::vector<std::string>& steps) {
    // Returns only when the holder reports ready, so its events exist before the front looks for
    // them.
    holders_.push_back(testsupport::spawn_until_ready(kHolder, steps));
  }
  // Copies the state under the lock, because the front's own threads change it; callers read the
  // copy without holding anything.
  static UpdateFrontState state() {
    UpdateFront& f = server_update_front();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.state;
  }
  // The fake updater writes this file, so its presence shows that the process really ran, not only
  // that the front meant to start it.
  bool updater_started(uint32_t ms) {
    return wait_until([this] { return platform::path_exists(dir_.file("record.txt")); }, ms);
  }
  bool logged(const std::string& text) {
    // Log lines go through stderr, which SetUp reopened on the log file; anything still buffered
    // would be missing from the text read next.
    std::fflush(stderr);
    return log_text().find(text) != std::string::npos;
  }
  size_t count(const std::string& text) {
    std::fflush(stderr);
    const std::string log = log_text();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Has to stay the first member: the scopes below take their paths from it, and as members are
  // destroyed in reverse, the environment is restored before the folder goes.
  testsupport::TempDir dir_;
  testsupport::EnvScope data_, programs_, locks_, record_, scale_;
  testupdate::UpdateSite site_;
  std::vector<platform::Process> holders_;
};

// Each event is created with its name and first state: playing is off, stopped is on.
const std::vector<std::string> kStopped = {"create", "Global\\OrvelAudioRendererPlaying", "0",
                                           "create", "Global\\OrvelAudioRendererStopped", "1"};

TEST_F(ServerFront, NoRendererRunningInstallsRightAfterTheCheck) {
  // No events exist at all, which counts as not playing and also spares the install the 10-minute
  // wait.
  EXPECT_FALSE(renderer_playing_now());
  begin("all");
  ASSERT_TRUE(updater_started(10000));
  EXPECT_TRUE(logged("[INFO] [update] installing 0.5.0 automatically (Install all automatically, nothing playing)\n"))
      << log_text();
  // Polled, because the message may be set a moment after the updater has started.
  EXPECT_TRUE(wait_until([] {
    return state().message == "installing 0.5.0 automatically - the media server and the renderer stop and start again";
  }));
  const std::string args = platform::read_file(dir_.file("record.txt")).value_or("");
  EXPECT_NE(args.find("arg --suite\narg 2026.11\n"), std::string::npos) << args;
}

TEST_F(ServerFront, AStoppedRendererIsWaitedOnAndTheModeCountsWhenTheWaitEnds) {
  renderer(kStopped);
  const uint64_t start = platform::monotonic_ms();
  begin("all");
  // That line belongs to a renderer that is playing; for a stopped one the wait starts without it.
  EXPECT_FALSE(logged("installs automatically once the renderer"));
  // A second check while the install waits starts no second wait.
  std::string message;
  ASSERT_TRUE(server_request_update_check(&message));
  ASSERT_TRUE(wait_until([] { return !state().busy; }));
  // "ask" before the 10 minutes are over: the wait ends without an install.
  ASSERT_TRUE(server_set_update_mode("ask", &message));
  // Sleeps until 2.9 s after the start, half a second past the scaled wait: if 300 ms have gone,
  // 2,600 remain.
  platform::sleep_ms(kQuietMs + 500 - static_cast<uint32_t>(platform::monotonic_ms() - start));
  EXPECT_FALSE(platform::path_exists(dir_.file("record.txt")));
  // "all" again: its check arms a new wait, which installs 10 minutes later.
  const uint64_t again = platform::monotonic_ms();
  ASSERT_TRUE(server_set_update_mode("all", &message));
  EXPECT_EQ(message, "saved - checking and installing the update");
  ASSERT_TRUE(updater_started(kQuietMs * 4));
  // At least 2,160 ms, so the new wait runs its full time and does not use up the rest of the
  // first. The tenth taken off allows for timer inaccuracy.
  EXPECT_GE(platform::monotonic_ms() - again, kQuietMs * 9 / 10);
  // The bracket limits the search to the log line, as the status message goes on with a dash. One
  // match shows that the repeated checks did not lead to a second install.
  EXPECT_EQ(count("installing 0.5.0 automatically ("), 1u);
}

TEST_F(ServerFront, APlayingRendererIsWaitedOnUntilItStayedStoppedForTenMinutes) {
  // After reporting ready the holder plays for 600 real milliseconds, which the scale does not
  // shorten. Then it clears playing before it sets stopped, so the two are never on together.
  renderer({"create", "Global\\OrvelAudioRendererPlaying", "1", "create", "Global\\OrvelAudioRendererStopped", "0",
            "ready", "-", "sleep", "600", "reset", "Global\\OrvelAudioRendererPlaying", "set",
            "Global\\OrvelAudioRendererStopped"});
  const uint64_t start = platform::monotonic_ms();
  EXPECT_TRUE(renderer_playing_now());
  begin("all");
  EXPECT_TRUE(logged("[INFO] [update] update 0.5.0 installs automatically once the renderer has been stopped for "
                     "10 minutes\n"))
      << log_text();
  std::string message;
  // Has to run within those 600 ms. Without force a playing renderer blocks the install.
  EXPECT_FALSE(server_install_update_now(false, &message));
  EXPECT_EQ(message, "music is playing - installing stops it");
  ASSERT_TRUE(updater_started(kQuietMs * 4));
  // 600 ms of playing plus 2,160 ms of quiet: the 10 minutes count from the stop, not from the
  // check.
  EXPECT_GE(platform::monotonic_ms() - start, 600 + kQuietMs * 9 / 10);
}

TEST_F(ServerFront, ActionTextsAndTheExactStatus) {
  begin("ask");
  struct Case {
    const char* name;
    std::function<bool(std::string*)> action;
    bool ok;
    std::string message;
  };
  // Mode words are matched exactly, capitals included. The console case passes force, so only the
  // missing service can refuse it, and it restores the service state before its result is
  // compared.
  const Case cases[] = {
      {"mode All", [](std::string* m) { return server_set_update_mode("All", m); }, false, "unknown setting"},
      {"mode empty", [](std::string* m) { return server_set_update_mode("", m); }, false, "unknown setting"},
      {"mode ask", [](std::string* m) { return server_set_update_mode("ask", m); }, true, "saved"},
      {"console install",
       [](std::string* m) {
         service_state_reset_for_tests(false, nullptr);
         const bool ok = server_install_update_now(true, m);
         service_state_reset_for_tests(true, nullptr);
         return ok;
       },
       false, "updates install only when the server runs as the Windows service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(c.action(&message), c.ok);
    EXPECT_EQ(message, c.message);
  }
  UpdateManifest m;
  // A quote and a backslash in the name show two treatments: the status escapes them, the long
  // poll leaves them out.
  m.suite = "2026.\"11\\";
  ASSERT_TRUE(write_updating_marker("renderer", m));
  set_message(server_update_front(), "tab\there");
  // Compared as a whole, so the order of the fields counts, and the server's own version and date
  // have to be changed here with each release.
  EXPECT_EQ(server_update_status_json(),
            "{\"orvel\":{\"product\":\"server\",\"version\":\"0.4.4\",\"release_date\":\"2026-11-26\","
            "\"update\":{\"available\":true,\"version\":\"0.5.0\",\"date\":\"2026-12-01\","
            "\"notes\":\"Gapless \\\"fix\\\"\",\"notes_url\":\"\",\"changed\":[\"renderer\"]}},"
            "\"updateMode\":\"ask\",\"busy\":false,\"message\":\"tab\\u0009here\",\"rendererPlaying\":false,"
            "\"updating\":\"2026.\\\"11\\\\\",\"service\":true}");
  // The long poll answers at once while an update is being installed, without the quote
  // and the backslash.
  EXPECT_EQ(update_wait_name(), "2026.11");
  platform::delete_file(updating_marker_path());

  std::string message;
  EXPECT_TRUE(server_set_update_mode("all", &message));
  EXPECT_EQ(message, "saved - checking and installing the update");
  EXPECT_TRUE(updater_started(10000));  // no renderer: the check's install follows at once
}

TEST_F(ServerFront, LongPollWakesOnAChangeEndsAfterItsTimeAndIsCapped) {
  // The check finds no offer, so no install gets in the way of the polls.
  site_.fail(404);
  begin("ask");
  // Woken by a change in the maker's data folder.
  std::thread writer([this] {
    // Gives the poll time to begin, so that it is woken by the change and does not find the marker
    // at once.
    platform::sleep_ms(150);
    UpdateManifest m;
    m.suite = "2026.12";
    write_updating_marker("renderer", m);
  });
  uint64_t start = platform::monotonic_ms();
  // As the page does: an empty answer is asked again (the write's temporary file is a
  // change of its own).
  std::string name;
  for (int i = 0; i < 5 && name.empty(); ++i) name = wait_installing_update_name(300);
  EXPECT_EQ(name, "2026.12");
  // Under 900 ms, less than one full poll of 1,200, so it was the change that ended the wait.
  EXPECT_LT(platform::monotonic_ms() - start, kPollMs * 3 / 4);
  writer.join();
  platform::delete_file(updating_marker_path());
  platform::sleep_ms(50);  // the deletion's own notification passes

  // Nothing happens: the scaled 300 s.
  start = platform::monotonic_ms();
  EXPECT_EQ(update_wait_name(), "");
  const uint64_t took = platform::monotonic_ms() - start;
  EXPECT_GE(took, kPollMs * 9 / 10);
  EXPECT_LT(took, kPollMs * 3);

  // One poll more than the cap: the oldest ends at once, the others run their time.
  std::vector<uint64_t> ended(kMaxUpdateWaits + 1, 0);
  std::vector<std::thread> polls;
  start = platform::monotonic_ms();
  for (size_t i = 0; i < ended.size(); ++i) {
    polls.emplace_back([&ended, i] {
      wait_installing_update_name(300);
      ended[i] = platform::monotonic_ms();
    });
    // The gap makes the starting order certain: poll 0 is the oldest when the last one exceeds the
    // cap.
    platform::sleep_ms(30);
  }
  for (std::thread& t : polls) t.join();
  // Poll 0 ends when the last one starts, so all the 30 ms gaps together have to fit into these
  // 600 ms.
  EXPECT_LT(ended[0] - start, kPollMs / 2);
  for (size_t i = 1; i < ended.size(); ++i) EXPECT_GE(ended[i] - start, kPollMs * 9 / 10) << i;
}

TEST_F(ServerFront, UpdateRoutesOnTheSetupApi) {
  begin("ask");
  start();
  httplib::Client c = client();
  const auto refused = c.Post("/api/update/refresh", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "{\"ok\":false,\"error\":\"forbidden\"}");
  struct Case {
    const char* action;
    const char* form;
    const char* reply;
  };
  // The order matters: "later" comes first so that the install is tried on a hidden offer, and the
  // install comes last because it starts the updater. A missing mode field is treated like an
  // unknown word.
  const Case cases[] = {
      {"later", "", R"({"ok":true,"message":"hidden until the next check"})"},
      {"mode", "mode=All", R"({"ok":false,"message":"unknown setting"})"},
      {"mode", "", R"({"ok":false,"message":"unknown setting"})"},
      // "later" hides the offer from the status only; nothing plays, so no force is needed.
      {"install", "force=true",
       R"({"ok":true,"message":"installing 0.5.0 - the media server and the renderer stop and start again"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.action) + " " + k.form);
    const auto r = c.Post("/api/update/" + std::string(k.action), setuptest::kSetup, k.form,
                          "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.reply);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_TRUE(updater_started(10000));
  EXPECT_TRUE(logged("[INFO] [setup] update/updates: later from 127.0.0.1: hidden until the next check\n"))
      << log_text();
  const auto status = c.Get("/api/update");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get_header_value("Cache-Control"), "no-store");
  // A hidden offer keeps all its fields with empty values, so the page finds the same shape either
  // way.
  EXPECT_NE(status->body.find("\"update\":{\"available\":false,\"version\":\"\",\"date\":\"\",\"notes\":\"\","
                              "\"notes_url\":\"\",\"changed\":[]}"),
            std::string::npos)
      << status->body;
  // Written by hand to stand for an install in progress. With the marker there, the wait route
  // answers at once and does not hold the request.
  UpdateManifest m;
  m.suite = "2026.11";
  ASSERT_TRUE(write_updating_marker("server", m));
  const auto wait = c.Get("/api/update-wait");  // no X-Setup needed
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->body, "{\"updating\":\"2026.11\"}");
}

}  // namespace
