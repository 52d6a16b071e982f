// The request handlers against a started engine with small buffers and no DAC (and, where
// a test says so, a DAC whose capabilities are known but whose tracks cannot be opened).
#include "engine/requests.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/controller.h"
#include "engine/engine.h"
#include "engine/output/output_ring.h"

namespace {

std::mutex events_mutex;  // guards the two values below
std::condition_variable events_changed;
std::vector<uint32_t> events;

void collect_event(uint32_t flags, void*) {
  std::lock_guard<std::mutex> lock(events_mutex);
  events.push_back(flags);
  events_changed.notify_all();
}

class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(events_mutex);
      events.clear();
    }
    EngineConfig config;
    config.buffer1Mb = 2;
    config.buffer2Mb = 2;
    config.buffer3Mb = 2;
    config.logLevel = -1;
    ASSERT_EQ(engine_local_init(config, collect_event, nullptr), 0);
  }
  void TearDown() override {
    engine_local_shutdown();
    engine_local_release_memory();
  }

  static std::vector<uint32_t> taken_events() {
    std::lock_guard<std::mutex> lock(events_mutex);
    std::vector<uint32_t> out;
    out.swap(events);
    return out;
  }
  // The controller thread raises events on its own: wait for the count (bounded).
  static bool wait_for_events(size_t count) {
    std::unique_lock<std::mutex> lock(events_mutex);
    return events_changed.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return events.size() >= count; });
  }
  static EngineStatus status() {
    EngineStatus s;
    engine_local_status(&s);
    return s;
  }
  static std::string current_uri() {
    char buffer[4096];
    engine_local_current_uri(buffer, sizeof buffer);
    return buffer;
  }
  // A DAC whose capabilities are known: play is no longer refused.
  static void pretend_dac_known() {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    g_sink.caps_known = true;
  }
};

TEST_F(RequestsTest, WithoutADacPlayIsRefused) {
  const EngineStatus s = status();
  EXPECT_EQ(s.dacPresent, 0u);
  EXPECT_EQ(s.state, static_cast<uint32_t>(kStopped));
  EXPECT_EQ(s.volume, 100u);
  engine_local_play_now("http://127.0.0.1:9/a.flac", "audio/flac", 185000);
  EXPECT_EQ(engine_local_play(), -1);
  EXPECT_EQ(status().state, static_cast<uint32_t>(kStopped));
  EXPECT_TRUE(taken_events().empty());
}

TEST_F(RequestsTest, PlayNowWhileStoppedIsStoredWithoutAnEvent) {
  engine_local_play_now("http://127.0.0.1:9/a.flac", "audio/flac", 185000);
  EXPECT_TRUE(taken_events().empty());
  EXPECT_EQ(current_uri(), "http://127.0.0.1:9/a.flac");
  const EngineStatus s = status();
  EXPECT_EQ(s.durationMs, 185000u);
  EXPECT_EQ(s.format[0], '\0');  // stopped: no format shown
  EXPECT_EQ(s.rate, 0u);
  EXPECT_EQ(s.nextQueued, 0u);
}

TEST_F(RequestsTest, ATrackThatCannotBeOpenedFails) {
  pretend_dac_known();
  engine_local_play_now("http://127.0.0.1:9/a.flac", "audio/flac", 0);
  ASSERT_EQ(engine_local_play(), 0);
  // Transitioning at once, then the failed open stops the transport again.
  ASSERT_TRUE(wait_for_events(2));
  const std::vector<uint32_t> got = taken_events();
  EXPECT_EQ(got[0], kEventStateChanged);
  EXPECT_EQ(got[1], kEventStateChanged);
  EngineStatus s = status();
  EXPECT_EQ(s.state, static_cast<uint32_t>(kStopped));
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.dacPresent, 1u);
  EXPECT_EQ(current_uri(), "http://127.0.0.1:9/a.flac");  // the slot stays

  EXPECT_EQ(engine_local_stop(), 0);
  EXPECT_EQ(taken_events(), std::vector<uint32_t>{kEventStateChanged});  // the failed flag cleared
  EXPECT_EQ(status().failed, 0u);
}

TEST_F(RequestsTest, AdvanceMovesTheQueuedTrackEvenWhenStopped) {
  EXPECT_EQ(engine_local_advance(), 0);  // nothing queued
  engine_local_play_now("http://127.0.0.1:9/a.flac", "", 0);
  engine_local_set_next("http://127.0.0.1:9/b.flac", "audio/flac", 3000);
  EXPECT_EQ(status().nextQueued, 1u);
  EXPECT_EQ(engine_local_advance(), 1);
  EXPECT_EQ(current_uri(), "http://127.0.0.1:9/b.flac");
  EXPECT_EQ(status().nextQueued, 0u);
  // It starts (transport 1) and then fails to open.
  ASSERT_TRUE(wait_for_events(2));
  EXPECT_EQ(status().failed, 1u);
}

TEST_F(RequestsTest, EmptyNextAddressRemovesTheQueuedTrack) {
  engine_local_set_next("http://127.0.0.1:9/b.flac", "", 0);
  EXPECT_EQ(status().nextQueued, 1u);
  engine_local_set_next("", "", 0);
  EXPECT_EQ(status().nextQueued, 0u);
  engine_local_play_now("http://127.0.0.1:9/a.flac", "", 0);
  engine_local_set_next("http://127.0.0.1:9/b.flac", "", 0);
  engine_local_play_now("", "", 0);  // no current and no queued track any more
  EXPECT_EQ(current_uri(), "");
  EXPECT_EQ(status().nextQueued, 0u);
}

TEST_F(RequestsTest, RefusalsWhileStopped) {
  EXPECT_EQ(engine_local_pause(), -1);
  EXPECT_EQ(engine_local_skip_to_next(), 0);
  EXPECT_EQ(engine_local_seek(1000), -2);  // no current track
  engine_local_play_now("http://127.0.0.1:9/a.flac", "", 0);
  EXPECT_EQ(engine_local_seek(1000), -2);  // stopped
  EXPECT_EQ(engine_local_set_eq(1), -1);   // the EQ settings change nothing
  EXPECT_EQ(engine_local_set_eq(0), 0);
}

TEST_F(RequestsTest, VolumeIsClampedAndMuteTakesAnyValue) {
  const struct {
    uint32_t value;
    uint32_t volume;
    int32_t gain;
  } cases[] = {{50, 50, 3685}, {4294967295u, 0, 0}, {250, 100, 65536}, {1, 1, 219}};
  for (const auto& c : cases) {
    engine_local_set_volume(c.value);
    EXPECT_EQ(status().volume, c.volume) << c.value;
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    EXPECT_EQ(g_sink.gain_left, c.gain) << c.value;
    EXPECT_EQ(g_sink.gain_right, c.gain) << c.value;
  }
  engine_local_set_mute(7);
  EXPECT_EQ(status().mute, 1u);
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    EXPECT_EQ(g_sink.gain_left, 0);
  }
  engine_local_set_mute(0);
  EXPECT_EQ(status().mute, 0u);
  EXPECT_TRUE(taken_events().empty());  // volume and mute raise no events
}

TEST_F(RequestsTest, CurrentAddressIsCutToTheBuffer) {
  engine_local_play_now("http://127.0.0.1:9/long-name.flac", "", 0);
  char small[8];
  engine_local_current_uri(small, sizeof small);
  EXPECT_STREQ(small, "http://");
  engine_local_current_uri(nullptr, 10);  // no buffer: nothing happens
  char none[1] = {'x'};
  engine_local_current_uri(none, 0);
  EXPECT_EQ(none[0], 'x');
}

TEST_F(RequestsTest, SecondStartIsRefusedWhileRunning) {
  EngineConfig config;
  config.buffer1Mb = config.buffer2Mb = 1;
  EXPECT_EQ(engine_local_init(config, collect_event, nullptr), -1);
  EXPECT_TRUE(engine_is_running());
}

}  // namespace
