// The renderer's update front end with a fake engine state, a fake updater program and the
// loopback update site; the 10-minute wait runs scaled down through the test setting.
#include "update/update_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "common/log.h"
#include "common/service.h"
#include "common/testing/update_site.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "update/playback_hook.h"
#include "update/state_files.h"

namespace {

const std::string kFakeUpdater = std::string(ORVEL_BINARY_DIR) + "/update/fake_updater";
constexpr double kScale = 0.002;  // 10 minutes are 1.2 s
// The 600000 ms wait of update_client.cpp times kScale, 600000 * 0.002 = 1200. It has to change
// together with either of them, since the sleeps below are fractions and multiples of it.
constexpr uint32_t kQuietMs = 1200;

// What the engine_state hook reports. Tests set it on their own thread while threads of the front
// end read it, hence the atomic.
std::atomic<uint32_t> engine{0};
// Runs on across the tests of this process and is not reset by the fixture, so a test compares it
// with a value taken beforehand.
std::atomic<int> wakes{0};

using testsupport::wait_until;

class RendererFront : public ::testing::Test {
 protected:
  RendererFront()
      : data_("ProgramData", dir_.str("data")),
        programs_("ProgramFiles", dir_.str("programs")),
        locks_("ORVEL_LOCK_DIR", dir_.str("locks")),
        record_("ORVEL_FAKE_UPDATER_RECORD", dir_.file("record.txt")),
        scale_("ORVEL_TEST_WAIT_SCALE", std::to_string(kScale)),
        ini_(dir_.file("Halvex.ini")) {
    site_.use_here();
    site_.offer("0.7.0", "0.5.0");
    EXPECT_TRUE(platform::create_folders(dir_.str("data")));
    EXPECT_TRUE(platform::create_folders(dir_.str("programs/Orvel Audio")));
    EXPECT_TRUE(platform::copy_file(kFakeUpdater, dir_.str("programs/Orvel Audio/fennick")));
    log_ = dir_.file("log.txt");
    platform::reopen_stream_append(stderr, log_);
    set_logging(true);
    // With false here run_update_check would return before arming anything, and no test would see
    // an automatic install.
    service_state_reset_for_tests(true, nullptr);
    // A test before this one may have left 2 or 3 behind, which would count as playing.
    engine = 0;
  }
  ~RendererFront() override {
    // Threads of the front end may still be at work; they find the files gone.
    std::fflush(stderr);
    platform::reopen_stream_append(stderr, "/dev/null");
  }
  // The mode is written first because the start-up check reads it from the ini file.
  // update_client_start sets busy before it returns and the check clears it at its end, so once
  // busy is false the check has decided, and any install it starts itself has been tried.
  void start(const std::string& mode) {
    mode_file(mode);
    update_client_start(ini_, {[] { return engine.load(); }, [] { ++wakes; }});
    ASSERT_TRUE(wait_until([] { return !busy(); }));
  }
  void mode_file(const std::string& mode) {
    ASSERT_TRUE(platform::write_file_replace(ini_, "friendlyName=Den\r\nupdateMode=" + mode + "\r\n",
                                             platform::ReplaceMode::kReplaceOnly));
  }
  static bool busy() {
    UpdateFront& f = renderer_update_front();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.state.busy;
  }
  static UpdateFrontState state() {
    UpdateFront& f = renderer_update_front();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.state;
  }
  bool updater_started(uint32_t ms) {
    return wait_until([this] { return platform::path_exists(dir_.file("record.txt")); }, ms);
  }
  // Returns the whole log so far, or an empty string when it cannot be read; the flush brings
  // buffered lines of this process into the file first.
  std::string log() {
    std::fflush(stderr);
    return platform::read_file(log_).value_or("");
  }
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
  testsupport::TempDir dir_;
  testsupport::EnvScope data_, programs_, locks_, record_, scale_;
  testupdate::UpdateSite site_;
  std::string ini_;
  std::string log_;
};

TEST_F(RendererFront, NothingPlayingAtStartInstallsAtOnceAndLeavesNoMessage) {
  start("all");
  ASSERT_TRUE(updater_started(10000));
  EXPECT_TRUE(logged("[INFO] [update] start-up check: ok, Orvel Audio suite 2026.11\n")) << log();
  EXPECT_TRUE(logged("[INFO] [update] update available: 0.7.0\n"));
  EXPECT_TRUE(logged("[INFO] [update] installing 0.7.0 automatically (at start-up, nothing playing)\n"));
  const UpdateFrontState s = state();
  // auto_install_update has put its "installing" text there, and run_startup_check clears it under
  // the same lock as busy, so start() cannot return with it still showing.
  EXPECT_EQ(s.message, "");
  EXPECT_FALSE(s.auto_pending);
  const std::string args = platform::read_file(dir_.file("record.txt")).value_or("");
  EXPECT_NE(args.find("arg --suite\narg 2026.11\n"), std::string::npos) << args;
}

TEST_F(RendererFront, APlayingStartWaitsForTenQuietMinutesAfterAStop) {
  // Set before start(), so the check finds the engine playing, arms the install and leaves it to a
  // later Stop.
  engine = 2;
  start("all");
  EXPECT_TRUE(logged("[INFO] [update] update 0.7.0 installs automatically once nothing has played for 10 minutes\n"))
      << log();
  EXPECT_TRUE(state().auto_pending);
  // Stop, play again half-way, stop again: the install comes a full wait after the second Stop.
  engine = 0;
  on_playback_state(0);
  EXPECT_TRUE(state().waiting);
  platform::sleep_ms(kQuietMs / 2);
  engine = 2;
  on_playback_state(2);
  // 600 ms after the first Stop plus these 900 ms make 1500 ms, more than the 1200 ms wait; had
  // playing not ended that wait, record.txt would be there by now.
  platform::sleep_ms(kQuietMs * 3 / 4);
  EXPECT_FALSE(platform::path_exists(dir_.file("record.txt")));
  EXPECT_FALSE(state().waiting);
  engine = 0;
  const uint64_t stop = platform::monotonic_ms();
  on_playback_state(0);
  on_playback_state(0);  // a second Stop does not restart the wait
  ASSERT_TRUE(updater_started(10000));
  // A tenth is allowed for timer differences: at least 1080 of the 1200 ms must have passed.
  EXPECT_GE(platform::monotonic_ms() - stop, kQuietMs * 9 / 10);
  EXPECT_TRUE(logged("[INFO] [update] installing 0.7.0 automatically (nothing played for 10 minutes)\n"));
  // The message is written after start_update has returned, which can be later than the appearance
  // of record.txt, so it is polled for.
  EXPECT_TRUE(wait_until([] {
    return state().message == "installing 0.7.0 automatically - the renderer and the media server stop and start again";
  })) << state().message;
}

TEST_F(RendererFront, PauseIsNoStopAndAConsoleRunNeverArms) {
  engine = 2;
  start("all");
  engine = 3;
  on_playback_state(3);
  // Twice the wait, 2400 ms: a pause mistaken for a Stop would have installed by then.
  platform::sleep_ms(kQuietMs * 2);
  EXPECT_FALSE(platform::path_exists(dir_.file("record.txt")));
  EXPECT_TRUE(state().auto_pending);
  EXPECT_FALSE(state().waiting);

  service_state_reset_for_tests(false, nullptr);
  std::string message;
  ASSERT_TRUE(set_update_mode("ask", &message));
  EXPECT_FALSE(state().auto_pending);  // "ask" disarms
  // Written straight to the file: set_update_mode("all") would arm the install because an offer is
  // known, and the point here is that a check outside the service does not.
  mode_file("all");
  engine = 0;
  ASSERT_TRUE(request_update_check(&message));
  ASSERT_TRUE(wait_until([] { return !busy(); }));
  EXPECT_FALSE(state().auto_pending);
  EXPECT_EQ(state().message, "checked");
  EXPECT_FALSE(platform::path_exists(dir_.file("record.txt")));
}

TEST_F(RendererFront, AFailedCheckStillInstallsWhatAnEarlierOneFound) {
  start("ask");
  EXPECT_TRUE(state().offer.available);
  // The site fails from here on, so the offer the next check works with is the one start() found.
  site_.fail(500);
  mode_file("all");
  std::string message;
  ASSERT_TRUE(request_update_check(&message));
  ASSERT_TRUE(updater_started(10000));
  ASSERT_TRUE(wait_until([] { return !busy(); }));
  EXPECT_TRUE(logged("[INFO] [update] start-up check: failed - Orvel Audio website: HTTP 500\n")) << log();
  EXPECT_TRUE(logged("[INFO] [update] installing 0.7.0 automatically (found by a check, nothing playing)\n"));
}

TEST_F(RendererFront, ActionTexts) {
  start("ask");
  std::string message;
  struct Case {
    const char* name;
    std::function<bool(std::string*)> action;
    bool ok;
    std::string message;
  };
  // The cases run in this order and build on each other: the pause set by one still holds for
  // "mode all while paused", which therefore arms instead of installing, and for the forced
  // install at the end.
  const Case cases[] = {
      {"mode ALL", [](std::string* m) { return set_update_mode("ALL", m); }, false, "unknown setting"},
      {"mode 'all '", [](std::string* m) { return set_update_mode("all ", m); }, false, "unknown setting"},
      {"mode ask", [](std::string* m) { return set_update_mode("ask", m); }, true, "saved"},
      {"install while paused",
       [](std::string* m) {
         // Any state but 0 counts as playing, so a pause is enough to have an unforced install
         // refused.
         engine = 3;
         return install_update_now(false, m);
       },
       false, "music is playing - installing stops it"},
      {"mode all while paused", [](std::string* m) { return set_update_mode("all", m); }, true,
       "saved - the update installs after 10 minutes of Stop"},
      {"console install",
       [](std::string* m) {
         service_state_reset_for_tests(false, nullptr);
         // Forced, so the refusal cannot come from the paused engine and must come from the
         // service test.
         const bool ok = install_update_now(true, m);
         service_state_reset_for_tests(true, nullptr);
         return ok;
       },
       false, "updates install only when the renderer runs as the Windows service"},
      {"forced install while paused", [](std::string* m) { return install_update_now(true, m); }, true,
       "installing 0.7.0 - the renderer and the media server stop and start again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    message.clear();
    EXPECT_EQ(c.action(&message), c.ok);
    EXPECT_EQ(message, c.message);
  }
  EXPECT_TRUE(updater_started(10000));
  EXPECT_TRUE(state().auto_pending);  // armed by the mode, waits for a Stop
  EXPECT_EQ(state().message, "installing 0.7.0 - the renderer and the media server stop and start again");
  EXPECT_TRUE(logged("[INFO] [update] updates: all\n"));

  // Two checks in quick succession; the site offers nothing newer afterwards.
  site_.offer("0.6.7", "0.4.4");
  EXPECT_TRUE(request_update_check(&message));
  EXPECT_EQ(message, "checking");
  EXPECT_FALSE(request_update_check(&message));
  EXPECT_EQ(message, "busy - try again in a moment");
  ASSERT_TRUE(wait_until([] { return !busy(); }));
  EXPECT_FALSE(install_update_now(true, &message));
  EXPECT_EQ(message, "no update available");
}

TEST_F(RendererFront, ModeAllWhileStoppedInstallsAndAnUnwritableIniIsReported) {
  start("ask");
  std::string message;
  EXPECT_TRUE(set_update_mode("all", &message));
  EXPECT_EQ(message, "saved - installing the update");
  ASSERT_TRUE(updater_started(10000));
  EXPECT_TRUE(logged("[INFO] [update] installing 0.7.0 automatically (setting changed, nothing playing)\n"));
  const std::string ini = platform::read_file(ini_).value_or("");
  EXPECT_NE(ini.find("friendlyName=Den"), std::string::npos) << ini;  // the rest of the file stays
  EXPECT_NE(ini.find("updateMode=all"), std::string::npos) << ini;
  renderer_update_front().ini_path = dir_.file("no/such/folder/Halvex.ini");
  EXPECT_FALSE(set_update_mode("ask", &message));
  EXPECT_EQ(message, "could not write " + dir_.file("no/such/folder/Halvex.ini"));
}

TEST_F(RendererFront, StatusJsonIsExactAndHidesTheOfferUntilTheNextCheck) {
  engine = 2;
  start("ask");
  set_update_message("a\x1f\"b\nc\\");
  hide_update_until_next_check();
  EXPECT_EQ(update_status_json(),
            "{\"orvel\":{\"product\":\"renderer\",\"version\":\"0.6.7\",\"release_date\":\"2026-11-26\","
            "\"update\":{\"available\":false,\"version\":\"\",\"date\":\"\","
            "\"notes\":\"\",\"notes_url\":\"\",\"changed\":[]}},"
            "\"updateMode\":\"ask\",\"busy\":false,\"message\":\"a\\u001f\\\"b\\u000ac\\\\\","
            "\"autoPending\":false,\"playing\":true,\"service\":true}");
  std::string message;
  ASSERT_TRUE(request_update_check(&message));
  ASSERT_TRUE(wait_until([] { return !busy(); }));
  EXPECT_NE(update_status_json().find("\"update\":{\"available\":true,"), std::string::npos);
  // A tab is escaped by number, while 0x7f and the two UTF-8 bytes of an accented letter pass
  // unchanged.
  EXPECT_EQ(json_escape("\t\x7f\xc3\xa9"), "\"\\u0009\x7f\xc3\xa9\"");
}

TEST_F(RendererFront, AnUpdateBeingInstalledIsLoggedOnceAndWakesTheStatusStreams) {
  // With no offer, "all" installs nothing, and the wakes counted below come from the marker alone.
  site_.fail(404);
  start("all");
  const int before = wakes.load();
  UpdateManifest m;
  m.suite = "2026.12";
  ASSERT_TRUE(write_updating_marker("server", m));
  ASSERT_TRUE(wait_until([&] { return wakes.load() == before + 1; }));
  EXPECT_EQ(installing_update_name(), "2026.12");
  platform::delete_file(updating_marker_path());
  // Removing the marker empties the name, which wakes the streams a second time but adds no log
  // line.
  ASSERT_TRUE(wait_until([&] { return wakes.load() == before + 2; }));
  // Time for a surplus wake from further folder events to show up.
  platform::sleep_ms(100);
  EXPECT_EQ(wakes.load(), before + 2);
  const std::string text = log();
  const std::string line = "[INFO] [update] Orvel Audio 2026.12 is being installed - the renderer and the media "
                           "server stop and start again\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line));
  m.suite = "";
  ASSERT_TRUE(write_updating_marker("server", m));
  EXPECT_EQ(installing_update_name(), "an update");
}

}  // namespace
