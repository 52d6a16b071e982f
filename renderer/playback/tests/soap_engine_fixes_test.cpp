// The engine's harder cases through the whole renderer: the real Halvex in a test LAN of its
// own, driven over SOAP, its tracks on a loopback HTTP server, its virtual DAC capturing
// every frame. An AAC pair cut from one signal joins without losing a frame, a next track
// at a rate the DAC refuses ends in the transport's error and the renderer plays on, a seek
// that reopens the stream lands on the target sample in every format that reopens, and
// idle DSD converted to PCM is exact silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/audio_fixtures.h"
#include "common/testing/http_test_server.h"
#include "common/testing/lossy_fixtures.h"
#include "common/testing/media_fixtures.h"
#include "common/testing/tools.h"
#include "engine/tests/playback_support.h"
#include "platform/system.h"
#include "platform/tests/testlan.h"
#include "renderer/playback/tests/soap_support.h"

namespace {

using namespace playback;

// Each case has its renderer port and the event port after it: ctest runs them side by
// side in one test LAN.
constexpr int kAacPort = 18480, kRatePort = 18482, kIdlePort = 18484, kSeekPort = 18486;

// Once the transport has stopped, the DAC (never released) goes on playing silence: when it
// has played another second, everything of the track is in the capture.
void let_capture_settle(const DataDir& dir, uint32_t rate) { capture_grows(dir, rate); }

// ---------------------------------------------------------------- AAC gapless

// Two M4A tracks (ffmpeg's AAC) cut from one signal, lengths that are no whole number of
// milliseconds: played as current and next, the capture holds exactly both tracks' frames
// with nothing silent between them. The signal sits on an offset so that no decoded frame
// is silent by chance: the silent frames the capture holds are the DAC's own.
TEST(SoapGapless, AnAacPairCutFromOneSignalPlaysItsExactFrameCounts) {
  RUN_INSIDE_TEST_LAN();
  const auto ffmpeg = fixtures::find_tool("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr uint32_t kA = 150001, kB = 202799;
  std::vector<int32_t> signal = fixtures::tone_samples(44100, 2, kA + kB, 0.3);
  for (int32_t& v : signal) v += 12000;
  DataDir dir;
  testhttp::HttpTestServer server;
  std::string urls[2];
  for (int t = 0; t < 2; ++t) {
    const uint32_t from = t == 0 ? 0 : kA, frames = t == 0 ? kA : kB;
    const std::vector<int32_t> part(signal.begin() + 2 * from, signal.begin() + 2 * (from + frames));
    const fixtures::Bytes wav = fixtures::make_wav({.rate = 44100, .bits = 16, .frames = frames}, part);
    const std::string m4a =
        m4a_of(*ffmpeg, dir, {std::string(wav.begin(), wav.end()), {}, 0}, {"-c:a", "aac", "-b:a", "192k"});
    ASSERT_FALSE(m4a.empty());
    urls[t] = serve(server, t == 0 ? "a.m4a" : "b.m4a", m4a, "audio/mp4");
  }
  soap::Renderer renderer(dir, kAacPort);
  ASSERT_TRUE(renderer.started()) << renderer.log();
  renderer.set_uri(urls[0], "audio/mp4");
  renderer.set_next(urls[1], "audio/mp4");
  renderer.play();
  ASSERT_TRUE(capture_reaches(dir, kA + kB / 2)) << renderer.log();
  ASSERT_TRUE(renderer.wait_for("STOPPED")) << renderer.log();
  let_capture_settle(dir, 44100);
  const std::vector<int32_t> span = audible_span(capture_samples(dir));
  EXPECT_EQ(span.size() / 2, kA + kB) << "frames of the pair";
  EXPECT_EQ(audible_frames(span).size(), span.size()) << "silence between the tracks";
  renderer.quit();
}

// ---------------------------------------------------------------- a rate the DAC refuses

// A 44.1 kHz DAC, resampling off as a DAC section has it unless told: the 96 kHz next track
// fails within a few seconds, reported as the transport's error, after the whole first
// track; a track set and played after it plays whole, the error gone.
TEST(SoapGapless, ANextTrackAtARateTheDacRefusesEndsInTheErrorAndTheNextOnePlays) {
  RUN_INSIDE_TEST_LAN();
  DataDir dir;
  testhttp::HttpTestServer server;
  const Track a = wav_track(44100, 16, 20000), b = wav_track(96000, 16, 20000), c = wav_track(44100, 16, 15000);
  soap::Renderer renderer(dir, kRatePort);
  ASSERT_TRUE(renderer.started()) << renderer.log();
  renderer.set_uri(serve(server, "a.wav", a.bytes, "audio/wav"), "audio/wav");
  renderer.set_next(serve(server, "b.wav", b.bytes, "audio/wav"), "audio/wav");
  renderer.play();
  const uint64_t asked = platform::monotonic_ms();
  ASSERT_TRUE(renderer.wait_for("STOPPED", "ERROR_OCCURRED")) << renderer.log();
  EXPECT_LT(platform::monotonic_ms() - asked, 10000u) << "the failed track took this long (ms)";
  ASSERT_TRUE(capture_reaches(dir, a.frames.size() / 2)) << renderer.log();
  EXPECT_EQ(frame_difference(audible_frames(capture_samples(dir)), at_dac(a.frames)), "");

  renderer.set_uri(serve(server, "c.wav", c.bytes, "audio/wav"), "audio/wav");
  renderer.play();
  ASSERT_TRUE(capture_reaches(dir, (a.frames.size() + c.frames.size()) / 2)) << renderer.log();
  ASSERT_TRUE(renderer.wait_for("STOPPED", "OK")) << renderer.log();
  let_capture_settle(dir, 44100);
  EXPECT_EQ(frame_difference(audible_frames(capture_samples(dir)), joined(at_dac(a.frames), at_dac(c.frames))), "");
  renderer.quit();
}

// ---------------------------------------------------------------- seeks that reopen

struct SeekTrack {
  std::string bytes;
  std::vector<int32_t> frames;  // the frames the DAC receives of an unbroken play; empty: the
                                // renderer's own unbroken play is the reference
};

struct SeekCase {
  const char* name;
  const char* file;
  const char* mime;
  DacSpec dac;
  uint32_t target_ms;
  uint32_t rate;  // of the PCM the DAC plays
  // The track, made in dir; nullopt when a tool it needs is missing.
  std::function<std::optional<SeekTrack>(const DataDir& dir)> make;
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

constexpr uint32_t kSeekFrames = 44100 * 60;

std::optional<SeekTrack> pcm_track(const Track& t) { return SeekTrack{t.bytes, at_dac(t.frames)}; }

std::optional<SeekTrack> m4a_track(const DataDir& dir, const std::vector<std::string>& codec) {
  const auto ffmpeg = fixtures::find_tool("ffmpeg");
  if (!ffmpeg) return std::nullopt;
  const Track wav = wav_track(44100, 16, kSeekFrames);
  return SeekTrack{m4a_of(*ffmpeg, dir, wav, codec), at_dac(wav.frames)};
}

// 12 s of DSD64 whose bytes encode their index, converted to 352.8 kHz PCM; the DAC runs at
// twice real time so that the seek comes well before the target has played.
constexpr uint64_t kDsdBytes = 352800 * 12;
std::optional<SeekTrack> dsf_track() {
  fixtures::DsdLayout layout{.samples = kDsdBytes * 8};
  layout.data = {fixtures::Bytes(kDsdBytes), fixtures::Bytes(kDsdBytes)};
  for (uint64_t i = 0; i < kDsdBytes; ++i)
    for (int c = 0; c < 2; ++c) layout.data[c][i] = static_cast<uint8_t>(fixtures::pattern_sample(i, c, 8));
  const fixtures::Bytes dsf = fixtures::make_dsf(layout);
  return SeekTrack{std::string(dsf.begin(), dsf.end()), dsd_as_pcm(layout)};  // 32-bit at unity
}

std::optional<SeekTrack> mp3_track(const DataDir& dir) {
  const auto mp3 = fixtures::lame_encode(dir.str(), {.rate = 44100, .channels = 2, .frames = kSeekFrames},
                                         fixtures::tone_samples(44100, 2, kSeekFrames), {"-b", "192"});
  if (!mp3) return std::nullopt;
  return SeekTrack{std::string(mp3->begin(), mp3->end()), {}};
}

std::string hms(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%u:%02u:%02u.%03u", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return text;
}

class SoapGaplessSeek : public ::testing::TestWithParam<std::pair<int, SeekCase>> {};

// Seek REL_TIME to a target beyond the buffered audio: the engine asks the server for a
// range, and the capture is the track from its start up to the seek, then the track from
// the target sample on to its end, equal to an unbroken play (for MP3, the renderer's own
// unbroken play of it, which holds the track's exact length: the decoder primed, the
// encoder's padding trimmed).
TEST_P(SoapGaplessSeek, ASeekThatReopensLandsOnTheTargetSample) {
  RUN_INSIDE_TEST_LAN();
  const auto& [index, c] = GetParam();
  DataDir dir(std::string("-") + c.file);
  const std::optional<SeekTrack> track = c.make(dir);
  if (!track) GTEST_SKIP() << "the encoder is not installed";
  ASSERT_FALSE(track->bytes.empty());
  testhttp::HttpTestServer server;
  const std::string url = serve(server, c.file, track->bytes, c.mime);
  soap::Renderer renderer(dir, kSeekPort + 2 * index, c.dac);
  ASSERT_TRUE(renderer.started()) << renderer.log();

  const std::string path = std::string("/") + c.file;
  std::vector<int32_t> want = track->frames;
  size_t before = 0;  // samples the capture holds before the seek's play
  if (want.empty()) {
    renderer.set_uri(url, c.mime);
    renderer.play();
    ASSERT_TRUE(capture_reaches(dir, kSeekFrames)) << renderer.log();
    ASSERT_TRUE(renderer.wait_for("STOPPED")) << renderer.log();
    let_capture_settle(dir, c.rate);
    const std::vector<int32_t> all = capture_samples(dir);
    want = audible_frames(all);
    before = all.size();
    ASSERT_EQ(want.size(), 2u * kSeekFrames) << "the unbroken play";
  }
  const size_t requests_before = ranges(server, path).size();

  renderer.set_uri(url, c.mime);
  renderer.play();
  ASSERT_TRUE(renderer.wait_for("PLAYING")) << renderer.log();
  int status = 0;
  const std::string answer =
      renderer.action("Seek", "<Unit>REL_TIME</Unit><Target>" + hms(c.target_ms) + "</Target>", &status);
  ASSERT_EQ(status, 200) << answer << renderer.log();
  ASSERT_TRUE(capture_ends_with(dir, std::vector<int32_t>(want.end() - 2, want.end()))) << renderer.log();
  ASSERT_TRUE(renderer.wait_for("STOPPED")) << renderer.log();
  let_capture_settle(dir, c.rate);

  const std::vector<std::string> asked = ranges(server, path);
  ASSERT_EQ(asked.size(), requests_before + 2) << "a seek that reopens";
  EXPECT_EQ(asked.back().rfind("bytes=", 0), 0u) << asked.back();
  std::vector<int32_t> all = capture_samples(dir);
  all.erase(all.begin(), all.begin() + std::min(before, all.size()));
  EXPECT_EQ(resumed_at(audible_frames(all), want), uint64_t{c.target_ms} * c.rate / 1000);
  renderer.quit();
}

// A minute of 44.1 kHz plays in 6 s: the seek to 40 s comes long before 40 s have played.
const DacSpec kTenTimes{.speed = 10};

const SeekCase kSeekCases[] = {
    {"FLAC", "a.flac", "audio/flac", kTenTimes, 40000, 44100,
     [](const DataDir&) { return pcm_track(flac_track(16, kSeekFrames, 0)); }},
    {"WAV", "a.wav", "audio/wav", kTenTimes, 40000, 44100,
     [](const DataDir&) { return pcm_track(wav_track(44100, 24, kSeekFrames)); }},
    {"DSF", "a.dsf", "audio/x-dsf", {.rates = "352800", .speed = 2}, 8000, 352800,
     [](const DataDir&) { return dsf_track(); }},
    {"ALAC", "a.m4a", "audio/mp4", kTenTimes, 40000, 44100,
     [](const DataDir& dir) { return m4a_track(dir, {"-c:a", "alac"}); }},
    {"MP3", "a.mp3", "audio/mpeg", kTenTimes, 40000, 44100, [](const DataDir& dir) { return mp3_track(dir); }},
};

INSTANTIATE_TEST_SUITE_P(SoapGapless, SoapGaplessSeek,
                         ::testing::Values(std::pair{0, kSeekCases[0]}, std::pair{1, kSeekCases[1]},
                                           std::pair{2, kSeekCases[2]}, std::pair{3, kSeekCases[3]},
                                           std::pair{4, kSeekCases[4]}),
                         [](const auto& info) { return std::string(info.param.second.name); });

// ---------------------------------------------------------------- idle DSD

// A DSF of nothing but the idle pattern 0x69, converted for a DAC that takes only PCM: the
// device opens at 352.8 kHz and every sample it receives is zero, from the first.
TEST(SoapGapless, AnIdleDsfToAPcmDacCapturesOnlyZeros) {
  RUN_INSIDE_TEST_LAN();
  DataDir dir;
  testhttp::HttpTestServer server;
  constexpr uint64_t kBytes = 352800 * 2;  // 2 s per channel
  const fixtures::Bytes dsf = fixtures::make_dsf({.samples = kBytes * 8});  // no data: DSD silence
  soap::Renderer renderer(dir, kIdlePort, {.rates = "352800"});
  ASSERT_TRUE(renderer.started()) << renderer.log();
  renderer.set_uri(serve(server, "idle.dsf", std::string(dsf.begin(), dsf.end()), "audio/x-dsf"), "audio/x-dsf");
  renderer.play();
  const uint64_t end = platform::monotonic_ms() + soap::kBoundMs;
  while (capture_samples(dir).size() < 2 * kBytes && platform::monotonic_ms() < end) platform::sleep_ms(10);
  ASSERT_TRUE(renderer.wait_for("STOPPED")) << renderer.log();
  let_capture_settle(dir, 352800);
  EXPECT_NE(open_at(device_log(dir), 352800, 32), std::string::npos) << device_log(dir);
  const std::vector<int32_t> all = capture_samples(dir);
  ASSERT_GE(all.size(), 2 * kBytes);
  const auto loud = std::find_if(all.begin(), all.end(), [](int32_t v) { return v != 0; });
  EXPECT_TRUE(loud == all.end()) << "sample " << (loud - all.begin()) << " is " << *loud;
  renderer.quit();
}

}  // namespace
