// The ALSA device source, driven through the audio endpoint calls against the ALSA test
// DAC (an I/O plug-in listed as a USB card): identity from the card list and sysfs, exact
// formats from hw-params tests, the busy path, poll-driven periods with an exact capture,
// underrun recovery, and removal and return through the watched card list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/alsa_test_dac.h"
#include "platform/audio_alsa.h"
#include "platform/audio_devices.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/rt_thread.h"
#include "platform/system.h"
#include "platform/tests/wave_format_builder.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

constexpr const char* kId = "orvel_test_dac";

std::mutex g_actions_mu;  // guards g_actions
std::vector<uint32_t> g_actions;

uint32_t note_action(uint32_t action, void*) {
  std::lock_guard<std::mutex> lk(g_actions_mu);
  g_actions.push_back(action);
  return 0;
}

class AudioDevicesAlsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvel-alsa-" + std::to_string(current_process_id()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    unsetenv("ORVEL_AUDIO_DEVICES");
    setenv("ProgramData", dir_.c_str(), 1);  // no virtual device file there
  }
  void TearDown() override {
    audio_devices_reset();
    unsetenv("ORVEL_ALSA_CARDS");
    unsetenv("ALSA_CONFIG_PATH");
    unsetenv("ProgramData");
    fs::remove_all(dir_);
  }
  fixtures::AlsaTestDac& dac(const fixtures::AlsaDacSpec& dac_spec = {}) {
    dac_ = std::make_unique<fixtures::AlsaTestDac>(dir_.string(), dac_spec);
    dac_->set_env();
    audio_devices_reset();
    return *dac_;
  }
  fs::path dir_;
  std::unique_ptr<fixtures::AlsaTestDac> dac_;
};

TEST_F(AudioDevicesAlsaTest, TheCardIsAnEndpointWithItsUsbIdentity) {
  dac();
  std::vector<EndpointInfo> all;
  ASSERT_EQ(audio_enumerate_endpoints(kEndpointAll, &all), kAudOk);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, kId);
  EXPECT_EQ(all[0].friendly_name, "USB Audio (Orvel Test DAC)");
  EXPECT_EQ(all[0].instance_id, "USB\\VID_20B1&PID_0008\\T1");
  EXPECT_EQ(all[0].form_factor, 10u);
  EXPECT_EQ(all[0].state, kEndpointActive);
  EndpointInfo def;
  ASSERT_EQ(audio_default_endpoint(&def), kAudOk);
  EXPECT_EQ(def.id, kId);
  uint32_t state = 0;
  EXPECT_EQ(audio_endpoint_state(kId, &state), kAudOk);
  EXPECT_EQ(audio_endpoint_state("hw:CARD=Nothing,DEV=0", &state), kAudENotFound);

  dac_->unplug();
  ASSERT_EQ(audio_enumerate_endpoints(kEndpointAll, &all), kAudOk);
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(audio_default_endpoint(nullptr), kAudENotFound);
}

// Exact formats only: what the DAC does not take is refused, never converted.
TEST_F(AudioDevicesAlsaTest, FormatsAreExactOrRefused) {
  dac({.rates = "44100,96000", .formats = "16/16,24/32"});
  AudioClient* c = nullptr;
  ASSERT_EQ(audio_client_activate(kId, &c), kAudOk);
  struct Case {
    const char* what;
    WaveFormat fmt;
    uint32_t expected;
  };
  WaveFormat mono = make_format(44100, 16, 16);
  mono.channels = 1;
  const Case cases[] = {
      {"16 in 16", make_format(44100, 16, 16), kAudOk},
      {"24 in 32", make_format(96000, 24, 32), kAudOk},
      {"32 in 32", make_format(44100, 32, 32), kAudOk},
      {"24 packed is not taken", make_format(44100, 24, 24), kAudUnsupportedFormat},
      {"a rate it does not take", make_format(48000, 16, 16), kAudUnsupportedFormat},
      {"a rate nobody takes", make_format(12345, 16, 16), kAudUnsupportedFormat},
      {"mono", mono, kAudUnsupportedFormat},
  };
  for (const Case& k : cases) EXPECT_EQ(audio_client_is_format_supported(c, k.fmt), k.expected) << k.what;
  int64_t def = 0, min = 0;
  ASSERT_EQ(audio_client_device_period(c, &def, &min), kAudOk);
  EXPECT_GT(min, 0);
  EXPECT_GE(def, min);
  EXPECT_EQ(audio_client_initialize(c, 0, 100000, 100000, make_format(44100, 24, 24)), kAudUnsupportedFormat);
  audio_client_release(c);
}

// Held by another program: the busy answer comes at once, and goes when it lets go.
TEST_F(AudioDevicesAlsaTest, APcmHeldElsewhereIsBusyWithoutAHang) {
  fixtures::AlsaTestDac& d = dac();
  d.set_busy(true);
  bool active = false;
  ASSERT_EQ(audio_sessions_active(kId, &active), kAudOk);
  EXPECT_TRUE(active);
  AudioClient* c = nullptr;
  const uint64_t t0 = monotonic_ms();
  EXPECT_EQ(audio_client_activate(kId, &c), kAudDeviceInUse);
  EXPECT_LT(monotonic_ms() - t0, 1000u);
  d.set_busy(false);
  ASSERT_EQ(audio_sessions_active(kId, &active), kAudOk);
  EXPECT_FALSE(active);
  ASSERT_EQ(audio_client_activate(kId, &c), kAudOk);
  // our own client holds it now
  audio_client_release(c);
}

struct Player {
  AudioClient* c = nullptr;
  RtEvent ev;
  uint32_t frames = 0;
  std::string expected;
  uint8_t counter = 1;
  // One period whose bytes count up; a late client (skip_ms) lets the device run dry.
  uint32_t period(uint32_t bytes_per_frame, int late_ms = 0) {
    uint32_t hr = kAudBufferTooLarge;
    uint8_t* buf = nullptr;
    while (hr == kAudBufferTooLarge && ev.wait(5000) == kWaitSignalled) hr = audio_render_get_buffer(c, frames, &buf);
    if (hr != kAudOk) return hr;
    if (late_ms) sleep_ms(uint32_t(late_ms));
    const size_t n = size_t(frames) * bytes_per_frame;
    for (size_t i = 0; i < n; ++i) buf[i] = counter++;
    expected.append(reinterpret_cast<char*>(buf), n);
    return audio_render_release_buffer(c, frames, 0);
  }
};

TEST_F(AudioDevicesAlsaTest, PeriodsPlayInOrderAndAnUnderrunIsRecoveredAndCounted) {
  fixtures::AlsaTestDac& d = dac({.formats = "24/24", .speed = 4});
  Player p;
  ASSERT_EQ(audio_client_activate(kId, &p.c), kAudOk);
  ASSERT_EQ(audio_client_initialize(p.c, kStreamFlagsEventCallback, 200000, 200000, make_format(44100, 24, 24)),
            kAudOk);
  ASSERT_EQ(audio_client_buffer_size(p.c, &p.frames), kAudOk);
  EXPECT_EQ(p.frames, 882u);
  ASSERT_EQ(audio_client_set_event(p.c, &p.ev), kAudOk);
  uint8_t* buf = nullptr;
  ASSERT_EQ(audio_render_get_buffer(p.c, p.frames, &buf), kAudOk);
  EXPECT_EQ(audio_render_get_buffer(p.c, p.frames, &buf), kAudOutOfOrder);
  ASSERT_EQ(audio_render_release_buffer(p.c, p.frames, kBufferFlagsSilent), kAudOk);
  p.expected.assign(size_t(p.frames) * 6, '\0');  // the silent prefill
  ASSERT_EQ(audio_client_start(p.c), kAudOk);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(p.period(6), kAudOk);
  uint32_t underruns = 9;
  ASSERT_EQ(audio_client_underruns(p.c, &underruns), kAudOk);
  EXPECT_EQ(underruns, 0u);
  ASSERT_EQ(p.period(6, 40), kAudOk);  // two device periods (5 ms each at speed 4) late
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p.period(6), kAudOk);
  ASSERT_EQ(audio_client_underruns(p.c, &underruns), kAudOk);
  EXPECT_GE(underruns, 1u);
  ASSERT_EQ(audio_client_stop(p.c), kAudOk);
  audio_client_release(p.c);
  EXPECT_TRUE(read_file(d.capture()).value_or("") == p.expected);  // every byte, once, in order
  const std::string log = read_file(d.log()).value_or("");
  EXPECT_EQ(log.rfind("open rate=44100 container=24 period=882\nstart\n", 0), 0u) << log;
  EXPECT_NE(log.find("stop\nclose\n"), std::string::npos) << log;
}

// Unplugged mid-play: the client is invalid at once (the stream is disconnected, or the
// watch saw the card go first) and a removal is delivered; plugged in again: an arrival,
// and the device opens again.
TEST_F(AudioDevicesAlsaTest, RemovalMidPlayInvalidatesAndTheReturnIsAnArrival) {
  fixtures::AlsaTestDac& d = dac();
  {
    std::lock_guard<std::mutex> lk(g_actions_mu);
    g_actions.clear();
  }
  uint64_t handle = 0;
  ASSERT_EQ(audio_register_notification(note_action, nullptr, &handle), kAudOk);
  Player p;
  ASSERT_EQ(audio_client_activate(kId, &p.c), kAudOk);
  ASSERT_EQ(audio_client_initialize(p.c, 0, 100000, 100000, make_format(44100, 24, 32)), kAudOk);
  ASSERT_EQ(audio_client_buffer_size(p.c, &p.frames), kAudOk);
  ASSERT_EQ(audio_client_set_event(p.c, &p.ev), kAudOk);
  ASSERT_EQ(audio_client_start(p.c), kAudOk);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(p.period(8), kAudOk);
  d.unplug();
  uint32_t hr = kAudOk;
  for (int i = 0; i < 100 && hr == kAudOk; ++i) hr = p.period(8);
  EXPECT_EQ(hr, kAudDeviceInvalidated);
  audio_client_release(p.c);
  auto actions_reach = [](size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lk(g_actions_mu);
        if (g_actions.size() >= n) return true;
      }
      sleep_ms(10);
    }
    return false;
  };
  ASSERT_TRUE(actions_reach(1));
  AudioClient* c = nullptr;
  EXPECT_EQ(audio_client_activate(kId, &c), kAudENotFound);
  d.plug();
  ASSERT_TRUE(actions_reach(2));
  {
    std::lock_guard<std::mutex> lk(g_actions_mu);
    EXPECT_EQ(g_actions, (std::vector<uint32_t>{kInterfaceRemoval, kInterfaceArrival}));
  }
  ASSERT_EQ(audio_client_activate(kId, &c), kAudOk);
  audio_client_release(c);
  audio_unregister_notification(handle);
}

// No virtual device file and no sound card: no endpoints, no failure.
TEST_F(AudioDevicesAlsaTest, NoCardsMeansNoEndpoints) {
  write_file_replace((dir_ / "cards.ini").string(), "", ReplaceMode::kReplaceOnly);
  setenv("ORVEL_ALSA_CARDS", (dir_ / "cards.ini").c_str(), 1);
  audio_devices_reset();
  std::vector<EndpointInfo> all;
  EXPECT_EQ(audio_enumerate_endpoints(kEndpointAll, &all), kAudOk);
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(audio_default_endpoint(nullptr), kAudENotFound);
}

// S/PDIF outputs are known by what ALSA says of them, not only by their names.
TEST(AlsaFormFactor, FromTheNameAndTheCardsIec958Controls) {
  const struct {
    AlsaPcmFacts facts;
    uint32_t form_factor;
  } cases[] = {
      {{"ALC892 Digital", false, true, "PCI\\0000:00:1F.3"}, 8},  // an HDA card's S/PDIF output
      {{"ALC892 Analog", false, true, "PCI\\0000:00:1F.3"}, 1},   // its analogue output
      {{"ALC892 Digital", false, false, "PCI\\0000:00:1F.3"}, 1}, // no IEC958 control: not S/PDIF
      {{"USB Audio #1", true, false, "USB\\VID_20B1&PID_3008\\1"}, 8},  // the control names this PCM
      {{"S/PDIF Out", false, false, "PCI\\0000:05:00.0"}, 8},
      {{"IEC958", false, false, "PCI\\0000:05:00.0"}, 8},
      {{"HDMI 0", true, true, "PCI\\0000:00:1F.3"}, 9},           // HDMI carries IEC958 controls too
      {{"USB Audio", false, false, "USB\\VID_20B1&PID_3008\\1"}, 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alsa_form_factor(c.facts), c.form_factor) << c.facts.pcm_name << " " << c.facts.iec958_mixer;
}

// The card list carries the IEC958 controls: an onboard card's "Digital" PCM is S/PDIF.
TEST_F(AudioDevicesAlsaTest, AnOnboardDigitalPcmWithIec958ControlsIsSpdif) {
  write_file_replace((dir_ / "cards.ini").string(),
                     "[pcm hw:CARD=PCH,DEV=0]\ncard=HDA Intel PCH\nname=ALC892 Analog\niec958=mixer\n"
                     "[pcm hw:CARD=PCH,DEV=1]\ncard=HDA Intel PCH\nname=ALC892 Digital\niec958=mixer\n",
                     ReplaceMode::kReplaceOnly);
  setenv("ORVEL_ALSA_CARDS", (dir_ / "cards.ini").c_str(), 1);
  audio_devices_reset();
  std::vector<EndpointInfo> all;
  ASSERT_EQ(audio_enumerate_endpoints(kEndpointAll, &all), kAudOk);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].form_factor, 1u);
  EXPECT_EQ(all[1].form_factor, 8u);
  EndpointInfo chosen;
  ASSERT_EQ(audio_default_endpoint(&chosen), kAudOk);
  EXPECT_EQ(chosen.friendly_name, "ALC892 Digital (HDA Intel PCH)");
}

}  // namespace
