// The engine's hot-plug watch over virtual DACs: arrivals of the configured DAC set the
// active back end's reopen flag once, after the notifications have been quiet (the quiet
// period shortened here); other devices, "default" and a quick return do not.
#include "engine/output/hotplug.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "engine/engine_log.h"
#include "engine/output/output_ring.h"
#include "platform/audio_devices.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_wakes{0};

class HotplugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvel-hotplug-" + std::to_string(platform::current_process_id()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("ORVEL_AUDIO_DEVICES", (dir_ / "audio-devices.ini").c_str(), 1);
    platform::audio_devices_reset();
    engine_log_set_quiet(false);
    g_wakes = 0;
    SinkHooks hooks;
    hooks.controller_wake = [] { ++g_wakes; };
    sink_set_hooks(hooks);
    g_sink = SinkState{};
    hotplug_set_quiet_ms(kQuietMs);
    hotplug_set_backend('w');
    devices({});
  }
  void TearDown() override {
    hotplug_shutdown();
    sink_set_hooks(SinkHooks{});
    platform::audio_devices_reset();
    fs::remove_all(dir_);
  }
  // Present devices by name; the layer reads the file again at once.
  void devices(std::initializer_list<std::string> names) {
    std::string text = "[device Speakers]\ninstanceId=HDAUDIO\\FUNC_01\nformFactor=1\n";
    for (const auto& n : names) text += "[device " + n + "]\npresent=1\nrates=44100\nformats=16/16\n";
    ASSERT_TRUE(platform::write_file_replace((dir_ / "audio-devices.ini").string(), text,
                                             platform::ReplaceMode::kReplaceOnly));
    platform::audio_devices_reload();
  }
  bool flag() {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    return g_sink.reopen_wasapi;
  }
  void clear_flag() {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    g_sink.reopen_wasapi = false;
  }
  // Waits well past the quiet period for the watch to act.
  bool flag_within_quiet() {
    for (int i = 0; i < 40 && !flag(); ++i) platform::sleep_ms(kQuietMs / 5);
    return flag();
  }

  static constexpr uint32_t kQuietMs = 50;
  fs::path dir_;
};

}  // namespace

TEST_F(HotplugTest, ArrivalOfTheConfiguredDacSetsTheFlagOnce) {
  ASSERT_TRUE(wasapi_notify_init("Orvel DAC", 2));
  devices({"Other USB DAC"});
  EXPECT_FALSE(flag_within_quiet());
  devices({"Other USB DAC", "Orvel DAC Pro (USB)"});  // the name begins with the configured one
  EXPECT_TRUE(flag_within_quiet());
  EXPECT_EQ(g_wakes.load(), 1);
  clear_flag();
  for (int i = 0; i < 5; ++i) hotplug_callback(platform::kInterfaceArrival, nullptr);
  EXPECT_FALSE(flag_within_quiet());  // still present: no new arrival
}

TEST_F(HotplugTest, ABurstCountsAsOneChange) {
  ASSERT_TRUE(wasapi_notify_init("Orvel DAC", 2));
  testing::internal::CaptureStderr();
  devices({"Orvel DAC"});
  for (int i = 0; i < 5; ++i) {
    hotplug_callback(i % 2 ? platform::kInterfaceRemoval : platform::kInterfaceArrival, nullptr);
    platform::sleep_ms(kQuietMs / 5);
  }
  EXPECT_TRUE(flag_within_quiet());
  hotplug_shutdown();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "audio endpoint change (DAC connected) - scheduling WASAPI reopen";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "one check only";
}

TEST_F(HotplugTest, AQuickReturnIsNoChange) {
  devices({"Orvel DAC"});
  ASSERT_TRUE(wasapi_notify_init("Orvel DAC", 2));
  devices({});
  devices({"Orvel DAC"});  // back within the quiet period
  EXPECT_FALSE(flag_within_quiet());
}

TEST_F(HotplugTest, DefaultIsNeverTracked) {
  ASSERT_TRUE(wasapi_notify_init("default", 2));
  devices({"Orvel DAC"});
  EXPECT_FALSE(flag_within_quiet());
  EXPECT_FALSE(endpoint_present());
}

TEST_F(HotplugTest, TheWdmksBackEndGetsItsOwnFlag) {
  hotplug_set_backend('k');
  ASSERT_TRUE(wasapi_notify_init("Orvel DAC", 2));
  devices({"Orvel DAC"});
  for (int i = 0; i < 40; ++i) {
    {
      std::lock_guard<RingLock> lk(g_out_ring.lock);
      if (g_sink.reopen_wdmks) break;
    }
    platform::sleep_ms(10);
  }
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  EXPECT_TRUE(g_sink.reopen_wdmks);
  EXPECT_FALSE(g_sink.reopen_wasapi);
}

// Without a description file the sound cards are watched; a watch that cannot be set up
// (here: the card list's folder does not exist) leaves the engine without hot-plug.
TEST(HotplugNoWatchTest, AWatchThatCannotRunIsReported) {
  unsetenv("ORVEL_AUDIO_DEVICES");
  const auto pd = platform::get_env("ProgramData");
  unsetenv("ProgramData");
  setenv("ORVEL_ALSA_CARDS", "/nonexistent-orvel-folder/cards.ini", 1);
  platform::audio_devices_reset();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wasapi_notify_init("Orvel DAC", 2));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unable to register for DAC hot-plug notifications"),
            std::string::npos);
  hotplug_shutdown();
  unsetenv("ORVEL_ALSA_CARDS");
  platform::audio_devices_reset();
  if (pd) setenv("ProgramData", pd->c_str(), 1);
}
