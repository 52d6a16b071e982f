// The engine playing for real: the renderer program started with --engine over its three
// pipes, a virtual DAC that captures every byte it plays, tracks from "file:" addresses and
// from a loopback HTTP server. Samples encode their frame index, so a lost, doubled or
// reordered frame shows in the capture. Also the program's device listings, and one
// in-process case that needs the controller held still.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/media_fixtures.h"
#include "engine/controller.h"
#include "engine/engine.h"
#include "engine/output/output_ring.h"
#include "engine/protocol.h"
#include "engine/requests.h"
#include "engine/tests/playback_support.h"
#include "platform/audio_devices.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tls.h"

namespace {

using namespace playback;

const std::vector<uint32_t> kPlayedPair = {kEventStateChanged, kEventStateChanged, kEventNextBecameCurrent,
                                           kEventStateChanged};

// Checks the statuses taken while a pair played: playing without a break from the first
// track's start to the end; the queued track shows as queued until it became current.
void expect_pair_statuses(const EngineChild& e, const char* format_a, const char* format_b, uint32_t a_bits,
                          uint32_t b_bits, uint32_t rate_a, uint32_t rate_b) {
  const bool reopens = rate_a != rate_b;
  bool began = false, queued_seen = false, current_seen = false;
  uint32_t last_queued = 1;
  for (const auto& seen : e.seen_) {
    const EngineStatus& s = seen.status;
    if (s.state == kPlaying) began = true;
    if (!began) continue;
    if (s.state != kPlaying) {
      EXPECT_EQ(s.state, uint32_t{kStopped});
      continue;
    }
    EXPECT_LE(s.nextQueued, last_queued);  // queued, then current: never back
    last_queued = s.nextQueued;
    queued_seen = queued_seen || s.nextQueued == 1;
    EXPECT_TRUE(std::string(s.format) == format_a || std::string(s.format) == format_b) << s.format;
    if (!reopens || s.deviceBits != 0) {
      EXPECT_EQ(s.deviceBits, 24u);  // 0 only while the device is closed for the reopen
    }
    EXPECT_TRUE(s.sourceBits == a_bits || s.sourceBits == b_bits) << s.sourceBits;
    if (seen.events_before >= 3) {  // asked after the event: the second track is current
      current_seen = true;
      EXPECT_EQ(s.nextQueued, 0u);
      EXPECT_STREQ(s.format, format_b);
      EXPECT_EQ(s.sourceBits, b_bits);
      EXPECT_EQ(s.rate, rate_b);
    } else {
      // the output's rate changes at the reopen, before the move to the queued track
      EXPECT_TRUE(s.rate == rate_a || s.rate == rate_b) << s.rate;
    }
  }
  EXPECT_TRUE(began);
  EXPECT_TRUE(queued_seen);
  EXPECT_TRUE(current_seen);
}

// The scenarios that run on both kinds of DAC: a virtual DAC, and the ALSA test DAC as
// the machine's only sound card.
class PlaybackOnDac : public ::testing::TestWithParam<DacKind> {};

INSTANTIATE_TEST_SUITE_P(PlaybackTest, PlaybackOnDac, ::testing::Values(DacKind::kVirtual, DacKind::kAlsa),
                         [](const ::testing::TestParamInfo<DacKind>& info) { return dac_kind_name(info.param); });

// ---------------------------------------------------------------- gapless

// On a DAC that refuses 24 bits packed: every source plays as 24 valid bits in 32-bit
// containers, both tracks through one open.
TEST_P(PlaybackOnDac, GaplessPairsPlayEveryFrameOnce) {
  struct Case {
    const char* name;
    Track a, b;
    const char* a_ext;
    const char* b_ext;
    const char* b_type;  // the server's Content-Type; empty: none, the extension tells
    const char* a_format;
    const char* b_format;
    uint32_t a_bits, b_bits;
  };
  const Case cases[] = {
      {"wav16", wav_track(44100, 16, 150000), wav_track(44100, 16, 80000), ".wav", ".wav", "audio/wav", "WAV", "WAV",
       16, 16},
      {"flac16", flac_track(16, 150000, 0), flac_track(16, 80000, 7000000), ".flac", ".flac", "audio/flac", "FLAC",
       "FLAC", 16, 16},
      {"flac24", flac_track(24, 150000, 0), flac_track(24, 80000, 7000000), ".flac", ".flac", "audio/flac", "FLAC",
       "FLAC", 24, 24},
      {"flac16to24", flac_track(16, 150000, 0), flac_track(24, 80000, 7000000), ".flac", ".flac", "", "FLAC", "FLAC",
       16, 24},
      {"flac24wav24", flac_track(24, 150000, 7000000), wav_track(44100, 24, 80000), ".flac", ".wav", "audio/wav",
       "FLAC", "WAV", 24, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.a.bytes.empty());
    ASSERT_FALSE(c.b.bytes.empty());
    Session t({.formats = "16/16,24/32", .kind = GetParam()}, c.name);
    const std::string a_url = t.file(std::string("a") + c.a_ext, c.a.bytes);
    const std::string b_url = t.serve(std::string("b") + c.b_ext, c.b.bytes, c.b_type);
    t.engine.play_now(a_url);
    ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0) << t.engine.log();
    t.engine.set_next(b_url);
    ASSERT_TRUE(t.engine.status_until(stopped)) << t.engine.log();
    ASSERT_TRUE(capture_reaches(t.dir, (c.a.frames.size() + c.b.frames.size()) / 2)) << t.engine.log();

    // One device open for both tracks, and not a single frame of silence between them.
    const std::string log = device_log(t.dir);
    EXPECT_EQ(log.find("open rate="), log.rfind("open rate=")) << log;
    EXPECT_NE(open_at(log, 44100, 32), std::string::npos) << log;
    const size_t period = period_of_open(log, 44100);
    ASSERT_GT(period, 0u) << log;
    ASSERT_NE(c.a.frames.size() / 2 % period, 0u);  // A's end falls inside a period
    const std::vector<int32_t> got = audible_span(without_missed_periods(capture_samples(t.dir), period));
    EXPECT_EQ(frame_difference(got, at_dac(joined(c.a.frames, c.b.frames))), "") << t.engine.log();
    t.engine.events_reach(kPlayedPair.size());
    EXPECT_EQ(t.engine.events_, kPlayedPair);
    expect_pair_statuses(t.engine, c.a_format, c.b_format, c.a_bits, c.b_bits, 44100, 44100);
    const EngineStatus end = t.engine.status();
    EXPECT_EQ(end.durationMs, c.b.ms);  // from the second track's header
    EXPECT_STREQ(end.format, "");
    EXPECT_EQ(t.engine.current_uri(), b_url);
    t.engine.shutdown();
  }
}

TEST_P(PlaybackOnDac, FormatChangeDrainsThenReopens) {
  Session t({.rates = "44100,96000", .kind = GetParam()});
  const Track a = wav_track(44100, 16, 100000);
  const Track b = wav_track(96000, 24, 150000);
  t.engine.play_now(t.file("a.wav", a.bytes));
  ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
  t.engine.set_next(t.serve("b.wav", b.bytes, "audio/x-wav"));
  ASSERT_TRUE(t.engine.status_until(stopped)) << t.engine.log();
  ASSERT_TRUE(capture_reaches(t.dir, (a.frames.size() + b.frames.size()) / 2)) << t.engine.log();

  const std::string log = device_log(t.dir);
  const size_t first = open_at(log, 44100, 32);
  const size_t second = open_at(log, 96000, 32);
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(log.find("stop\nclose\n", first), second) << log;
  const size_t period = period_of_open(log, 44100);

  // Every frame of A, then of B; between them at least one whole period of silence while
  // the device drains before it is reopened.
  const std::vector<int32_t> capture = capture_samples(t.dir);
  const std::vector<int32_t> want_a = at_dac(a.frames), want_b = at_dac(b.frames);
  EXPECT_EQ(frame_difference(audible_frames(capture), joined(want_a, want_b)), "");
  size_t a_last = 0, b_first = 0;
  for (size_t f = 0; 2 * f + 1 < capture.size(); ++f) {
    if (capture[2 * f] == want_a[want_a.size() - 2] && capture[2 * f + 1] == want_a.back()) a_last = f;
    if (!b_first && capture[2 * f] == want_b[0] && capture[2 * f + 1] == want_b[1]) b_first = f;
  }
  ASSERT_GT(b_first, a_last);
  EXPECT_GE(b_first - a_last - 1, period);

  t.engine.events_reach(kPlayedPair.size());
  EXPECT_EQ(t.engine.events_, kPlayedPair);
  expect_pair_statuses(t.engine, "WAV", "WAV", 16, 24, 44100, 96000);
  t.engine.shutdown();
}

// ---------------------------------------------------------------- busy

// Another program holds the DAC when play begins: the open waits for it to let go, then
// the track plays whole through one open.
TEST_P(PlaybackOnDac, ADacHeldElsewhereIsWaitedForThenPlays) {
  Session t({.kind = GetParam(), .busy_ms = 2500});
  const Track a = wav_track(44100, 16, 60000);
  const uint64_t asked = platform::monotonic_ms();
  t.engine.play_now(t.file("a.wav", a.bytes));
  ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
  ASSERT_TRUE(capture_reaches(t.dir, a.frames.size() / 2)) << t.logs();
  EXPECT_GE(platform::monotonic_ms() - asked, 1000u);  // not before it was let go
  EXPECT_EQ(frame_difference(t.audible(), at_dac(a.frames)), "");
  const std::string log = device_log(t.dir);
  EXPECT_EQ(log.find("open rate="), log.rfind("open rate=")) << log;
  EXPECT_EQ(t.logs().find("Initialize failed"), std::string::npos) << t.logs();
  EXPECT_EQ(t.logs().find("Activate failed"), std::string::npos) << t.logs();
  t.engine.shutdown();
}

// ---------------------------------------------------------------- unplugged

// The DAC goes away mid-play: the session ends as a lost device and the track fails; it
// comes back: the engine schedules a reopen, and the next play opens it again and probes
// it afresh.
TEST_P(PlaybackOnDac, RemovalMidPlayIsADeviceLostAndTheReturnReopens) {
  Session t({.kind = GetParam()});
  const Track a = wav_track(44100, 16, 44100 * 60);
  const std::vector<int32_t> want = at_dac(a.frames);
  EngineChild& e = t.engine;
  e.play_now(t.file("a.wav", a.bytes));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(capture_reaches(t.dir, 44100)) << t.logs();

  t.set_dac_present(false);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kStopped && s.failed == 1; }))
      << t.logs();
  EXPECT_NE(t.logs().find("playback failed: DAC unplugged"), std::string::npos) << t.logs();
  const std::vector<int32_t> first_run = t.audible();
  ASSERT_LE(first_run.size(), want.size());
  EXPECT_EQ(frame_difference(first_run, std::vector<int32_t>(want.begin(), want.begin() + first_run.size())), "");

  // a return within the hot-plug watch's quiet period (1.5 s) would count as no change
  platform::sleep_ms(2000);
  t.set_dac_present(true);
  const uint64_t bound = platform::monotonic_ms() + kPlayWaitMs;
  while (t.logs().find("scheduling WASAPI reopen") == std::string::npos && platform::monotonic_ms() < bound)
    platform::sleep_ms(10);
  ASSERT_NE(t.logs().find("audio endpoint change (DAC connected) - scheduling WASAPI reopen"), std::string::npos)
      << t.logs();
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(capture_reaches(t.dir, first_run.size() / 2 + 44100)) << t.logs();
  EXPECT_NE(t.logs().find("refreshed supported rates/bits from real device"), std::string::npos) << t.logs();
  // the track plays again from its first frame
  EXPECT_TRUE(frames_at(t.audible(), first_run.size() / 2, std::vector<int32_t>(want.begin(), want.begin() + 2000)));
  e.shutdown();
}

// ---------------------------------------------------------------- requests

TEST(PlaybackTest, PlayPauseResumeStopAndPlayAgain) {
  Session t;
  const Track a = wav_track(44100, 16, 44100 * 60);
  const std::string a_url = t.file("a.wav", a.bytes);
  const std::vector<int32_t> want = at_dac(a.frames);
  EngineChild& e = t.engine;

  // Stored while stopped: no event, no format, the duration the renderer gave.
  e.play_now(a_url, "audio/wav", 1234);
  EXPECT_TRUE(e.events_.empty());
  EngineStatus s = e.status();
  EXPECT_EQ(s.state, uint32_t{kStopped});
  EXPECT_EQ(s.durationMs, 1234u);
  EXPECT_STREQ(s.format, "");
  EXPECT_EQ(s.rate, 0u);
  EXPECT_EQ(s.dacPresent, 1u);
  EXPECT_EQ(s.volume, 100u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(e.request(EngineOpcode::kPause), -1);  // nothing plays

  EXPECT_EQ(e.request(EngineOpcode::kPlay), 0);
  EXPECT_TRUE(e.events_reach(1));  // the event may follow the answer
  EXPECT_EQ(e.events_, std::vector<uint32_t>{kEventStateChanged});
  ASSERT_TRUE(e.status_until([](const EngineStatus& st) { return st.state == kPlaying; }));
  s = e.status();
  EXPECT_EQ(s.rate, 44100u);
  EXPECT_EQ(s.sourceBits, 16u);
  EXPECT_EQ(s.deviceBits, 24u);
  EXPECT_EQ(s.dop, 0u);
  EXPECT_STREQ(s.format, "WAV");
  EXPECT_EQ(s.durationMs, 1234u);  // still decoding: the header's facts are kept at its end
  ASSERT_TRUE(capture_reaches(t.dir, 44100));

  // Paused: the DAC gets silence, nothing of the track is lost, the position holds.
  EXPECT_EQ(e.request(EngineOpcode::kPause), 0);
  EXPECT_EQ(e.events_.size(), 3u);  // play, started, paused
  EXPECT_EQ(e.request(EngineOpcode::kPause), 0);  // already paused: no event
  EXPECT_EQ(e.events_.size(), 3u);
  s = e.status();
  EXPECT_EQ(s.state, uint32_t{kPaused});
  const uint32_t paused_at = s.positionMs;
  EXPECT_GT(paused_at, 0u);
  capture_grows(t.dir, 44100);
  const size_t held = t.audible().size();
  capture_grows(t.dir, 44100);
  EXPECT_EQ(t.audible().size(), held);
  EXPECT_EQ(e.status().positionMs, paused_at);

  EXPECT_EQ(e.request(EngineOpcode::kPlay), 0);
  EXPECT_EQ(e.events_.size(), 4u);
  EXPECT_EQ(e.status().state, uint32_t{kPlaying});  // the track had started: no prefill
  ASSERT_TRUE(capture_reaches(t.dir, held / 2 + 44100));
  EXPECT_GT(e.status().positionMs, paused_at);

  // Stopped: the slot stays, play starts the track again from its first frame.
  EXPECT_EQ(e.request(EngineOpcode::kStop), 0);
  EXPECT_EQ(e.events_.size(), 5u);
  s = e.status();
  EXPECT_EQ(s.state, uint32_t{kStopped});
  EXPECT_EQ(s.positionMs, 0u);
  EXPECT_STREQ(s.format, "");
  EXPECT_EQ(e.current_uri(), a_url);
  capture_grows(t.dir, 44100);
  const std::vector<int32_t> first_run = t.audible();
  capture_grows(t.dir, 44100);
  EXPECT_EQ(t.audible().size(), first_run.size());
  ASSERT_LE(first_run.size(), want.size());
  EXPECT_EQ(frame_difference(first_run, std::vector<int32_t>(want.begin(), want.begin() + first_run.size())), "");

  EXPECT_EQ(e.request(EngineOpcode::kPlay), 0);
  EXPECT_EQ(e.events_.size(), 6u);
  ASSERT_TRUE(capture_reaches(t.dir, first_run.size() / 2 + 44100));
  const std::vector<int32_t> all = t.audible();
  EXPECT_TRUE(frames_at(all, first_run.size() / 2, std::vector<int32_t>(want.begin(), want.begin() + 2 * 44100)));

  // play, started, paused, resumed, stopped, play, started
  ASSERT_TRUE(e.events_reach(7));
  EXPECT_EQ(std::vector<uint32_t>(e.events_.begin(), e.events_.begin() + 7),
            std::vector<uint32_t>(7, kEventStateChanged));
  e.shutdown();
}

TEST(PlaybackTest, VolumeAndMuteChangeWhatTheDacGets) {
  Session t;
  const Track a = wav_track(44100, 16, 44100 * 40);
  EngineChild& e = t.engine;
  e.play_now(t.file("a.wav", a.bytes));
  EXPECT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(capture_reaches(t.dir, 44100));
  ASSERT_TRUE(e.events_reach(2));  // play, started
  const size_t events = e.events_.size();

  const struct {
    uint32_t value, volume;
  } volumes[] = {{50, 50}, {4294967295u, 0}, {250, 100}, {1, 1}, {100, 100}};
  for (const auto& v : volumes) {
    EXPECT_EQ(e.request(EngineOpcode::kVolume, encode_u32_request(v.value)), 0);
    EXPECT_EQ(e.status().volume, v.volume) << v.value;
  }

  // Muted: silence while the track goes on.
  EXPECT_EQ(e.request(EngineOpcode::kMute, encode_u32_request(7)), 0);
  EngineStatus s = e.status();
  EXPECT_EQ(s.mute, 1u);
  EXPECT_EQ(s.state, uint32_t{kPlaying});
  capture_grows(t.dir, 8000);  // the periods already handed to the DAC
  const size_t muted_from = capture_samples(t.dir).size();
  capture_grows(t.dir, 44100);
  const std::vector<int32_t> muted = capture_samples(t.dir);
  EXPECT_TRUE(std::all_of(muted.begin() + muted_from, muted.end(), [](int32_t v) { return v == 0; }));
  EXPECT_GT(e.status().positionMs, s.positionMs);

  // Volume 50 while muted stays silent; unmuted it is 3685/65536 of the sample, dithered.
  EXPECT_EQ(e.request(EngineOpcode::kVolume, encode_u32_request(50)), 0);
  EXPECT_EQ(e.request(EngineOpcode::kMute, encode_u32_request(0)), 0);
  EXPECT_EQ(e.status().mute, 0u);
  capture_grows(t.dir, 8000);
  const size_t soft_from = capture_samples(t.dir).size();
  capture_grows(t.dir, 44100);
  const std::vector<int32_t> soft = capture_samples(t.dir);
  int64_t peak = 0;
  for (size_t i = soft_from; i < soft.size(); ++i) peak = std::max<int64_t>(peak, std::abs(int64_t{soft[i]}));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, int64_t{1} << 31 >> 4);  // 3685/65536 of full scale is below 1/16
  EXPECT_EQ(e.events_.size(), events);     // volume and mute raise no events
  e.shutdown();
}

TEST(PlaybackTest, AdvanceMovesToTheQueuedTrackAtOnce) {
  Session t;
  const Track a = wav_track(44100, 16, 44100 * 40);
  const Track b = flac_track(16, 44100, 7000000);
  EngineChild& e = t.engine;
  EXPECT_EQ(e.request(EngineOpcode::kAdvance), 0);  // nothing queued
  e.play_now(t.file("a.wav", a.bytes));
  EXPECT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(capture_reaches(t.dir, 44100));
  const std::string b_url = t.serve("b.flac", b.bytes, "audio/flac");
  e.set_next(b_url);
  EXPECT_EQ(e.status().nextQueued, 1u);

  EXPECT_EQ(e.request(EngineOpcode::kAdvance), 1);
  EXPECT_EQ(e.current_uri(), b_url);
  const EngineStatus s = e.status();
  EXPECT_EQ(s.nextQueued, 0u);
  EXPECT_EQ(s.state, uint32_t{kTransitioning});
  ASSERT_TRUE(e.status_until(stopped)) << e.log();
  const std::vector<int32_t> want_b = at_dac(b.frames);
  ASSERT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(want_b.end() - 2, want_b.end())));
  EXPECT_EQ(cut_then_whole(t.audible(), at_dac(a.frames), want_b), "");
  // play, started, advanced (no move event: the answer tells), started, end
  e.events_reach(5);
  EXPECT_EQ(e.events_, std::vector<uint32_t>(5, kEventStateChanged));
  e.shutdown();
}

// DSD silence converted to PCM is exact silence from the first sample: the converter's
// history starts as an idle stream's would (no transient at the start of a track).
TEST(PlaybackTest, IdleDsfToAPcmOnlyDacIsExactSilence) {
  Session t({.rates = "352800"});
  const uint64_t bytes = 352800 / 2;  // half a second of DSD64 per channel
  const fixtures::Bytes dsf = fixtures::make_dsf({.samples = bytes * 8});
  EngineChild& e = t.engine;
  e.play_now(t.serve("idle.dsf", std::string(dsf.begin(), dsf.end()), "audio/x-dsf"));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until(stopped)) << e.log();
  EXPECT_EQ(e.status().failed, 0u);
  EXPECT_NE(device_log(t.dir).find("352800"), std::string::npos) << device_log(t.dir);
  const std::vector<int32_t> captured = capture_samples(t.dir);
  ASSERT_GE(captured.size(), 2 * bytes);
  EXPECT_EQ(std::count(captured.begin(), captured.end(), 0), static_cast<long>(captured.size()));
}

// A server that stops before the length it announced: what came plays to its last frame,
// then the track fails (a warning, the transport's error), as a reset connection does.
TEST(PlaybackTest, AStreamCutShortOfItsLengthFailsTheTrack) {
  Session t;
  const Track a = wav_track(44100, 16, 44100 * 20);
  const size_t cut_at = 44 + 44100 * 4 * 3 + 1002;  // 3 s and a part frame
  t.server.route("/a.wav", [&](const testhttp::Request& q) {
    testhttp::Reply r = testhttp::ranged_reply(q, a.bytes, "audio/wav");
    r.drop_after = cut_at;
    return r;
  });
  EngineChild& e = t.engine;
  e.play_now(t.server.base_url() + "/a.wav");
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kStopped && s.failed == 1; }))
      << t.logs();
  const std::string logs = t.logs();
  EXPECT_NE(logs.find("stream ended after " + std::to_string(cut_at) + " of its " + std::to_string(a.bytes.size()) +
                      " bytes"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("playback failed: the stream broke off before its end"), std::string::npos) << logs;
  const std::vector<int32_t> want = at_dac(a.frames);
  const size_t whole = (cut_at - 44) / 4;
  ASSERT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(want.begin() + 2 * whole - 2, want.begin() + 2 * whole)));
  EXPECT_EQ(frame_difference(t.audible(), std::vector<int32_t>(want.begin(), want.begin() + 2 * whole)), "");
  e.shutdown();
}

TEST(PlaybackTest, SkipJumpsToTheQueuedTrackInTheOutputBuffer) {
  Session t;
  const Track a = wav_track(44100, 16, 44100 * 30);
  const Track b = wav_track(44100, 16, 30000);
  EngineChild& e = t.engine;
  e.play_now(t.file("a.wav", a.bytes));
  EXPECT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until([](const EngineStatus& st) { return st.state == kPlaying; }));
  e.set_next(t.serve("b.wav", b.bytes, "audio/wav"));
  // The first track is longer than the output ring: the queued one is not in it yet.
  EXPECT_EQ(e.request(EngineOpcode::kSkipToNext), 0);

  const uint64_t bound = platform::monotonic_ms() + kPlayWaitMs;
  int32_t skipped = 0;
  while (skipped == 0 && platform::monotonic_ms() < bound) {
    skipped = e.request(EngineOpcode::kSkipToNext);
    if (skipped == 0) platform::sleep_ms(2);
  }
  ASSERT_EQ(skipped, 1) << e.log();
  ASSERT_TRUE(e.status_until(stopped)) << e.log();
  const std::vector<int32_t> want_b = at_dac(b.frames);
  ASSERT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(want_b.end() - 2, want_b.end())));
  const std::vector<int32_t> got = t.audible();
  EXPECT_EQ(cut_then_whole(got, at_dac(a.frames), want_b), "");
  EXPECT_LT(got.size(), a.frames.size());  // the first track was cut short
  // A skip raises its state change and its track change close together: the engine may
  // carry both bits in one event, so count the track change rather than the frames.
  e.events_reach(3);
  int advanced = 0;
  for (const uint32_t bits : e.events_) {
    EXPECT_NE(bits & 0x3u, 0u);
    advanced += (bits & 0x2u) != 0;
  }
  EXPECT_EQ(advanced, 1);
  e.shutdown();
}

// ---------------------------------------------------------------- device listing

std::string run_listing(const std::string& option) {
  DataDir dir(option);
  // Analogue speakers first: they are not listed, and the numbers skip them.
  dir.write("audio-devices.ini",
            "[device Speakers (Realtek High Definition Audio)]\npresent=1\n"
            "instanceId=HDAUDIO\\FUNC_01&VEN_10EC&DEV_0887\\1\nformFactor=1\nrates=44100,48000\n"
            "formats=16/16,24/32\n\n"
            "[device Topping D90]\npresent=1\ninstanceId=USB\\VID_152A&PID_8750\\0001\nformFactor=10\n"
            "rates=44100,48000,88200,96000,176400,192000,352800,384000\nformats=16/16,24/24,24/32,32/32\n\n"
            "[device Schiit Modi]\npresent=1\ninstanceId=USB\\VID_30BE&PID_0101\\2\nformFactor=10\n"
            "rates=44100,48000,96000\nformats=16/16,24/32\n");
  return run_listing(option, dir, {"ORVEL_AUDIO_DEVICES=" + dir.file("audio-devices.ini")});
}

TEST(PlaybackTest, DeviceListings) {
  EXPECT_EQ(run_listing("--list-devices"),
            "Output devices:\n"
            "  1 - Topping D90 [WASAPI] {bits:}{rates:}\n"
            "  2 - Schiit Modi [WASAPI] {bits:}{rates:}\n"
            "\n"
            "WDM-KS output devices:\n"
            "\n");
  EXPECT_EQ(run_listing("--list-devices-full"),
            "Output devices:\n"
            "  1 - Topping D90 [WASAPI] {bits:16,24,32}{rates:44100,48000,88200,96000,176400,192000,352800,"
            "384000}{dop:64,128}\n"
            "        44100 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        48000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        88200 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        96000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        176400 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        192000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        352800 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        384000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "  2 - Schiit Modi [WASAPI] {bits:16,24}{rates:44100,48000,96000}{dop:}\n"
            "        44100 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=fail,padded=OK)\n"
            "        48000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=fail,padded=OK)\n"
            "        96000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=fail,padded=OK)\n"
            "\n"
            "WDM-KS output devices:\n"
            "\n");
}

// The ALSA test DAC as the machine's only card: its hw-params answers in the listing, its
// card also as a kernel-streaming filter whose data range spans the rates the card takes
// (a rate inside the range that the card refuses fails the pin trials); a machine without
// sound cards lists none and says so.
// Kernel streaming lists only the rates the DAC takes, each tried on its own, as the
// WASAPI listing does: a DAC of 44.1, 96 and 192 kHz shows no 48, 88.2 or 176.4 kHz.
TEST(PlaybackTest, AlsaDeviceListings) {
  DataDir dir("alsa");
  const std::vector<std::string> env =
      write_dac(dir, {.rates = "44100,96000,192000", .formats = "16/16,24/24,24/32", .kind = DacKind::kAlsa});
  EXPECT_EQ(run_listing("--list-devices", dir, env),
            "Output devices:\n"
            "  1 - Bench DAC (Orvel Test Card) [WASAPI] {bits:}{rates:}\n"
            "\n"
            "WDM-KS output devices:\n"
            "  2 - Bench DAC (Orvel Test Card) [WDM-KS] {bits:16,24,32}{rates:44100,96000,192000}"
            "{backend:waveRT,waveCyclic}{dop:}\n"
            "\n");
  EXPECT_EQ(run_listing("--list-devices-full", dir, env),
            "Output devices:\n"
            "  1 - Bench DAC (Orvel Test Card) [WASAPI] {bits:16,24,32}{rates:44100,96000,192000}{dop:}\n"
            "        44100 Hz: 16-bit(packed=OK,padded=OK), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        96000 Hz: 16-bit(packed=OK,padded=OK), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        192000 Hz: 16-bit(packed=OK,padded=OK), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "\n"
            "WDM-KS output devices:\n"
            "  2 - Bench DAC (Orvel Test Card) [WDM-KS] {bits:16,24,32}{rates:44100,96000,192000}"
            "{backend:waveRT,waveCyclic}{dop:}{dsd:?}\n"
            "        44100 Hz: 16-bit(packed=OK,padded=OK), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        96000 Hz: 16-bit(packed=OK,padded=OK), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "        192000 Hz: 16-bit(packed=OK,padded=OK), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
            "\n");
  dir.write("no-cards.ini", "");
  EXPECT_EQ(run_listing("--list-devices-full", dir, {"ORVEL_ALSA_CARDS=" + dir.file("no-cards.ini")}),
            "Output devices:\n"
            "  no output device found\n"
            "\n"
            "WDM-KS output devices:\n"
            "\n");
}

// ---------------------------------------------------------------- in the test's process

std::mutex events_mutex;  // guards the value below
std::vector<uint32_t> local_events;

void collect_event(uint32_t flags, void*) {
  std::lock_guard<std::mutex> lock(events_mutex);
  local_events.push_back(flags);
}

// A queued track that arrives just as the output ran dry (here: while the controller is
// held, so the gapless pre-open cannot happen first) is promoted at the end of track and
// plays from its start.
TEST(PlaybackTest, NextTrackSetTooLateIsPromotedAtTheEndOfTrack) {
  DataDir dir;
  write_dac(dir, {});
  setenv("ORVEL_AUDIO_DEVICES", dir.file("audio-devices.ini").c_str(), 1);
  setenv("ORVEL_LOCK_DIR", dir.str().c_str(), 1);
  platform::audio_devices_reset();
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    local_events.clear();
  }
  const Track a = wav_track(44100, 16, 60000);
  const Track b = wav_track(44100, 16, 30000);
  const std::string a_url = (dir.write("a.wav", a.bytes), dir.url("a.wav"));
  const std::string b_url = (dir.write("b.wav", b.bytes), dir.url("b.wav"));
  EngineConfig config;
  config.device = kDac;
  config.buffer1Mb = config.buffer2Mb = 4;
  config.logLevel = -1;
  ASSERT_EQ(engine_local_init(config, collect_event, nullptr), 0);

  engine_local_play_now(a_url.c_str(), "", 0);
  EXPECT_EQ(engine_local_play(), 0);
  const uint64_t bound = platform::monotonic_ms() + kPlayWaitMs;
  EngineStatus s;
  do {
    platform::sleep_ms(1);
    engine_local_status(&s);
  } while (s.state != kPlaying && platform::monotonic_ms() < bound);
  ASSERT_EQ(s.state, uint32_t{kPlaying});
  {
    std::lock_guard<std::mutex> hold(g_ctl_lock);
    bool dry = false;
    while (!dry && platform::monotonic_ms() < bound) {
      {
        std::lock_guard<RingLock> ring(g_out_ring.lock);
        dry = ring_unread(&g_out_ring) == 0 && g_sink.drained_signalled;
      }
      if (!dry) platform::sleep_ms(1);
    }
    ASSERT_TRUE(dry);
    EXPECT_EQ(g_ctl.transport, kPlaying);
    slot_assign(&g_ctl.next, b_url.c_str(), "", 0);  // as request 2 does
  }
  controller_wake();
  do {
    platform::sleep_ms(1);
    engine_local_status(&s);
  } while (s.state != kStopped && platform::monotonic_ms() < bound);
  EXPECT_EQ(s.state, uint32_t{kStopped});
  char uri[4096];
  engine_local_current_uri(uri, sizeof uri);
  EXPECT_EQ(uri, b_url);
  EXPECT_TRUE(capture_reaches(dir, (a.frames.size() + b.frames.size()) / 2));
  engine_local_shutdown();
  engine_local_release_memory();
  platform::audio_devices_reset();
  unsetenv("ORVEL_AUDIO_DEVICES");
  unsetenv("ORVEL_LOCK_DIR");

  // Playing 2 -> 1 with the move, then 2 again for the promoted track, then the end.
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    EXPECT_EQ(local_events, (std::vector<uint32_t>{kEventStateChanged, kEventStateChanged,
                                                   kEventStateChanged | kEventNextBecameCurrent,
                                                   kEventStateChanged, kEventStateChanged}));
  }
  EXPECT_EQ(frame_difference(audible_frames(capture_samples(dir)), at_dac(joined(a.frames, b.frames))), "");
}

// ---------------------------------------------------------------- HTTPS

// A WAV over HTTPS from a server whose certificate is signed by the test CA: refused while
// the CA is not trusted, played whole when checking is off or the CA is trusted.
TEST(PlaybackTest, HttpsTrackPlaysOnlyWhenItsCertificateIsAccepted) {
  const testhttp::TestPki pki = testhttp::make_test_pki({"localhost"}, {"127.0.0.1"});
  const std::string ca_file = testhttp::write_temp_file(
      "orvel-playback-ca-" + std::to_string(platform::current_process_id()) + ".pem", pki.ca_cert);
  const Track track = wav_track(44100, 16, 60000);
  struct Case {
    const char* name;
    const char* ini;  // further Halvex.ini lines
    bool trust_ca;
    bool plays;
  };
  const Case cases[] = {
      {"untrusted", "", false, false},
      {"unchecked", "tlsVerify=0\n", false, true},
      {"trusted", "tlsVerify=1\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions options{.ini_extra = c.ini, .tls = &pki};
    if (c.trust_ca) options.env.push_back(std::string(platform::kExtraCaFileVariable) + "=" + ca_file);
    Session t({}, c.name, options);
    const std::string url = t.serve("a.wav", track.bytes, "audio/wav");
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    t.engine.play_now(url);
    ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0) << t.logs();
    if (c.plays) {
      ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
      ASSERT_TRUE(capture_reaches(t.dir, track.frames.size() / 2)) << t.logs();
      EXPECT_EQ(frame_difference(t.audible(), at_dac(track.frames)), "") << t.logs();
      EXPECT_EQ(t.logs().find("certificate was rejected"), std::string::npos) << t.logs();
    } else {
      const std::string rejected = "HTTPS: 127.0.0.1's certificate was rejected: ";
      const uint64_t bound = platform::monotonic_ms() + kPlayWaitMs;
      while (t.logs().find(rejected) == std::string::npos && platform::monotonic_ms() < bound)
        platform::sleep_ms(5);
      EXPECT_NE(t.logs().find(rejected), std::string::npos) << t.logs();
      ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
      EXPECT_TRUE(t.audible().empty()) << t.audible().size() / 2 << " frames played\n" << t.logs();
    }
    t.engine.shutdown();
  }
  std::filesystem::remove(ca_file);
}

// ---------------------------------------------------------------- resampling

// A 44.1 kHz track on a DAC that takes only 96 kHz, resampling allowed: the device opens at 96 kHz and gets
// the track's length at that rate.
TEST(PlaybackTest, TrackIsResampledToTheOnlyRateTheDacTakes) {
  Session t({.rates = "96000"}, "", {.dac_ini_extra = "autoDownsample=1\n"});
  const uint32_t frames = 441000;
  const Track a = wav_track(44100, 16, frames);
  t.engine.play_now(t.file("a.wav", a.bytes));
  ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(t.engine.status_until([](const EngineStatus& s) { return s.state == kPlaying; })) << t.logs();
  EXPECT_EQ(t.engine.status().rate, 96000u);
  ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
  const size_t want = (size_t{frames} * 96000 + 22050) / 44100;
  ASSERT_TRUE(capture_reaches(t.dir, want - 2)) << t.logs();

  const std::string log = device_log(t.dir);
  EXPECT_NE(log.find("open rate=96000"), std::string::npos) << log;
  EXPECT_EQ(log.find("open rate=44100"), std::string::npos) << log;
  const size_t period = period_of_open(log, 96000);
  ASSERT_GT(period, 0u) << log;
  const size_t got = without_missed_periods(audible_span(capture_samples(t.dir)), period).size() / 2;
  EXPECT_LE(got, want + 2);
  EXPECT_GE(got + 2, want);
  t.engine.shutdown();
}

// ---------------------------------------------------------------- play now

// Without a duration from the renderer the status tells the stream header's one as soon as
// the track plays, while most of it is still to be decoded, and after the decode as well.
TEST(PlaybackTest, DurationComesFromTheStreamWhenTheRendererGaveNone) {
  Session t;
  const struct {
    const char* name;
    Track track;
    const char* type;
  } cases[] = {
      {"flac", flac_track(16, 44100 * 90, 0), "audio/flac"},
      {"wav", wav_track(44100, 24, 44100 * 90), "audio/wav"},
  };
  EngineChild& e = t.engine;
  for (const auto& c : cases) {
    e.play_now(t.serve(std::string("long.") + c.name, c.track.bytes, c.type), c.type, 0);
    EXPECT_EQ(e.status().durationMs, 0u) << c.name;  // stored, nothing read yet
    EXPECT_EQ(e.request(EngineOpcode::kPlay), 0) << c.name;
    ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying; }))
        << c.name;
    EXPECT_EQ(e.status().durationMs, c.track.ms) << c.name;
    EXPECT_EQ(c.track.ms, 90000u) << c.name;
    EXPECT_EQ(e.request(EngineOpcode::kStop), 0) << c.name;
    EXPECT_EQ(e.status().durationMs, c.track.ms) << c.name;
  }
  e.shutdown();
}

// The current address is the playing track's; play-now with an empty address stops the
// engine and leaves no current track.
TEST(PlaybackTest, PlayNowWithAnEmptyAddressStops) {
  Session t;
  const Track a = wav_track(44100, 16, 44100 * 60);
  const std::string a_url = t.file("a.wav", a.bytes);
  EngineChild& e = t.engine;
  e.play_now(a_url);
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying; })) << t.logs();
  ASSERT_TRUE(capture_reaches(t.dir, 44100)) << t.logs();
  EXPECT_EQ(e.current_uri(), a_url);

  e.play_now("");
  EXPECT_EQ(e.status().state, uint32_t{kStopped});
  EXPECT_EQ(e.current_uri(), "");
  capture_grows(t.dir, 44100);
  const size_t held = t.audible().size();
  capture_grows(t.dir, 44100);
  EXPECT_EQ(t.audible().size(), held);
  EXPECT_EQ(e.status().state, uint32_t{kStopped});
  EXPECT_EQ(e.request(EngineOpcode::kPlay), -1);  // nothing to play
  e.shutdown();
}

// ---------------------------------------------------------------- idle close

// With idleTimeoutSec=1 the DAC stays open while a track plays and is closed about a
// second after the stop.
TEST(PlaybackTest, DacIsClosedAfterTheIdleTimeoutOnceStopped) {
  Session t({.speed = 5}, "", {.ini_extra = "idleTimeoutSec=1"});
  const Track a = wav_track(44100, 16, 44100 * 60);
  EngineChild& e = t.engine;
  e.play_now(t.file("a.wav", a.bytes));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(capture_reaches(t.dir, 44100)) << t.logs();
  // Longer than the timeout while playing: the device stays open.
  const uint64_t played_from = platform::monotonic_ms();
  while (platform::monotonic_ms() - played_from < 1500) platform::sleep_ms(10);
  ASSERT_EQ(e.status().state, uint32_t{kPlaying}) << t.logs();
  std::string log = device_log(t.dir);
  ASSERT_NE(log.find("open rate=44100"), std::string::npos) << log;
  EXPECT_EQ(log.find("close"), std::string::npos) << log;

  const uint64_t stopped_at = platform::monotonic_ms();
  ASSERT_EQ(e.request(EngineOpcode::kStop), 0);
  const uint64_t bound = stopped_at + kPlayWaitMs;
  while ((log = device_log(t.dir)).find("close") == std::string::npos && platform::monotonic_ms() < bound)
    platform::sleep_ms(5);
  const uint64_t closed_at = platform::monotonic_ms();
  ASSERT_NE(log.find("close"), std::string::npos) << log << t.logs();
  EXPECT_GE(closed_at - stopped_at, 900u);  // not at the stop itself
  EXPECT_EQ(e.status().state, uint32_t{kStopped});
  e.shutdown();
}

// ---------------------------------------------------------------- auto-pause

// A download slower than the DAC plays runs the buffer dry: the engine pauses on its own,
// plays again once it has buffered, and still plays every frame. A local file never does.
TEST(PlaybackTest, SlowDownloadAutoPausesAndResumes) {
  const Track a = wav_track(44100, 16, 44100 * 10);
  {
    Session t({}, "http");
    const std::string bytes = a.bytes;
    t.server.route("/a.wav", [bytes](const testhttp::Request& r) {
      testhttp::Reply reply = testhttp::ranged_reply(r, bytes, "audio/wav");
      reply.chunk = 16384;  // about 1.6 MB/s against the 3.5 MB/s the DAC takes
      reply.pause_ms = 10;
      return reply;
    });
    t.engine.play_now(t.server.base_url() + "/a.wav");
    ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
    ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
    ASSERT_TRUE(capture_reaches(t.dir, a.frames.size() / 2)) << t.logs();
    const std::string logs = t.logs();
    const size_t dry = logs.find("auto-pause: the buffer ran dry while the track was still downloading");
    ASSERT_NE(dry, std::string::npos) << logs;
    const size_t over = logs.find("auto-pause over after ", dry);
    EXPECT_NE(over, std::string::npos) << logs;
    EXPECT_NE(logs.find(" - playing again", over), std::string::npos) << logs;
    EXPECT_EQ(frame_difference(t.audible(), at_dac(a.frames)), "");
    t.engine.shutdown();
  }
  {
    Session t({}, "file");
    t.engine.play_now(t.file("a.wav", a.bytes));
    ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
    ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
    ASSERT_TRUE(capture_reaches(t.dir, a.frames.size() / 2)) << t.logs();
    EXPECT_EQ(t.logs().find("auto-pause: "), std::string::npos) << t.logs();
    EXPECT_EQ(t.logs().find("auto-pause over"), std::string::npos) << t.logs();
    EXPECT_EQ(frame_difference(t.audible(), at_dac(a.frames)), "");
    t.engine.shutdown();
  }
}

}  // namespace
