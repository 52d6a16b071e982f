// The kernel-streaming back end playing for real: `Halvex --engine` configured with
// "wdmks:<name>" on a virtual DAC whose section describes its kernel-streaming filter, for
// each way a driver tells the engine where the DAC is in its WaveRT buffer and for
// WaveCyclic packets; and the WDM-KS part of the device listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/testing/usb_descriptors.h"
#include "engine/controller.h"
#include "engine/protocol.h"
#include "engine/tests/playback_support.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace {

using namespace playback;

const std::vector<uint32_t> kPlayedPair = {kEventStateChanged, kEventStateChanged, kEventNextBecameCurrent,
                                           kEventStateChanged};

constexpr const char* kPath = "ksPath=\\\\?\\usb#vid_20b1&pid_0008#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave\n";

std::string ks(const std::string& keys) { return kPath + keys; }

// got is want with, at most once, a block of `block` frames that repeats the block two
// blocks before it (the half a late wake-up left unfilled, played again); "" when so.
std::string difference_but_one_stale_half(const std::vector<int32_t>& got, const std::vector<int32_t>& want,
                                          size_t block) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "";
  const size_t n = 2 * block;
  if (i + n > got.size() || i < 2 * n) return frame_difference(got, want);
  if (!std::equal(got.begin() + i, got.begin() + i + n, got.begin() + i - 2 * n))
    return "frame " + std::to_string(i / 2) + " differs and is not a repeat of the half before the last";
  std::vector<int32_t> rest(got.begin(), got.begin() + i);
  rest.insert(rest.end(), got.begin() + i + n, got.end());
  return frame_difference(rest, want);
}

struct Variant {
  const char* name;
  std::string keys;
  const char* engine_says;  // a line the engine log must hold
  bool real_time;           // a skipped notification: the device at its real clock, one half
                            // plays twice, and the session report counts the late period
};

// The virtual DACs play at their real clock: the render loop must fill each half while the
// other plays, and the tests run without real-time scheduling, so a faster clock would
// leave a crowded machine (more so under the sanitizers) too little time per half.
constexpr uint32_t kDacSpeed = 1;

// A gapless pair through one open, every frame once, for each way the driver reports
// where the DAC is.
TEST(WdmksPlayback, GaplessPairPlaysBitExactThroughEveryDriverKind) {
  const Variant variants[] = {
      {"register", ks("ksPositionRegister=64\n"), "WaveRT play-position register: 64-bit", false},
      {"register32 skip", ks("ksPositionRegister=32\nksSkipNotification=10\n"),
       "the driver's play-position register kept the buffer halves in step", true},
      {"packet count skip",
       ks("ksPositionRegister=none\nksPacketCount=advance\nksAudioPosition=0\nksSkipNotification=12\n"),
       "late periods put right at the next period (driver packet count)", true},
      {"stuck packet count, then play position skip",
       ks("ksPositionRegister=none\nksPacketCount=stuck\nksAudioPosition=1\nksSkipNotification=16\n"),
       "late periods put right at the next period (driver play position)", true},
      {"play position", ks("ksPositionRegister=none\nksPacketCount=none\nksAudioPosition=1\n"),
       "WaveRT play-position register not offered by the driver", false},
      {"none", ks("ksPositionRegister=none\nksPacketCount=none\nksAudioPosition=0\n"), "(WaveRT) on", false},
      // 40 ms: two periods of 1764 frames asked for (28224 bytes), one frame more given
      {"odd buffer", ks("ksRtBufferExtra=8\n"), "WaveRT buffer of 28232 bytes split into 1764 + 1765 frames", false},
      {"cyclic", ks("ksInterfaces=cyclic\nksFraming=17640\n"),
       "shrinking WaveCyclic packet size from 8820 to 2205 frames", false},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const bool odd = std::string(v.name) == "odd buffer";
    const bool short_pair = v.real_time || odd;  // played at the device's real clock
    const Track a = wav_track(44100, 16, short_pair ? 30000 : 150000);
    const Track b = wav_track(44100, 16, short_pair ? 20000 : 80000);
    SessionOptions options;
    if (v.real_time) options.dac_ini_extra = "latencyMs=60\n";
    if (odd) options.dac_ini_extra = "latencyMs=40\n";
    Session t({.formats = "16/16,24/32", .speed = kDacSpeed, .ks = v.keys}, v.name, options);
    t.engine.play_now(t.file("a.wav", a.bytes));
    ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0) << t.logs();
    t.engine.set_next(t.serve("b.wav", b.bytes, "audio/wav"));
    ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
    const std::vector<int32_t> want = at_dac(joined(a.frames, b.frames));
    ASSERT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(want.end() - 1000, want.end()))) << t.logs();
    const std::string log = device_log(t.dir);
    EXPECT_EQ(log.find("open rate="), log.rfind("open rate=")) << log;
    EXPECT_NE(open_at(log, 44100, 32), std::string::npos) << log;
    const size_t period = period_of_open(log, 44100);
    ASSERT_GT(period, 0u) << log;
    const std::vector<int32_t> got = audible_span(capture_samples(t.dir));
    if (v.real_time)
      EXPECT_EQ(difference_but_one_stale_half(got, want, period), "") << t.logs();
    else
      EXPECT_EQ(frame_difference(got, want), "") << t.logs();
    t.engine.events_reach(kPlayedPair.size());
    EXPECT_EQ(t.engine.events_, kPlayedPair);
    t.engine.shutdown();  // the session's report comes at its end
    EXPECT_NE(t.logs().find(v.engine_says), std::string::npos) << t.logs();
  }
}

// The ALSA test DAC as the machine's only card: its card is a filter, its PCM a WaveRT
// pin on the mapped hardware buffer, or (a PCM without one) a WaveCyclic pin of period
// writes; a gapless pair arrives whole through one open.
TEST(WdmksPlayback, GaplessPairOnTheAlsaTestDacThroughTheMappedBufferOrWrites) {
  const Track a = wav_track(44100, 16, 150000), b = wav_track(44100, 24, 80000);
  for (const bool mmap : {true, false}) {
    SCOPED_TRACE(mmap ? "mapped buffer" : "writes");
    Session t({.formats = "16/16,24/32", .speed = kDacSpeed, .kind = DacKind::kAlsa, .alsa_mmap = mmap, .ks = "card"},
              mmap ? "mmap" : "rw");
    t.engine.play_now(t.file("a.wav", a.bytes));
    ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0) << t.logs();
    t.engine.set_next(t.serve("b.wav", b.bytes, "audio/wav"));
    ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
    ASSERT_TRUE(capture_reaches(t.dir, (a.frames.size() + b.frames.size()) / 2)) << t.logs();
    const std::string log = device_log(t.dir);
    EXPECT_EQ(log.find("open rate="), log.rfind("open rate=")) << log;
    EXPECT_NE(open_at(log, 44100, 32), std::string::npos) << log;
    EXPECT_EQ(frame_difference(audible_span(capture_samples(t.dir)), at_dac(joined(a.frames, b.frames))), "")
        << t.logs();
    t.engine.events_reach(kPlayedPair.size());
    EXPECT_EQ(t.engine.events_, kPlayedPair);
    t.engine.shutdown();
    if (mmap) {
      EXPECT_NE(t.logs().find("selected pin 0 (WaveRT) on \"Bench DAC (Orvel Test Card)\""), std::string::npos)
          << t.logs();
      EXPECT_NE(t.logs().find("WaveRT play-position register: 64-bit"), std::string::npos) << t.logs();
    } else {
      EXPECT_NE(t.logs().find("using WaveCyclic pin 0 on \"Bench DAC (Orvel Test Card)\""), std::string::npos)
          << t.logs();
    }
  }
}

// A pin that refuses the acquire state: the open fails and the pin is closed again; the
// render thread keeps trying.
TEST(WdmksPlayback, APinThatRefusesAcquireIsClosedAndRetried) {
  Session t({.ks = ks("ksRefuseAcquire=1\n")});
  t.engine.play_now(t.file("a.wav", wav_track(44100, 16, 44100).bytes));
  ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
  const uint64_t bound = platform::monotonic_ms() + kPlayWaitMs;
  auto refusals = [&] {
    const std::string logs = t.logs();
    size_t n = 0;
    for (size_t at = logs.find("KS pin ACQUIRE/PAUSE transition failed"); at != std::string::npos;
         at = logs.find("KS pin ACQUIRE/PAUSE transition failed", at + 1))
      ++n;
    return n;
  };
  while (refusals() < 2 && platform::monotonic_ms() < bound) platform::sleep_ms(20);
  EXPECT_GE(refusals(), 2u) << t.logs();
  EXPECT_EQ(device_log(t.dir), "");  // never ran, never opened
  t.engine.shutdown();
}

// A driver that completes every packet at once is fed at the pace of the clock: the
// track takes its real duration, and still arrives whole.
TEST(WdmksPlayback, PacketsCompletedAtOnceArePacedByTheClock) {
  Session t({.formats = "16/16,24/32", .ks = ks("ksInterfaces=cyclic\nksCompleteAtOnce=1\n")});
  const Track a = wav_track(44100, 16, 2 * 44100);
  const uint64_t t0 = platform::monotonic_ms();
  t.engine.play_now(t.file("a.wav", a.bytes));
  ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
  ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
  EXPECT_GE(platform::monotonic_ms() - t0, 1100u);  // two seconds of audio, at most four packets ahead
  EXPECT_EQ(frame_difference(audible_span(capture_samples(t.dir)), at_dac(a.frames)), "") << t.logs();
  t.engine.shutdown();
}

// A new rate: the buffers in flight drain (2 halves, 4 packets) before the reopen.
TEST(WdmksPlayback, FormatChangeDrainsThenReopens) {
  for (const char* kind : {"ksInterfaces=rt\n", "ksInterfaces=cyclic\n"}) {
    SCOPED_TRACE(kind);
    Session t({.rates = "44100,96000", .speed = kDacSpeed, .ks = ks(kind)}, kind[13] == 'r' ? "rt" : "cyclic");
    const Track a = wav_track(44100, 16, 100000), b = wav_track(96000, 24, 150000);
    t.engine.play_now(t.file("a.wav", a.bytes));
    ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
    t.engine.set_next(t.serve("b.wav", b.bytes, "audio/x-wav"));
    ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
    ASSERT_TRUE(capture_reaches(t.dir, (a.frames.size() + b.frames.size()) / 2)) << t.logs();
    const std::string log = device_log(t.dir);
    const size_t first = open_at(log, 44100, 32), second = open_at(log, 96000, 32);
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(log.find("stop\nclose\n", first), second) << log;
    // every frame of A reached the DAC before the close, then B from its first frame
    EXPECT_EQ(frame_difference(audible_frames(capture_samples(t.dir)), at_dac(joined(a.frames, b.frames))), "");
    t.engine.shutdown();
  }
}

// The DAC goes away mid-play: the removal notification ends the session as a lost device
// (a virtual DAC's WaveRT and WaveCyclic pins, and the ALSA test DAC unplugged).
TEST(WdmksPlayback, RemovalMidPlayIsADeviceLost) {
  struct Case {
    const char* name;
    DacSpec dac;
  };
  const Case cases[] = {{"rt", {.speed = kDacSpeed, .ks = ks("ksInterfaces=rt\n")}},
                        {"cyclic", {.speed = kDacSpeed, .ks = ks("ksInterfaces=cyclic\n")}},
                        {"alsa", {.formats = "16/16,24/32", .speed = kDacSpeed, .kind = DacKind::kAlsa, .ks = "card"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session t(c.dac, c.name);
    const Track a = wav_track(44100, 16, 44100 * 60);
    t.engine.play_now(t.file("a.wav", a.bytes));
    ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
    ASSERT_TRUE(capture_reaches(t.dir, 44100)) << t.logs();
    t.set_dac_present(false);
    ASSERT_TRUE(t.engine.status_until([](const EngineStatus& s) { return s.state == kStopped && s.failed == 1; }))
        << t.logs();
    EXPECT_NE(t.logs().find("playback failed: DAC unplugged"), std::string::npos) << t.logs();
    const std::vector<int32_t> got = t.audible(), want = at_dac(a.frames);
    ASSERT_LE(got.size(), want.size());
    EXPECT_EQ(frame_difference(got, std::vector<int32_t>(want.begin(), want.begin() + got.size())), "");
    t.engine.shutdown();
  }
}

// A device that stops notifying: after 2 s the session ends with the wait's text and the
// device is opened again; the track plays to its end.
TEST(WdmksPlayback, NoNotificationFor2SecondsClosesAndReopens) {
  struct Case {
    const char* keys;
    const char* text;
  };
  for (const Case& c : {Case{"ksInterfaces=rt\nksStallAfter=8\n", "WDM-KS WaveRT: notification wait timed out"},
                        Case{"ksInterfaces=cyclic\nksStallAfter=8\n", "WDM-KS WaveCyclic: wait timed out"}}) {
    SCOPED_TRACE(c.text);
    Session t({.ks = ks(c.keys)}, c.keys[13] == 'r' ? "rt" : "cyclic");
    const Track a = wav_track(44100, 16, 150000);
    t.engine.play_now(t.file("a.wav", a.bytes));
    ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
    ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
    EXPECT_NE(t.logs().find(std::string(c.text) + " (0x0) - closing device, will retry"), std::string::npos)
        << t.logs();
    const std::string log = device_log(t.dir);
    EXPECT_NE(log.find("open rate="), log.rfind("open rate=")) << log;  // opened again
    const std::vector<int32_t> want = at_dac(a.frames);
    EXPECT_TRUE(capture_ends_with(t.dir, std::vector<int32_t>(want.end() - 2000, want.end()))) << t.logs();
    t.engine.shutdown();
  }
}

// A driver slow to cancel: the packets still in flight when the device closes for a new
// rate stay pending past the close's wait; they keep their buffers until the driver
// completes them (a sanitizer build sees any use after free), and the next track plays.
TEST(WdmksPlayback, PacketsPendingAtCloseKeepTheirBuffers) {
  Session t({.rates = "44100,96000", .ks = ks("ksInterfaces=cyclic\nksCancelDelayMs=1200\n")});
  const Track a = wav_track(44100, 16, 50000), b = wav_track(96000, 24, 100000);
  t.engine.play_now(t.file("a.wav", a.bytes));
  ASSERT_EQ(t.engine.request(EngineOpcode::kPlay), 0);
  t.engine.set_next(t.serve("b.wav", b.bytes, "audio/x-wav"));
  ASSERT_TRUE(t.engine.status_until(stopped)) << t.logs();
  ASSERT_TRUE(capture_reaches(t.dir, (a.frames.size() + b.frames.size()) / 2)) << t.logs();
  EXPECT_NE(t.logs().find("a WaveCyclic packet was still pending at close - its buffer is kept until it completes"),
            std::string::npos)
      << t.logs();
  EXPECT_EQ(frame_difference(t.audible(), at_dac(joined(a.frames, b.frames))), "");
  t.engine.shutdown();
}

// ---------------------------------------------------------------- listing

std::string ks_section(const std::string& name, const std::string& instance, const std::string& rates,
                       const std::string& formats, const std::string& keys) {
  return "[device " + name + "]\npresent=1\ninstanceId=" + instance + "\nformFactor=" +
         (instance.rfind("USB", 0) == 0 ? "10" : "1") + "\nrates=" + rates + "\nformats=" + formats + "\n" + keys +
         "\n";
}

constexpr const char* kUsbPath = "\\\\?\\usb#vid_152a&pid_8750#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\";

// Three listed DACs: one named by its jack, one by the WASAPI name of the same top rate
// (reported twice, and a second filter of the same name), one by its channel number; a
// filter no WASAPI DAC matches is left out.
std::string write_listing_devices(const DataDir& dir) {
  const std::string p = kUsbPath;
  const std::string raw_dsd = fixtures::hex(fixtures::usb_config_descriptor({{.general = false, .endpoint = false},
                                                                            {.raw_data = true}}));
  const std::string pcm = fixtures::hex(fixtures::usb_config_descriptor({{}}));
  dir.write("audio-devices.ini",
            ks_section("Speakers (USB DAC)", "USB\\VID_152A&PID_8750\\1", "44100,48000,88200,96000,176400,192000,352800,384000",
                       "16/16,24/24,24/32,32/32",
                       "ksPath=" + p + "wave\nksDescription=USB DAC\nksJack=0x0301\nksInterfaces=rt,cyclic\n"
                       "ksUsbDescriptor=" + raw_dsd + "\nksRanges=16-32/44100-384000,float/44100-384000") +
                ks_section("Schiit Modi", "USB\\VID_30BE&PID_0101\\2", "44100,48000,96000", "16/16,24/32",
                           "ksPath=" + p + "modi_c_03\nksDescription=Modi\nksInterfaces=cyclic\nksUsbDescriptor=" + pcm +
                           "\n"
                           "ksRanges=16-24/44100-96000\nksMuteNodes=1\nlog=" + dir.file("modi3.log")) +
                ks_section("Bench DAC", "USB\\VID_20B1&PID_0008\\3", "44100,48000", "24/32",
                           "ksPath=" + p + "bench_c_05\nksDescription=Bench\nksRanges=24-24/44100-192000") +
                ks_section("Modi twin", "PCI\\VEN_1", "44100", "16/16",
                           "ksPath=" + p + "modi_c_03\nksDescription=Modi") +
                ks_section("Modi second", "PCI\\VEN_2", "44100,48000,96000", "16/16,24/32",
                           "ksPath=" + p + "modi_c_02\nksDescription=Modi\nksInterfaces=cyclic\n"
                           "ksRanges=16-24/44100-96000\nksMuteNodes=1\nlog=" + dir.file("modi2.log")) +
                ks_section("Realtek", "HDAUDIO\\FUNC_01", "44100", "16/16", "ksPath=" + p + "hda\nksDescription=Realtek HD"));
  return dir.file("audio-devices.ini");
}

TEST(WdmksPlayback, ListingNumbersTheFiltersAfterTheWasapiDevices) {
  DataDir dir("list");
  const std::vector<std::string> env = {"ORVEL_AUDIO_DEVICES=" + write_listing_devices(dir)};
  EXPECT_EQ(run_listing("--list-devices", dir, env),
            "Output devices:\n"
            "  1 - Speakers (USB DAC) [WASAPI] {bits:}{rates:}\n"
            "  2 - Schiit Modi [WASAPI] {bits:}{rates:}\n"
            "  3 - Bench DAC [WASAPI] {bits:}{rates:}\n"
            "\n"
            "WDM-KS output devices:\n"
            "  4 - Speakers (USB DAC) [WDM-KS] {bits:16,24,32}{rates:44100,48000,88200,96000,176400,192000,352800,"
            "384000}{backend:waveRT,waveCyclic}{dop:64,128}\n"
            "  5 - Schiit Modi [WDM-KS] {bits:16,24}{rates:44100,48000,88200,96000}{backend:waveCyclic}{dop:}\n"
            "  6 - Bench (ch5) [WDM-KS] {bits:24}{rates:44100,48000,88200,96000,176400,192000}{backend:waveRT}"
            "{dop:64}\n"
            "\n");
  const std::string full = run_listing("--list-devices-full", dir, env);
  const size_t ks_part = full.find("WDM-KS output devices:\n");
  ASSERT_NE(ks_part, std::string::npos) << full;
  const std::string tail = full.substr(ks_part);
  EXPECT_NE(tail.find("{backend:waveRT,waveCyclic}{dop:64,128}{dsd:1}\n"
                      "        44100 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"),
            std::string::npos)
      << full;
  EXPECT_NE(tail.find("  5 - Schiit Modi [WDM-KS] {bits:16,24}{rates:44100,48000,88200,96000}{backend:waveCyclic}"
                      "{dop:}{dsd:0}\n"
                      "        44100 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=fail,padded=OK)\n"
                      "        48000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=fail,padded=OK)\n"
                      "        88200 Hz: 16-bit(packed=fail,padded=fail), 24-bit(packed=fail,padded=fail)\n"
                      "        96000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=fail,padded=OK)\n"
                      "  6 - Bench (ch5)"),
            std::string::npos)
      << full;
  EXPECT_NE(tail.find("{backend:waveRT}{dop:64}{dsd:?}\n"
                      "        44100 Hz: 24-bit(packed=fail,padded=OK)\n"
                      "        48000 Hz: 24-bit(packed=fail,padded=OK)\n"
                      "        88200 Hz: 24-bit(packed=fail,padded=fail)\n"),
            std::string::npos)
      << full;
}

// "5" and the name select the same filter; among two filters of one name the one with the
// lower channel number plays.
TEST(WdmksPlayback, DeviceNumberAndNameSelectTheLowestChannelOfADuplicate) {
  for (const char* device : {"5", "Schiit Modi"}) {
    SCOPED_TRACE(device);
    DataDir dir(device[0] == '5' ? "number" : "name");
    const std::vector<std::string> env = {"ORVEL_AUDIO_DEVICES=" + write_listing_devices(dir)};
    dir.write("Halvex/Halvex.ini", std::string("logFile=") + dir.file("Halvex/Halvex.log") +
                                       "\nengineLogLevel=2\nstreamBufMb=4\noutputBufMb=4\noutputDevice=" +
                                       (device[0] == '5' ? "" : "wdmks:") + device + "\nidleTimeoutSec=0\npinCores=0\n");
    EngineChild e;
    e.start(dir, env);
    EXPECT_TRUE(e.status_until([&](const EngineStatus&) { return e.log().find("WaveCyclic pin 0 on") != std::string::npos; }, 10000))
        << e.log();
    e.shutdown();
    const std::string log = e.log();
    EXPECT_NE(log.find("no WaveRT-capable pin - using WaveCyclic pin 0 on \"Schiit Modi\""), std::string::npos) << log;
    EXPECT_NE(log.find("engine started: device '"), std::string::npos) << log;
    // the filter of channel 2 was resolved, not the first one of that name
    EXPECT_NE(platform::read_file(dir.file("modi2.log")).value_or("").find("unmute node 0"), std::string::npos);
    EXPECT_EQ(platform::read_file(dir.file("modi3.log")).value_or(""), "");
  }
}

}  // namespace
