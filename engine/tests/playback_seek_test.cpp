// Seeking while the engine plays: a target beyond the buffered audio reopens the track with
// a Range request at the byte its saved facts give (FLAC seek points, PCM frames, DSF
// blocks behind a synthesised header, MP3 frames its first open indexed) and lands on the
// target sample, the rest equal to an unbroken play; a buffered seek asks the server for
// nothing, a server that ignores the range plays the track from its start, Ogg Vorbis and
// targets past the end are refused; switching the EQ on decodes the track again from the
// position. An MP4 track (ALAC, AAC, made by ffmpeg) reopens at the byte of the sample its
// kept sample table gives.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/testing/audio_fixtures.h"
#include "common/testing/lossy_fixtures.h"
#include "common/testing/media_fixtures.h"
#include "common/testing/tools.h"
#include "engine/controller.h"
#include "engine/protocol.h"
#include "engine/tests/playback_support.h"
#include "platform/fs.h"

namespace {

using namespace playback;

Track flac_with_points(uint32_t frames) {
  const fixtures::FlacLayout layout{.bits = 16, .frames = frames, .seek_points = 30};
  const std::vector<int32_t> samples = fixtures::flac_samples(layout);
  const fixtures::Bytes b = fixtures::make_flac(layout, samples);
  return {std::string(b.begin(), b.end()), fixtures::frames_of(samples, 2, 16),
          static_cast<uint32_t>(uint64_t{frames} * 1000 / 44100)};
}

int32_t seek(EngineChild& e, uint32_t value) { return e.request(EngineOpcode::kSeek, encode_u32_request(value)); }

TEST(PlaybackTest, SeekBeyondTheBufferReopensWithARange) {
  struct Case {
    const char* name;
    bool flac;
  };
  for (const Case c : {Case{"FLAC with seek points", true}, Case{"WAV", false}}) {
    SCOPED_TRACE(c.name);
    Session t;
    const uint32_t frames = 44100 * 60;
    const Track track = c.flac ? flac_with_points(frames) : wav_track(44100, 16, frames);
    const std::string name = c.flac ? "a.flac" : "a.wav";
    EngineChild& e = t.engine;
    e.play_now(t.serve(name, track.bytes, c.flac ? "audio/flac" : "audio/wav"));
    ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
    ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying; }));
    EXPECT_EQ(seek(e, 70000), -3) << "past the end";
    ASSERT_EQ(seek(e, 40000), 0) << e.log();
    ASSERT_TRUE(e.status_until(stopped)) << e.log();
    const std::vector<std::string> asked = ranges(t.server, "/" + name);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "");
    ASSERT_EQ(asked[1].rfind("bytes=", 0), 0u) << asked[1];
    const uint64_t from = std::stoull(asked[1].substr(6));
    const std::vector<int32_t> want = at_dac(track.frames);
    ASSERT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(want.end() - 2, want.end())));
    const size_t j = resumed_at(t.audible(), want);
    ASSERT_NE(j, std::string::npos);
    if (c.flac) {
      // from the seek point before 40 s, the lead-in dropped: on the target sample
      EXPECT_EQ(j, 40u * 44100);
      EXPECT_GT(from, 0u);
    } else {
      EXPECT_EQ(j, 40u * 44100);
      EXPECT_EQ(asked[1], "bytes=" + std::to_string(44 + 40ull * 44100 * 4) + "-" +
                              std::to_string(44 + uint64_t{frames} * 4 - 1));
    }
    EXPECT_TRUE(logs_show(t, "reopening at byte " + std::to_string(from)));
    e.shutdown();
  }
}

TEST(PlaybackTest, SeekInMp4ReopensAtTheSampleOfItsTable) {
  const auto ffmpeg = fixtures::find_tool("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* codec;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{"ALAC", {"-c:a", "alac"}}, Case{"AAC", {"-c:a", "aac", "-b:a", "192k"}}}) {
    SCOPED_TRACE(c.codec);
    Session t;
    const uint32_t frames = 44100 * 60;
    const Track wav = wav_track(44100, 16, frames);
    const std::string m4a = m4a_of(*ffmpeg, t.dir, wav, c.args);
    ASSERT_FALSE(m4a.empty());
    EngineChild& e = t.engine;
    e.play_now(t.serve("a.m4a", m4a, "audio/mp4"));
    ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
    ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying; }));
    EXPECT_STREQ(e.status().format, c.codec);
    EXPECT_EQ(seek(e, 70000), -3) << "past the end";
    ASSERT_EQ(seek(e, 40000), 0) << e.log();
    ASSERT_TRUE(e.status_until(stopped)) << e.log();
    EXPECT_EQ(e.log().find("playback failed"), std::string::npos) << e.log();
    const std::vector<std::string> asked = ranges(t.server, "/a.m4a");
    ASSERT_EQ(asked.size(), 2u);
    ASSERT_EQ(asked[1].rfind("bytes=", 0), 0u) << asked[1];
    const uint64_t from = std::stoull(asked[1].substr(6));
    EXPECT_GT(from, 0u);
    EXPECT_LT(from, m4a.size());
    EXPECT_NE(asked[1].back(), '-') << "the range ends with the audio: " << asked[1];
    EXPECT_TRUE(logs_show(t, "seek to 40000 ms: reopening at byte " + std::to_string(from)));
    if (std::string(c.codec) == "ALAC") {
      // ffmpeg's ALAC packets hold 4096 frames: the one holding 40 s begins at 430 x 4096,
      // and what precedes 40 s in it is dropped
      const std::vector<int32_t> want = at_dac(wav.frames);
      ASSERT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(want.end() - 2, want.end())));
      EXPECT_EQ(resumed_at(t.audible(), want), 40u * 44100);
    } else {
      // the AAC packet before the one holding 40 s, for the pre-roll
      EXPECT_TRUE(logs_show(t, " ms: reopening at byte " + std::to_string(from)));
    }
    e.shutdown();
  }
}

TEST(PlaybackTest, SeekInDsfReopensAtAWholeBlock) {
  Session t({.rates = "352800"});
  const uint64_t bytes = 352800 * 4;  // 4 s of DSD64 per channel
  fixtures::DsdLayout layout{.samples = bytes * 8};
  layout.data = {fixtures::Bytes(bytes, 0x69), fixtures::Bytes(bytes, 0x69)};
  for (uint64_t i = 0; i < bytes; ++i)
    for (int c = 0; c < 2; ++c) layout.data[c][i] = static_cast<uint8_t>(fixtures::pattern_sample(i, c, 8));
  const fixtures::Bytes dsf = fixtures::make_dsf(layout);
  EngineChild& e = t.engine;
  e.play_now(t.serve("a.dsf", std::string(dsf.begin(), dsf.end()), "audio/x-dsf"));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying; }));
  ASSERT_EQ(seek(e, 3000), 0) << e.log();
  ASSERT_TRUE(e.status_until(stopped)) << e.log();
  const std::vector<std::string> asked = ranges(t.server, "/a.dsf");
  ASSERT_EQ(asked.size(), 2u);
  // 3 s = 1058400 bytes per channel, down to a whole 4096-byte block: 1056768; the lead-in
  // is dropped, so the converted PCM goes on at the target sample
  const uint64_t data_size = (bytes + 4095) / 4096 * 4096 * 2;
  EXPECT_EQ(asked[1], "bytes=" + std::to_string(92 + 1056768ull * 2) + "-" + std::to_string(92 + data_size - 1));
  EXPECT_TRUE(logs_show(t, "seek to 3000 ms: reopening at byte " + std::to_string(92 + 1056768ull * 2)));
  const std::vector<int32_t> want = dsd_as_pcm(layout);  // 32-bit samples at unity: bit-exact
  ASSERT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(want.end() - 2, want.end())));
  EXPECT_EQ(resumed_at(t.audible(), want), 3u * 352800);
  e.shutdown();
}

// An MP3 reopens at a frame its first open indexed, a few frames early to prime the
// decoder, and lands on the target: the rest is the unbroken decode's, padding trimmed.
TEST(PlaybackTest, SeekInMp3LandsOnTheTargetSample) {
  DataDir scratch;
  const uint32_t frames = 44100 * 60;
  const auto mp3 = fixtures::lame_encode(scratch.str(), {.rate = 44100, .channels = 2, .frames = frames},
                                         fixtures::tone_samples(44100, 2, frames), {"-b", "192"});
  if (!mp3) GTEST_SKIP() << "lame is not installed";
  const std::string bytes(mp3->begin(), mp3->end());
  std::vector<int32_t> whole;
  {
    Session ref;
    ref.engine.play_now(ref.serve("a.mp3", bytes, "audio/mpeg"));
    ASSERT_EQ(ref.engine.request(EngineOpcode::kPlay), 0);
    ASSERT_TRUE(ref.engine.status_until(stopped)) << ref.engine.log();
    ASSERT_TRUE(capture_reaches(ref.dir, frames));
    whole = ref.audible();
    ASSERT_EQ(whole.size(), 2u * frames);
    ref.engine.shutdown();
  }
  Session t;
  EngineChild& e = t.engine;
  e.play_now(t.serve("a.mp3", bytes, "audio/mpeg"));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying; }));
  ASSERT_EQ(seek(e, 40000), 0) << e.log();
  ASSERT_TRUE(e.status_until(stopped)) << e.log();
  EXPECT_TRUE(logs_show(t, "seek to 40000 ms: reopening at byte "));
  ASSERT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(whole.end() - 2, whole.end())));
  EXPECT_EQ(resumed_at(t.audible(), whole), 40u * 44100);
  e.shutdown();
}

TEST(PlaybackTest, SeekInsideTheBufferAsksTheServerForNothing) {
  Session t({.speed = 1});
  const Track track = wav_track(44100, 16, 44100 * 30);
  EngineChild& e = t.engine;
  e.play_now(t.serve("a.wav", track.bytes, "audio/wav"));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying; }));
  // The output ring holds about 11 s: 3 s ahead is inside it once it has filled (on a busy
  // machine that can take a moment after playing starts), 25 s never is.
  EXPECT_EQ(seek(e, kSeekBufferOnly | 25000), -4);
  int32_t inside = -4;
  for (int i = 0; i < 40 && inside == -4; ++i) {
    if (i > 0) platform::sleep_ms(25);
    inside = seek(e, kSeekBufferOnly | 3000);
  }
  ASSERT_EQ(inside, 0) << e.log();
  const EngineStatus s = e.status();
  EXPECT_GE(s.positionMs, 3000u);
  EXPECT_LT(s.positionMs, 4000u);
  EXPECT_EQ(ranges(t.server, "/a.wav").size(), 1u);
  EXPECT_TRUE(logs_show(t, "seek to 3000 ms"));
  e.shutdown();
}

TEST(PlaybackTest, SeekOnAServerIgnoringRangesPlaysFromTheStart) {
  Session t;
  const Track track = flac_with_points(44100 * 40);
  t.server.route("/a.flac", [&](const testhttp::Request&) {
    testhttp::Reply r;
    r.headers.push_back({"Content-Type", "audio/flac"});
    r.body = track.bytes;
    return r;
  });
  EngineChild& e = t.engine;
  e.play_now(t.server.base_url() + "/a.flac");
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying; }));
  ASSERT_EQ(seek(e, 30000), 0) << e.log();
  ASSERT_TRUE(e.status_until(stopped)) << e.log();
  EXPECT_EQ(ranges(t.server, "/a.flac").size(), 2u);
  EXPECT_TRUE(logs_show(t, "server ignored the seek request (answered 200) - playing from the start")) << t.logs();
  const std::vector<int32_t> want = at_dac(track.frames);
  ASSERT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(want.end() - 2, want.end())));
  EXPECT_EQ(resumed_at(t.audible(), want), 0u);
  e.shutdown();
}

TEST(PlaybackTest, SeekInOggVorbisIsRefused) {
  Session t;
  const std::vector<int32_t> source = fixtures::tone_samples(44100, 2, 44100 * 20);
  const fixtures::Bytes ogg = fixtures::make_vorbis(44100, 2, source);
  EngineChild& e = t.engine;
  e.play_now(t.file("a.ogg", std::string(ogg.begin(), ogg.end())));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying; }));
  EXPECT_EQ(seek(e, kSeekDecodeAgain | 10000), -1);
  EXPECT_TRUE(logs_show(t, "seek: not supported for this track (format 'o')")) << t.logs();
  e.shutdown();
}

TEST(PlaybackTest, EqSwitchedOnWhilePausedDecodesAgainAndStaysPaused) {
  Session t({}, "", {.ini_extra = "eqEnabled=0\neqBand1=peak,1000,3,1"});
  const Track track = flac_with_points(44100 * 60);
  EngineChild& e = t.engine;
  e.play_now(t.serve("a.flac", track.bytes, "audio/flac"));
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying; }));
  ASSERT_EQ(e.request(EngineOpcode::kPause), 0);
  ASSERT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPaused; }));
  EXPECT_EQ(e.status().eqActive, 0u);
  ASSERT_EQ(e.request(EngineOpcode::kSetEq, encode_u32_request(1)), 0) << e.log();
  EXPECT_TRUE(logs_show(t, "EQ switched on - decoding again from ")) << t.logs();
  EXPECT_EQ(e.status().state, uint32_t{kPaused});
  ASSERT_EQ(e.request(EngineOpcode::kPlay), 0);
  EXPECT_TRUE(e.status_until([](const EngineStatus& s) { return s.state == kPlaying && s.eqActive == 1; }))
      << t.logs();
  const std::vector<std::string> asked = ranges(t.server, "/a.flac");
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[1].rfind("bytes=", 0), 0u);
  e.shutdown();
}

}  // namespace
