// The engine and its DAC over time: a DAC switched on after the engine started, the device
// opened once per track format across an idle close, a track at a rate the DAC refuses,
// and a bit-depth change that leaves the device format as it is. `Halvex --engine` with a
// virtual DAC whose device log counts every open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/lossy_fixtures.h"
#include "engine/controller.h"
#include "engine/protocol.h"
#include "engine/tests/playback_support.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace {

using namespace playback;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Bounded wait for the device log to hold the text `times` times.
bool device_log_counts(const DataDir& dir, const std::string& text, size_t times) {
  const uint64_t end = platform::monotonic_ms() + kPlayWaitMs;
  while (count(device_log(dir), text) < times) {
    if (platform::monotonic_ms() > end) return false;
    platform::sleep_ms(5);
  }
  return true;
}

bool failed_and_stopped(const EngineStatus& s) { return s.state == kStopped && s.failed == 1; }


// ---------------------------------------------------------------- arrival

// Off when the engine starts and never probed: play is refused; switched on, it is probed
// on arrival (its line lands in the probe cache) and play goes ahead with the DAC closed
// by the idle timeout.
TEST(PlaybackDac, ADacOffAtStartIsProbedWhenItArrives) {
  Session t({.present = false}, "", {.ini_extra = "idleTimeoutSec=3"});
  EngineChild& e = t.engine;
  EXPECT_EQ(e.status().dacPresent & 0xFF, 0u);
  const Track a = wav_track(44100, 16, 30000);
  e.play_now(t.file("a.wav", a.bytes));
  EXPECT_NE(e.request(EngineOpcode::kPlay), 0) << t.logs();

  t.set_dac_present(true);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return (s.dacPresent & 0xFF) != 0; })) << t.logs();
  EXPECT_NE(platform::read_file(t.dir.file("Halvex/Halvex.probe")).value_or("").find(std::string(kDac) + "\tw\t44100"),
            std::string::npos)
      << t.logs();
  e.play_now(t.file("a.wav", a.bytes));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0) << t.logs();
  ASSERT_TRUE(e.status_until(stopped)) << t.logs();
  ASSERT_TRUE(capture_reaches(t.dir, a.frames.size() / 2)) << t.logs();
  EXPECT_EQ(frame_difference(t.audible(), at_dac(a.frames)), "");
  e.shutdown();
}

// ---------------------------------------------------------------- one open per format

struct AfterIdleCase {
  uint32_t rate_a, bits_a, rate_b, bits_b;
};

class OneOpenPerFormat : public ::testing::TestWithParam<AfterIdleCase> {};

INSTANTIATE_TEST_SUITE_P(PlaybackDac, OneOpenPerFormat,
                         ::testing::Values(AfterIdleCase{96000, 24, 44100, 16}, AfterIdleCase{44100, 16, 96000, 24}),
                         [](const ::testing::TestParamInfo<AfterIdleCase>& info) {
                           return std::to_string(info.param.rate_a) + "Then" + std::to_string(info.param.rate_b);
                         });

// A track, the idle close, then a track in another format: the device is opened once for
// each, in native bit-depth mode too (where the source depth is part of the format).
TEST_P(OneOpenPerFormat, AfterAnIdleCloseTheDeviceOpensOncePerTrack) {
  const AfterIdleCase c = GetParam();
  Session t({.rates = "44100,96000", .formats = "16/32,24/32"}, "", {.ini_extra = "idleTimeoutSec=1",
                                                                     .dac_ini_extra = "bitDepthMode=1\n"});
  EngineChild& e = t.engine;
  const Track a = wav_track(c.rate_a, c.bits_a, 60000);
  const Track b = wav_track(c.rate_b, c.bits_b, 60000);
  // Sent slowly, so that the device is open and pulling before the prefill is met.
  for (const auto& [name, bytes] : {std::pair{"/a.wav", a.bytes}, std::pair{"/b.wav", b.bytes}}) {
    t.server.route(name, [bytes](const testhttp::Request& r) {
      testhttp::Reply reply = testhttp::ranged_reply(r, bytes, "audio/wav");
      reply.chunk = 4096;
      reply.pause_ms = 10;
      return reply;
    });
  }
  e.play_now(t.server.base_url() + "/a.wav");
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until(stopped)) << t.logs();
  ASSERT_TRUE(device_log_counts(t.dir, "close\n", 1)) << device_log(t.dir) << t.logs();

  e.play_now(t.server.base_url() + "/b.wav");
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(capture_reaches(t.dir, (a.frames.size() + b.frames.size()) / 2)) << t.logs();
  ASSERT_TRUE(e.status_until(stopped)) << t.logs();
  const std::string log = device_log(t.dir);
  EXPECT_EQ(count(log, "open rate="), 2u) << log << t.logs();
  EXPECT_EQ(count(log, "open rate=" + std::to_string(c.rate_a) + " valid=" + std::to_string(c.bits_a) + " "), 1u)
      << log;
  EXPECT_EQ(count(log, "open rate=" + std::to_string(c.rate_b) + " valid=" + std::to_string(c.bits_b) + " "), 1u)
      << log;
  EXPECT_EQ(frame_difference(t.audible(), joined(at_dac(a.frames), at_dac(b.frames))), "");
  e.shutdown();
}

// ---------------------------------------------------------------- a rate the DAC refuses

// With resampling off, a queued track at a rate the DAC does not take fails promptly
// (the error stops the transport, the played track is whole), and the engine plays the
// next track it is given.
TEST(PlaybackDac, ANextTrackAtARefusedRateFailsAndTheNextOnePlays) {
  Session t;  // 44100 Hz only
  EngineChild& e = t.engine;
  const Track a = wav_track(44100, 16, 20000);
  const Track b = wav_track(96000, 16, 20000);
  const Track c = wav_track(44100, 16, 15000);
  e.play_now(t.file("a.wav", a.bytes));
  e.set_next(t.file("b.wav", b.bytes));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  const uint64_t asked = platform::monotonic_ms();
  ASSERT_TRUE(e.status_until(failed_and_stopped, 20000)) << t.logs();
  EXPECT_LT(platform::monotonic_ms() - asked, 15000u);
  EXPECT_TRUE(logs_show(t, "playback failed: format not supported by the DAC")) << t.logs();
  EXPECT_NE(e.current_uri().find("b.wav"), std::string::npos) << e.current_uri();
  ASSERT_TRUE(capture_reaches(t.dir, a.frames.size() / 2)) << t.logs();
  EXPECT_EQ(frame_difference(t.audible(), at_dac(a.frames)), "");

  e.play_now(t.file("c.wav", c.bytes));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(capture_reaches(t.dir, (a.frames.size() + c.frames.size()) / 2)) << t.logs();
  ASSERT_TRUE(e.status_until(stopped)) << t.logs();
  EXPECT_EQ(e.status().failed, 0u);
  EXPECT_EQ(frame_difference(t.audible(), joined(at_dac(a.frames), at_dac(c.frames))), "");
  e.shutdown();
}

// The same track as the first one: play stops with the error at once instead of waiting.
TEST(PlaybackDac, AFirstTrackAtARefusedRateFailsAtOnce) {
  Session t;
  EngineChild& e = t.engine;
  const Track b = wav_track(96000, 16, 20000);
  e.play_now(t.file("b.wav", b.bytes));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  const uint64_t asked = platform::monotonic_ms();
  ASSERT_TRUE(e.status_until(failed_and_stopped, 20000)) << t.logs();
  EXPECT_LT(platform::monotonic_ms() - asked, 5000u);
  ASSERT_TRUE(logs_show(t, "playback failed: format not supported by the DAC")) << t.logs();
  e.shutdown();  // its whole log: no retry of the open
  EXPECT_EQ(count(t.logs(), "format not supported at 96000 Hz"), 1u) << t.logs();
}

// ---------------------------------------------------------------- depth without a format change

// Native mode on a DAC that takes only 32-bit samples: a track of another depth, or of no
// depth at all (a lossy one), followed by a 16-bit one plays through one open, gapless.
TEST(PlaybackDac, ADepthChangeThatKeepsTheDeviceFormatIsGapless) {
  const Track b = flac_track(16, 30000, 30000);
  const Track a = wav_track(44100, 32, 30000);
  const fixtures::Bytes lossy =
      fixtures::make_vorbis(44100, 2, fixtures::tone_samples(44100, 2, 30000));
  for (const bool depthless : {false, true}) {
    SCOPED_TRACE(depthless ? "Vorbis, then 16-bit FLAC" : "32-bit WAV, then 16-bit FLAC");
    Session t({.formats = "32/32"}, depthless ? "-vorbis" : "-wav", {.dac_ini_extra = "bitDepthMode=1\n"});
    EngineChild& e = t.engine;
    e.play_now(depthless ? t.file("a.ogg", std::string(lossy.begin(), lossy.end())) : t.file("a.wav", a.bytes));
    e.set_next(t.file("b.flac", b.bytes));
    ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
    ASSERT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(b.frames.end() - 200, b.frames.end()))) << t.logs();
    ASSERT_TRUE(e.status_until(stopped)) << t.logs();
    const std::string log = device_log(t.dir);
    EXPECT_EQ(count(log, "open rate="), 1u) << log << t.logs();
    const std::vector<int32_t> span = audible_span(capture_samples(t.dir));
    if (!depthless) {
      EXPECT_EQ(frame_difference(span, joined(a.frames, b.frames)), "");
    } else {
      // B's frames close the capture, right behind the lossy track's last sound
      ASSERT_GT(span.size(), b.frames.size());
      const size_t b_at = (span.size() - b.frames.size()) / 2;
      EXPECT_TRUE(frames_at(span, b_at, b.frames));
      EXPECT_TRUE(span[2 * b_at - 2] != 0 || span[2 * b_at - 1] != 0) << "silence before B";
    }
    e.shutdown();
  }
}

}  // namespace
