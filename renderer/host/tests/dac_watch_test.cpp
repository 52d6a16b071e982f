// The DAC watch: the state, names and play refusals for the connected endpoints; and the
// watch thread on virtual DACs whose description file the test edits: a DAC that comes back
// under the name "Speakers (2- USB DAC)" is followed (its ini section moved, the engine
// restarted), a removal gives " [No DAC]", the refusal and one re-announcement, and a
// burst of notifications gives one pass once they have been quiet for the set time.
#include "renderer/host/dac_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/dac_settings.h"
#include "common/config/ini_file.h"
#include "common/testing/log_capture.h"
#include "platform/audio_devices.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "renderer/host/tests/dac_watch_support.h"

namespace {

// What the endpoint hook hands back: listed is its return value, so false stands for a listing
// that failed, which is not the same as an empty list.
struct Endpoints {
  bool listed;
  std::vector<std::string> names;
};

// Runs one row after the other through replaced hooks, and compares the state, the shown name and
// the refusal text for each. The state is kept for the whole process, so each row also moves on
// from the state of the row before.
TEST(DacWatch, StateNameAndRefusalFromTheConnectedDacs) {
  struct Case {
    const char* name;
    const char* device;  // the engine's outputDevice
    Endpoints endpoints;
    std::vector<std::string> scanned;  // the setup page's last device list
    bool engine_has_dac;
    DacState state;
    // The refusal is not simply derived from the state. A connected DAC that the engine has not
    // opened is kDacReady and still refused, and so is a DAC whose endpoints could not be listed.
    const char* refusal;
  };
  // A choice matches an endpoint despite a "wdmks:" prefix or a counter such as "2- " in the
  // endpoint's name, and also when it is only the beginning of the name. Without a match, another
  // known DAC among the endpoints makes the difference between kDacNeedsSetup and kDacMissing; for
  // the default device any endpoint does.
  const Case cases[] = {
      {"connected, the engine has it", "Speakers (USB DAC)", {true, {"Realtek", "Speakers (USB DAC)"}}, {}, true,
       kDacReady, ""},
      {"connected, the engine has not opened it", "Speakers (USB DAC)", {true, {"Speakers (USB DAC)"}}, {}, false,
       kDacReady, "Need to setup DAC"},
      {"a kernel-streaming choice", "wdmks:Speakers (USB DAC)", {true, {"Speakers (USB DAC)"}}, {}, true, kDacReady,
       ""},
      {"connected under a counted name", "Speakers (USB DAC)", {true, {"Speakers (2- USB DAC)"}}, {}, true, kDacReady,
       ""},
      {"a key that begins the name", "Speakers", {true, {"Speakers (USB DAC)"}}, {}, true, kDacReady, ""},
      {"not connected, no known DAC", "Speakers (USB DAC)", {true, {"Realtek"}}, {"Speakers (USB DAC)"}, true,
       kDacMissing, "DAC not connected"},
      {"not connected, another known DAC is", "Speakers (USB DAC)", {true, {"Headphones (Amp)"}},
       {"Speakers (USB DAC)", "Headphones (Amp)"}, true, kDacNeedsSetup, "DAC not connected"},
      {"default with an endpoint", "default", {true, {"Realtek"}}, {}, true, kDacNeedsSetup, "Need to setup DAC"},
      {"default without any", "", {true, {}}, {}, true, kDacMissing, "Need to setup DAC"},
      {"endpoints cannot be listed", "Speakers (USB DAC)", {false, {}}, {}, true, kDacReady, "DAC not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DacWatchHooks h = dac_watch_default_hooks();
    // The hooks capture copies of the row's values, so they depend on nothing that belongs to the
    // loop.
    const std::string device = c.device;
    const Endpoints endpoints = c.endpoints;
    const std::vector<std::string> scanned = c.scanned;
    const bool present = c.engine_has_dac;
    h.current_output_device = [device] { return device; };
    h.list_endpoints = [endpoints](std::vector<std::string>* names) {
      *names = endpoints.names;
      return endpoints.listed;
    };
    h.copy_device_list = [scanned] { return scanned; };
    h.engine_dac_present = [present] { return present; };
    // Announcements and events are left out here; the watch thread tests below record them.
    h.reannounce = [](bool) {};
    h.raise_event = [](uint32_t) {};
    set_dac_watch_hooks(h);
    // The hooks must be in place first: this call works out the state from them, and the checks
    // below read the result.
    update_renderer_name();
    EXPECT_EQ(current_dac_state_value(), c.state);
    EXPECT_EQ(dac_not_ready(), c.state != kDacReady);
    // kDacMissing gives " [No DAC]", kDacNeedsSetup gives " [Setup DAC]", and kDacReady leaves the
    // name as it is.
    EXPECT_EQ(renderer_display_name("Den"), c.state == kDacMissing     ? "Den [No DAC]"
                                            : c.state == kDacNeedsSetup ? "Den [Setup DAC]"
                                                                        : "Den");
    EXPECT_EQ(play_refusal_text(), c.refusal);
  }
  // The hooks outlive the test, so they are put back for the tests that follow.
  dactest::use_default_dac_hooks();
}

// The watch thread over virtual DACs, with what it calls outside recorded.
class DacWatchRun : public ::testing::Test {
 protected:
  // Prepares the virtual devices and the ini file, then the recording hooks, and clears the
  // records last. The watch itself is started by each test, which may change the files before
  // that.
  void SetUp() override {
    devices_ = dir_.file("audio-devices.ini");
    ini_ = dir_.file("Halvex.ini");
    write_devices({{"Speakers (USB DAC)", true}, {"Realtek", true}});
    setenv("ORVEL_AUDIO_DEVICES", devices_.c_str(), 1);
    // Comes after the description file and the variable are in place, so that the devices are set
    // up from them.
    platform::audio_devices_reset();
    // The chosen DAC has a section of its own; its latency of 20 lets a test see whether the
    // settings moved along with the name.
    ASSERT_TRUE(platform::write_file_replace(ini_,
                                             "friendlyName=Den\noutputDevice=Speakers (USB DAC)\n"
                                             "[DAC Speakers (USB DAC)]\nlatencyMs=20\n",
                                             platform::ReplaceMode::kReplaceOnly));
    DacWatchHooks h = dac_watch_default_hooks();
    h.current_output_device = [this] {
      // The hooks are called from the watch thread while the test reads the same members, so each
      // of them takes the mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      return engine_device_;
    };
    h.engine_restart = [this] {  // the engine comes back with the file's device
      std::lock_guard<std::mutex> lock(mutex_);
      // The device is read from the ini file at this moment, so the engine gets a new name only if
      // the watch wrote it before asking for the restart.
      engine_device_ = reload_config(ini_).outputDevice;
      ++restarts_;
      return true;
    };
    h.engine_dac_present = [] { return true; };
    h.copy_device_list = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return scanned_;
    };
    h.rescan_devices = [this](const Config&) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Keeps the time and not just a count, because the burst test compares it with the last
      // change.
      rescans_.push_back(platform::monotonic_ms());
    };
    h.reannounce = [this](bool byebye_first) {
      std::lock_guard<std::mutex> lock(mutex_);
      announcements_.push_back(byebye_first);
    };
    h.raise_event = [this](uint32_t bits) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(bits);
    };
    // With no OpenHome subscriber the watch has to announce with a byebye first, which the removal
    // test checks.
    h.has_openhome_subscriber = [] { return false; };
    h.quiet_ms = kQuietMs;
    set_dac_watch_hooks(h);
    update_renderer_name();  // from the previous test's state to this one's
    // Taken only after update_renderer_name(), whose hooks lock the same mutex; it is not
    // recursive, so locking earlier could block for good. What that call recorded belongs to the
    // previous test and is dropped here.
    std::lock_guard<std::mutex> lock(mutex_);
    announcements_.clear();
    events_.clear();
  }
  void TearDown() override {
    // The watch thread is stopped first, because the hooks use members of this fixture, which is
    // destroyed after TearDown.
    stop_dac_watch();
    dactest::use_default_dac_hooks();
    unsetenv("ORVEL_AUDIO_DEVICES");
    platform::audio_devices_reset();
  }
  // Starts the watch and gives its first pass the time to end.
  void start() {
    Config config = reload_config(ini_);
    // The watch writes to the file named here, so it has to be the test's own ini file.
    config.iniPath = ini_;
    start_dac_watch(config);
    quiet_period();
  }
  void write_devices(const std::vector<std::pair<std::string, bool>>& devices) {
    // A device that is not present still gets its section, with present=0, so removing a DAC is a
    // change of state and not a missing entry.
    std::string text;
    for (const auto& [name, present] : devices)
      text += "[device " + name + "]\npresent=" + (present ? "1" : "0") + "\nrates=44100\nformats=24/32\n";
    ASSERT_TRUE(platform::write_file_replace(devices_, text, platform::ReplaceMode::kReplaceOnly));
  }
  // Edits the description file and delivers its notifications.
  void change_devices(const std::vector<std::pair<std::string, bool>>& devices) {
    write_devices(devices);
    platform::audio_devices_reload();
  }
  // Polls every 5 ms until the condition holds or the time is up. The condition runs with the
  // mutex held, so it may read the recorded members but must not lock the mutex itself. It is
  // tested before the clock, so it is tried at least once.
  template <typename F>
  bool until(F cond, uint64_t bound_ms = 10000) {
    const uint64_t end = platform::monotonic_ms() + bound_ms;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cond()) return true;
      }
      if (platform::monotonic_ms() > end) return false;
      // Sleeps without the lock, or the watch thread could hardly record what is being waited for.
      platform::sleep_ms(5);
    }
  }
  // Long enough for a pass that should not happen to have happened.
  void quiet_period() { platform::sleep_ms(3 * kQuietMs); }

  static constexpr uint32_t kQuietMs = 250;
  testsupport::TempDir dir_;
  std::string devices_, ini_;
  testsupport::LogCapture log_;
  std::mutex mutex_;  // guards the members below
  // Begins as the same device as in the ini file, so that the engine and the file agree at the
  // start.
  std::string engine_device_ = "Speakers (USB DAC)";
  int restarts_ = 0;
  std::vector<std::string> scanned_;
  std::vector<uint64_t> rescans_;
  std::vector<bool> announcements_;
  std::vector<uint32_t> events_;
};

TEST_F(DacWatchRun, ADacBackUnderACountedNameIsFollowed) {
  start();
  EXPECT_EQ(renderer_display_name("Den"), "Den");
  // The same DAC under a counted name, as if plugged into another port: the old name is gone from
  // the list and the new one is there in the same change.
  change_devices({{"Speakers (2- USB DAC)", true}, {"Realtek", true}});
  ASSERT_TRUE(until([&] { return restarts_ == 1; })) << log_.text();
  EXPECT_TRUE(log_.contains("[dac-watch] \"Speakers (USB DAC)\" is now connected as \"Speakers (2- USB DAC)\" - "
                            "following it with the same settings and restarting the audio engine"))
      << log_.text();
  const Config after = reload_config(ini_);
  EXPECT_EQ(dac_key(after.outputDevice), "Speakers (2- USB DAC)");
  // One section means that the settings were moved to the new name; two would mean that they were
  // copied.
  ASSERT_EQ(after.dacs.size(), 1u);
  ASSERT_TRUE(after.dacs.contains("Speakers (2- USB DAC)"));
  EXPECT_EQ(after.dacs.at("Speakers (2- USB DAC)").latencyMs, 20);
  const std::string text = platform::read_file(ini_).value_or("");
  EXPECT_EQ(text.find("[DAC Speakers (USB DAC)]"), std::string::npos) << text;
  EXPECT_NE(text.find("[DAC Speakers (2- USB DAC)]"), std::string::npos) << text;
  // Gives a wrong second restart or scan the time to happen. The mutex is locked only afterwards,
  // since the hooks need it to record.
  quiet_period();
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(rescans_.size(), 1u);  // after the arrival only
  EXPECT_EQ(renderer_display_name("Den"), "Den");
}

TEST_F(DacWatchRun, ARemovedDacGivesNoDacTheRefusalAndOneAnnouncement) {
  start();
  // Kept for comparison: neither the removal nor the return may change a byte of the ini file.
  const std::string before = platform::read_file(ini_).value_or("");
  change_devices({{"Speakers (USB DAC)", false}, {"Realtek", true}});
  // The announcement is the sign that the watch has handled the removal, so the new name and the
  // refusal can be checked after it.
  ASSERT_TRUE(until([&] { return !announcements_.empty(); })) << log_.text();
  EXPECT_EQ(renderer_display_name("Den"), "Den [No DAC]");
  EXPECT_EQ(play_refusal_text(), "DAC not connected");
  EXPECT_TRUE(log_.contains("[dac-watch] renderer name now \"Den [No DAC]\"")) << log_.text();
  quiet_period();
  {
    // Locked in a block of its own, because until() below takes the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(announcements_, std::vector<bool>{true});  // byebye first: no OpenHome subscriber
    EXPECT_EQ(events_, std::vector<uint32_t>{0x400});
    // A removal brings no new device, so there is nothing to scan for; the engine is not restarted
    // either.
    EXPECT_TRUE(rescans_.empty());
    EXPECT_EQ(restarts_, 0);
  }
  EXPECT_EQ(platform::read_file(ini_).value_or(""), before);

  // Back under its own name: the suffix goes, nothing is written or restarted.
  change_devices({{"Speakers (USB DAC)", true}, {"Realtek", true}});
  // The second announcement is for the name losing its suffix.
  ASSERT_TRUE(until([&] { return announcements_.size() == 2; })) << log_.text();
  EXPECT_EQ(renderer_display_name("Den"), "Den");
  EXPECT_EQ(play_refusal_text(), "");
  quiet_period();
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(announcements_.size(), 2u);
  EXPECT_EQ(restarts_, 0);
  // The one scan belongs to the return of the DAC.
  EXPECT_EQ(rescans_.size(), 1u);
  EXPECT_EQ(platform::read_file(ini_).value_or(""), before);
}

TEST_F(DacWatchRun, ABurstOfNotificationsGivesOnePassOnceQuiet) {
  start();
  uint64_t last = 0;
  size_t stalls = 0;  // gaps a crowded machine stretched towards the quiet time
  for (int i = 0; i < 10; ++i) {  // ten changes within about a second
    const uint64_t now = platform::monotonic_ms();
    // A gap of more than 125 ms, half the quiet time, counts as a stall; the normal gap is about
    // 83 ms.
    if (i > 0 && now - last > kQuietMs / 2) ++stalls;
    // Taken before the change is made, so the real notification comes no earlier than this, and
    // the lower bound checked at the end holds.
    last = now;
    // Only the headphones come and go, so every round is a real change while the chosen DAC stays
    // connected.
    change_devices({{"Speakers (USB DAC)", true}, {"Realtek", true}, {"Headphones (Amp)", i % 2 == 0}});
    // 250 / 3 gives 83 ms, shorter than the quiet time, so each change starts the wait again and
    // the pass has to come after the tenth.
    platform::sleep_ms(kQuietMs / 3);
  }
  ASSERT_TRUE(until([&] { return !rescans_.empty(); })) << log_.text();
  quiet_period();
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_GE(rescans_.size(), 1u);
  // One pass for the burst; a stall of the test itself may end a burst early.
  EXPECT_LE(rescans_.size(), 1u + stalls) << stalls << " stalls";
  EXPECT_GE(rescans_.back(), last + kQuietMs);
}

// A DAC with saved settings plugged in while the chosen one is away: switched to, when it is
// the only device the new scan lists.
TEST_F(DacWatchRun, TheOnlyNewDacWithSavedSettingsIsSwitchedTo) {
  ASSERT_TRUE(platform::write_file_replace(ini_,
                                           "friendlyName=Den\noutputDevice=Speakers (USB DAC)\n"
                                           "[DAC Speakers (USB DAC)]\nlatencyMs=20\n"
                                           "[DAC Headphones (Amp)]\nlatencyMs=30\n",
                                           platform::ReplaceMode::kReplaceOnly));
  write_devices({{"Speakers (USB DAC)", false}, {"Realtek", true}});
  // Makes the missing DAC the starting state, before the watch runs, instead of a change that it
  // would be notified of.
  platform::audio_devices_reset();
  start();
  EXPECT_EQ(renderer_display_name("Den"), "Den [No DAC]");
  {
    // The scan result is set before the device appears, because the watch may read it as soon as
    // the quiet time is over.
    std::lock_guard<std::mutex> lock(mutex_);
    scanned_ = {"Headphones (Amp)"};
  }
  change_devices({{"Speakers (USB DAC)", false}, {"Realtek", true}, {"Headphones (Amp)", true}});
  ASSERT_TRUE(until([&] { return restarts_ == 1; })) << log_.text();
  EXPECT_TRUE(log_.contains("\"Speakers (USB DAC)\" is not connected; \"Headphones (Amp)\" is, with saved settings - "
                            "switching to it and restarting the audio engine"))
      << log_.text();
  EXPECT_EQ(dac_key(reload_config(ini_).outputDevice), "Headphones (Amp)") << log_.text();
  // Polled, because restarts_ is counted inside the restart hook and the name can only change
  // after that hook has returned.
  ASSERT_TRUE(until([&] { return renderer_display_name("Den") == "Den"; }));
}

// At start, with the chosen DAC away: one connected DAC with saved settings is switched to;
// two are named, and nothing changes.
TEST_F(DacWatchRun, AtStartOnlyASingleConnectedDacWithSavedSettingsIsSwitchedTo) {
  // The case without a switch has to run first: restarts_ is not reset between the rounds, so 0
  // and then 1 shows that only the second round restarted the engine.
  for (const bool two : {true, false}) {
    SCOPED_TRACE(two ? "two" : "one");
    const std::string ini = std::string("friendlyName=Den\noutputDevice=Speakers (USB DAC)\n") +
                            "[DAC Speakers (USB DAC)]\nlatencyMs=20\n[DAC Headphones (Amp)]\nlatencyMs=30\n" +
                            (two ? "[DAC Line (Other DAC)]\nlatencyMs=40\n" : "");
    ASSERT_TRUE(platform::write_file_replace(ini_, ini, platform::ReplaceMode::kReplaceOnly));
    // Both other DACs are connected in both rounds. Only the saved section for "Line (Other DAC)"
    // differs, so it is the saved settings that decide and not the number of connected devices.
    write_devices({{"Speakers (USB DAC)", false}, {"Headphones (Amp)", true}, {"Line (Other DAC)", true}});
    platform::audio_devices_reset();
    start();
    // Ends the watch before the results are read, and lets the next round start it afresh with its
    // own files.
    stop_dac_watch();
    std::lock_guard<std::mutex> lock(mutex_);
    if (two) {
      EXPECT_TRUE(log_.contains("[dac-watch] \"Speakers (USB DAC)\" is not connected; more than one connected DAC has "
                                "saved settings (\"Headphones (Amp)\", \"Line (Other DAC)\") - not switching: choose "
                                "one on the setup page"))
          << log_.text();
      EXPECT_EQ(restarts_, 0);
      // Not switching also means not writing: the file must be the same text that this round put
      // there.
      EXPECT_EQ(platform::read_file(ini_).value_or(""), ini);
    } else {
      EXPECT_TRUE(log_.contains("[dac-watch] \"Speakers (USB DAC)\" is not connected; \"Headphones (Amp)\" is, with "
                                "saved settings - switching to it with its own settings and restarting the audio engine"))
          << log_.text();
      EXPECT_EQ(restarts_, 1);
      EXPECT_EQ(dac_key(reload_config(ini_).outputDevice), "Headphones (Amp)");
    }
  }
}

}  // namespace
