// The WASAPI back end end to end: frames written to the output ring (as the decode thread
// writes them) play through a virtual DAC whose capture must hold exactly those samples
// in the device container. Samples encode their frame index; silence the device played
// while waiting is dropped before comparing, so a lost, doubled or reordered frame shows.
#include "engine/output/wasapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_log.h"
#include "engine/output/hotplug.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"
#include "platform/audio_devices.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_decoding{false};
std::atomic<int> g_controller_wakes{0};

struct Dac {
  bool present = true;
  std::string rates = "44100";
  std::string formats = "24/32";
  std::string extra;
};

// Sample of frame i for valid bits v: distinct bytes, low 32 - v bits zero, never 0.
int32_t sample(uint32_t i, uint32_t valid, bool right) {
  uint32_t s = (i + 1) * 2654435761u;
  if (right) s = ~s;
  if (valid < 32) s &= ~((1u << (32 - valid)) - 1);
  if (s == 0) s = 1u << (32 - valid);
  return int32_t(s);
}

class WasapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvel-wasapi-" + std::to_string(platform::current_process_id()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("ORVEL_AUDIO_DEVICES", (dir_ / "audio-devices.ini").c_str(), 1);
    setenv("ORVEL_LOCK_DIR", dir_.c_str(), 1);
    platform::audio_devices_reset();
    engine_log_set_quiet(false);
    g_decoding = false;
    g_controller_wakes = 0;
    SinkHooks hooks;
    hooks.controller_wake = [] { ++g_controller_wakes; };
    hooks.decoding = [] { return g_decoding.load(); };
    sink_set_hooks(hooks);
    sink_set_buffer3_bytes(0);
    probe_cache_set_path("");
    wasapi_set_wait_ms(2000, 20);
    hotplug_set_quiet_ms(50);
    options_.device = "Bench DAC";
    options_.buffer2_bytes = 4 * 1048576;
    options_.latency_ms = 10;
    next_index_ = 0;
  }
  void TearDown() override {
    wasapi_stop();
    sink_free();
    sink_set_hooks(SinkHooks{});
    platform::audio_devices_reset();
    fs::remove_all(dir_);
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }
  void write_dac(const Dac& d) {
    const std::string text = "[device Bench DAC]\npresent=" + std::string(d.present ? "1" : "0") +
                             "\ninstanceId=USB\\VID_20B1&PID_0008\\1\nrates=" + d.rates +
                             "\nformats=" + d.formats + "\nspeed=10\ndefaultPeriodMs=10\nminPeriodMs=1\n" +
                             "capture=" + file("capture.raw") + "\nlog=" + file("device.log") + "\n" + d.extra;
    ASSERT_TRUE(platform::write_file_replace(file("audio-devices.ini"), text, platform::ReplaceMode::kReplaceOnly));
  }
  // The decode thread's side: a track's format at the write position, then its frames.
  void announce(uint32_t rate, uint32_t bits) {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    g_sink.boundary = g_out_ring.write;
    g_sink.pend_rate = rate;
    g_sink.pend_bits = bits;
    g_sink.pend_dop = 0;
  }
  void push(uint32_t frames, uint32_t valid) {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    while (frames > 0) {
      const uint32_t n = uint32_t(std::min<uint64_t>(ring_writable_run(&g_out_ring) / 8, frames));
      ASSERT_GT(n, 0u);
      int32_t* out = reinterpret_cast<int32_t*>(g_out_ring.write);
      for (uint32_t i = 0; i < n; ++i, ++next_index_) {
        out[2 * i] = sample(next_index_, valid, false);
        out[2 * i + 1] = sample(next_index_, valid, true);
      }
      ring_commit_write(&g_out_ring, uint64_t(n) * 8);
      frames -= n;
    }
  }
  void set_state(int32_t state) {
    {
      std::lock_guard<RingLock> lk(g_out_ring.lock);
      g_sink.state = state;
      g_sink.prefill_tenths = 1;
    }
    sink_wake_render();
  }
  // Waits (bounded) until cond holds.
  template <typename F>
  bool wait_for(F cond, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (cond()) return true;
      platform::sleep_ms(5);
    }
    return cond();
  }
  bool ring_empty() {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    return ring_unread(&g_out_ring) == 0;
  }
  // The audible frames of the capture, each as its samples read back from the container.
  std::vector<std::pair<int32_t, int32_t>> audible(uint32_t container) {
    const std::string bytes = platform::read_file(file("capture.raw")).value_or("");
    std::vector<std::pair<int32_t, int32_t>> out;
    const size_t frame = 2 * container;
    for (size_t at = 0; at + frame <= bytes.size(); at += frame) {
      int32_t s[2];
      bool silent = true;
      for (int ch = 0; ch < 2; ++ch) {
        uint32_t v = 0;
        for (uint32_t b = 0; b < container; ++b) {
          const uint8_t byte = uint8_t(bytes[at + ch * container + b]);
          v |= uint32_t(byte) << (8 * (4 - container + b));
          silent = silent && byte == 0;
        }
        s[ch] = int32_t(v);
      }
      if (!silent) out.emplace_back(s[0], s[1]);
    }
    return out;
  }
  std::string device_log() { return platform::read_file(file("device.log")).value_or(""); }
  // Plays frames [first, first + count) and checks them at the capture, bit for bit.
  void expect_played(uint32_t first, uint32_t count, uint32_t valid, uint32_t container) {
    ASSERT_TRUE(wait_for([&] { return audible(container).size() >= first + count; })) << audible(container).size();
    const auto got = audible(container);
    ASSERT_EQ(got.size(), size_t(first + count));
    const uint32_t drop = 32 - 8 * container;  // the container's missing low bytes
    for (uint32_t i = first; i < first + count; ++i) {
      const int32_t l = int32_t(uint32_t(sample(i, valid, false)) >> drop << drop);
      const int32_t r = int32_t(uint32_t(sample(i, valid, true)) >> drop << drop);
      ASSERT_EQ(got[i].first, l) << "frame " << i;
      ASSERT_EQ(got[i].second, r) << "frame " << i;
    }
  }

  OutputOptions options_;
  uint32_t next_index_ = 0;
  fs::path dir_;
};

}  // namespace

TEST_F(WasapiTest, BitPerfectInEveryContainer) {
  struct Case {
    uint32_t valid, container;
  };
  for (const Case k : {Case{16, 16}, Case{24, 24}, Case{24, 32}, Case{32, 32}}) {
    SCOPED_TRACE(testing::Message() << k.valid << "/" << k.container);
    Dac d;
    d.formats = std::to_string(k.valid) + "/" + std::to_string(k.container);
    write_dac(d);
    platform::audio_devices_reset();
    fs::remove(file("capture.raw"));
    next_index_ = 0;
    ASSERT_TRUE(wasapi_start(2, options_));
    EXPECT_TRUE(sink_device_present());
    g_decoding = true;
    announce(44100, k.valid);
    push(20000, k.valid);
    g_decoding = false;
    set_state(1);
    expect_played(0, 20000, k.valid, k.container / 8);
    const WasapiOpenInfo info = wasapi_open_info();
    EXPECT_EQ(info.valid_bits, k.valid);
    EXPECT_EQ(info.container_bytes, k.container / 8);
    EXPECT_TRUE(wasapi_stop());
  }
}

TEST_F(WasapiTest, GainBelowUnityDithersToTheValidBits) {
  write_dac(Dac{});  // 24 valid bits in 32-bit containers
  ASSERT_TRUE(wasapi_start(2, options_));
  sink_set_gain(32768, 32768);
  announce(44100, 24);
  push(5000, 24);
  set_state(1);
  ASSERT_TRUE(wait_for([&] { return audible(4).size() >= 5000; }));
  const auto got = audible(4);
  ASSERT_EQ(got.size(), 5000u);
  for (uint32_t i = 0; i < 5000; ++i) {
    const double exact = double(sample(i, 24, false)) / 2;
    ASSERT_EQ(uint32_t(got[i].first) & 0xFF, 0u) << i;
    ASSERT_LE(std::fabs(double(got[i].first) - exact) / 256.0, 1.5) << i;
  }
}

TEST_F(WasapiTest, AlignmentRefusalRetriesWithTheAlignedBuffer) {
  Dac d;
  d.extra = "alignBuffer=64\n";  // 10 ms at 44100 Hz is 441 frames
  write_dac(d);
  ASSERT_TRUE(wasapi_start(2, options_));
  announce(44100, 24);
  push(3000, 24);
  set_state(1);
  expect_played(0, 3000, 24, 4);
  EXPECT_EQ(wasapi_open_info().buffer_frames, 448u);
  EXPECT_EQ(device_log().rfind("open rate=44100 valid=24 container=32 period=448\nstart\n", 0), 0u) << device_log();
}

TEST_F(WasapiTest, BusyDeviceIsOpenedOnceTheOtherSessionEnds) {
  Dac d;
  d.extra = "busyMs=300\n";
  write_dac(d);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(wasapi_start(2, options_));
  announce(44100, 24);
  push(2000, 24);
  set_state(1);
  expect_played(0, 2000, 24, 4);
  wasapi_stop();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Initialize failed"), std::string::npos) << log;
  EXPECT_EQ(device_log().rfind("open rate=44100", 0), 0u);
}

TEST_F(WasapiTest, StopEndsTheWaitForAnotherSession) {
  Dac d;
  d.extra = "busyMs=60000\n";
  write_dac(d);
  ASSERT_TRUE(wasapi_start(2, options_));
  platform::sleep_ms(50);  // the render thread is inside the session wait
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wasapi_stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(device_log().find("open"), std::string::npos);
}

TEST_F(WasapiTest, UnplugInvalidatesAndTheHotPlugReopenResumes) {
  write_dac(Dac{});
  ASSERT_TRUE(wasapi_start(2, options_));
  announce(44100, 24);
  push(200000, 24);  // longer than the test lets it play before the unplug
  set_state(2);
  ASSERT_TRUE(wait_for([&] { return audible(4).size() >= 2000; }));

  Dac gone;
  gone.present = false;
  write_dac(gone);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    return g_sink.device_lost;
  }));
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    EXPECT_EQ(g_sink.state, -1);
    EXPECT_FALSE(g_sink.reopen_wasapi);
  }
  EXPECT_GT(g_controller_wakes.load(), 0);
  EXPECT_NE(device_log().find("invalidated\n"), std::string::npos);
  const size_t before = audible(4).size();

  // a return within the quiet period would count as no change at all
  platform::sleep_ms(300);
  write_dac(Dac{});  // plugged in again: the watch schedules the refresh
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    return g_sink.reopen_wasapi;
  }));
  testing::internal::CaptureStderr();
  set_state(2);  // the controller plays again
  ASSERT_TRUE(wait_for([&] { return audible(4).size() >= before + 2000; }));
  wasapi_stop();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("refreshed supported rates/bits from real device Bench DAC (hot-plug)"), std::string::npos)
      << log;
  // the frames go on in order; only the period in flight at the unplug may be missing
  const auto got = audible(4);
  uint32_t index = 0, skips = 0;
  for (size_t k = 0; k < got.size(); ++k, ++index) {
    if (got[k].first != sample(index, 24, false)) {
      uint32_t ahead = 1;
      while (ahead <= 441 && got[k].first != sample(index + ahead, 24, false)) ++ahead;
      ASSERT_LE(ahead, 441u) << "frame " << k << " is out of order";
      index += ahead;
      ++skips;
    }
  }
  EXPECT_LE(skips, 1u);
}

TEST_F(WasapiTest, FormatChangeDrainsThenReopens) {
  Dac d;
  d.rates = "44100,96000";
  write_dac(d);
  ASSERT_TRUE(wasapi_start(2, options_));
  announce(44100, 24);
  push(30000, 24);
  set_state(1);
  // the next track is decoded once this one plays (the controller's gapless pre-open)
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    return g_sink.track_started;
  }));
  announce(96000, 24);
  push(3000, 24);
  expect_played(0, 33000, 24, 4);
  const std::string log = device_log();
  const size_t first = log.find("open rate=44100 valid=24 container=32 period=441\n");
  const size_t second = log.find("open rate=96000 valid=24 container=32 period=960\n");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_NE(log.find("stop\nclose\n", first), std::string::npos);
  // the drain: at least the two silent periods after the last frame of the first track
  const std::string bytes = platform::read_file(file("capture.raw")).value_or("");
  size_t end_of_first = 0, frames = 0;
  for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    if (bytes.compare(at, 8, std::string(8, '\0')) != 0 && ++frames == 30000) {
      end_of_first = at + 8;
      break;
    }
  }
  ASSERT_GT(end_of_first, 0u);
  EXPECT_GE(bytes.find_first_not_of('\0', end_of_first) - end_of_first, size_t(441) * 8);
}
