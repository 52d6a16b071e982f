// The virtual DAC layer: description file, format acceptance, client initialisation and
// its refusals, the device clock with capture and device log, and hot-plug through the
// watched file.
#include "platform/audio_devices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/ks.h"
#include "platform/process.h"
#include "platform/rt_thread.h"
#include "platform/system.h"
#include "platform/tests/wave_format_builder.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// One device section, built in code; mutators give the edge.
struct DeviceSpec {
  // The defaults give a present device with three rates and four bit-depth pairs, so a test
  // changes only the field it is about. The name goes into the section header and is also the
  // string that clients pass to audio_client_activate.
  std::string name = "Test DAC";
  bool present = true;
  std::string instance_id = "USB\\VID_20B1&PID_3008\\0001";
  uint32_t form_factor = 10;
  std::string rates = "44100,48000,96000";
  std::string formats = "16/16,24/24,24/32,32/32";
  std::string extra;  // more "key=value\n" lines

  // The extra text is pasted in as it stands after the fixed keys, so a test that sets several
  // keys must put the newline between them itself, or two settings run together on one line.
  std::string text() const {
    return "[device " + name + "]\npresent=" + (present ? "1" : "0") + "\ninstanceId=" + instance_id +
           "\nformFactor=" + std::to_string(form_factor) + "\nrates=" + rates + "\nformats=" + formats +
           "\n" + extra;
  }
};

// The device layer keeps state for the whole process and finds its description through an
// environment variable. The fixture therefore gives each test its own directory and path, and
// resets the layer on both sides of the test.
class AudioDevicesTest : public ::testing::Test {
 protected:
  // The process id and test name in the directory keep parallel runs apart. The variable is set
  // before the reset, so no state read from an earlier test's path outlives it. No description is
  // written here: until a test calls write(), the path names no file.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvel-dacs-" + std::to_string(current_process_id()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers under the same name are cleared first. An
    // old log or capture file would otherwise mix with the exact contents that the tests compare.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "audio-devices.ini").string();
    setenv("ORVEL_AUDIO_DEVICES", path_.c_str(), 1);
    audio_devices_reset();
  }
  // The reset comes before the delete, so the layer drops its devices while the directory holding
  // their description, capture and log still exists.
  void TearDown() override {
    audio_devices_reset();
    fs::remove_all(dir_);
  }
  // Replaces the whole description in one step, so a reader that watches the path does not meet a
  // half-written file. The ASSERT only leaves this helper: after a failed write the test is marked
  // failed but goes on running.
  void write(const std::vector<DeviceSpec>& devices) {
    std::string text = "# virtual DACs\n";
    for (const auto& d : devices) text += d.text() + "\n";
    ASSERT_TRUE(write_file_replace(path_, text, ReplaceMode::kReplaceOnly));
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::string path_;
};

// A file that can't be read counts as empty text, so a polling loop may call this before the
// device has created its file.
std::string read_text(const std::string& path) { return read_file(path).value_or(""); }

}  // namespace

// Three sections go in: two present and one absent. The order of the file must hold in both
// listings, and filtering for active endpoints drops the absent one without disturbing the rest.
TEST_F(AudioDevicesTest, EnumeratesSectionsInFileOrder) {
  DeviceSpec speakers;
  speakers.name = "Speakers (Realtek Audio)";
  speakers.instance_id = "HDAUDIO\\FUNC_01&VEN_10EC";
  speakers.form_factor = 1;
  DeviceSpec gone;
  gone.name = "Sleeping DAC";
  gone.present = false;
  write({speakers, DeviceSpec{}, gone});

  std::vector<EndpointInfo> all, active;
  ASSERT_EQ(audio_enumerate_endpoints(kEndpointAll, &all), kAudOk);
  ASSERT_EQ(audio_enumerate_endpoints(kEndpointActive, &active), kAudOk);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].friendly_name, "Speakers (Realtek Audio)");
  EXPECT_EQ(all[0].instance_id, "HDAUDIO\\FUNC_01&VEN_10EC");
  EXPECT_EQ(all[0].form_factor, 1u);
  EXPECT_EQ(all[2].state, kEndpointNotPresent);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[1].friendly_name, "Test DAC");

  EndpointInfo def;
  // The default endpoint is the first section of the file, not the one with a particular form
  // factor or name.
  ASSERT_EQ(audio_default_endpoint(&def), kAudOk);
  EXPECT_EQ(def.friendly_name, "Speakers (Realtek Audio)");
  EXPECT_EQ(audio_device_key("Test DAC", "formats"), "16/16,24/24,24/32,32/32");
  AudioClient* c = nullptr;
  // The two failures stay distinct: a device that is described but absent is invalidated, while a
  // name without a section is not found.
  EXPECT_EQ(audio_client_activate("Sleeping DAC", &c), kAudDeviceInvalidated);
  EXPECT_EQ(audio_client_activate("No Such DAC", &c), kAudENotFound);
}

// The test makes no write() call, so the variable points at a file that does not exist. That has
// to read as a machine without devices, which is a successful empty listing and not an error.
TEST_F(AudioDevicesTest, MissingFileHasNoDevices) {
  std::vector<EndpointInfo> all;
  EXPECT_EQ(audio_enumerate_endpoints(kEndpointAll, &all), kAudOk);
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(audio_default_endpoint(nullptr), kAudENotFound);
}

TEST_F(AudioDevicesTest, AcceptsOnlyListedRatesAndFormatPairs) {
  DeviceSpec d;
  // Each pair is valid bits over container bits. This list leaves out 24/24 and 32/32, so a 24-bit
  // sample is accepted in a 32-bit container and refused when packed.
  d.formats = "16/16,24/32";
  write({d});
  AudioClient* c = nullptr;
  ASSERT_EQ(audio_client_activate("Test DAC", &c), kAudOk);
  struct Case {
    const char* what;
    WaveFormat fmt;
    uint32_t expected;
  };
  // Two channels of two bytes make a frame of 4 bytes, so a block align of 8 contradicts the other
  // fields although the rate and the bit pair are both on offer.
  WaveFormat bad_align = make_format(44100, 16, 16);
  bad_align.block_align = 8;
  // The derived fields are changed along with the channel count: 2 bytes a frame times 44100 is
  // 88200 bytes a second. The format agrees with itself, so its single channel is the one thing
  // left to refuse.
  WaveFormat mono = make_format(44100, 16, 16);
  mono.channels = 1;
  mono.block_align = 2;
  mono.avg_bytes_per_sec = 88200;
  const Case cases[] = {
      {"16 packed", make_format(44100, 16, 16), kAudOk},
      {"24 padded", make_format(96000, 24, 32), kAudOk},
      {"24 packed not offered", make_format(44100, 24, 24), kAudUnsupportedFormat},
      {"32 not offered", make_format(44100, 32, 32), kAudUnsupportedFormat},
      {"rate not offered", make_format(88200, 16, 16), kAudUnsupportedFormat},
      {"block align lies", bad_align, kAudUnsupportedFormat},
      {"mono", mono, kAudUnsupportedFormat},
  };
  for (const Case& k : cases) EXPECT_EQ(audio_client_is_format_supported(c, k.fmt), k.expected) << k.what;
  audio_client_release(c);
}

TEST_F(AudioDevicesTest, InitializeRefusals) {
  DeviceSpec d;
  // Periods in the file are milliseconds, while the client calls count units of 100 ns: 10 ms
  // becomes 100000 and 2.667 ms becomes 26670.
  d.extra = "minPeriodMs=2.667\ndefaultPeriodMs=10\nalignBuffer=64\n";
  write({d});
  const WaveFormat fmt = make_format(48000, 24, 32);
  AudioClient* c = nullptr;
  ASSERT_EQ(audio_client_activate("Test DAC", &c), kAudOk);
  int64_t def = 0, min = 0;
  ASSERT_EQ(audio_client_device_period(c, &def, &min), kAudOk);
  EXPECT_EQ(def, 100000);
  EXPECT_EQ(min, 26670);
  // 10000 units are 1 ms, below the device's minimum of 26670.
  EXPECT_EQ(audio_client_initialize(c, kStreamFlagsEventCallback, 10000, 10000, fmt), kAudInvalidDevicePeriod);
  // 80 ms at 48 kHz is 3840 frames, a multiple of 64: 10 ms is 480, not one
  EXPECT_EQ(audio_client_initialize(c, kStreamFlagsEventCallback, 100000, 100000, fmt), kAudBufferSizeNotAligned);
  // After the alignment refusal the client still answers with a size, and it is the next one that
  // would fit: 480 frames rounded up to a multiple of 64 gives 512. The caller needs this number
  // to work out its second attempt.
  uint32_t frames = 0;
  ASSERT_EQ(audio_client_buffer_size(c, &frames), kAudOk);
  EXPECT_EQ(frames, 512u);
  audio_client_release(c);

  // The second attempt uses a newly activated client, as WASAPI callers do after an alignment
  // refusal, instead of initialising the refused one again.
  ASSERT_EQ(audio_client_activate("Test DAC", &c), kAudOk);
  // Turns frames back into 100 ns units, rounded to the nearest: 512 / 48000 s is 106666.67 units,
  // so 106667. Cut down to 106666 the period would be slightly shorter than 512 frames, and a
  // device that rounds down would see 511.
  const int64_t aligned = int64_t(1e7 * 512 / 48000 + 0.5);
  ASSERT_EQ(audio_client_initialize(c, kStreamFlagsEventCallback, aligned, aligned, fmt), kAudOk);
  ASSERT_EQ(audio_client_buffer_size(c, &frames), kAudOk);
  EXPECT_EQ(frames, 512u);
  // Activation does not claim the device, initialisation does. The second client can therefore be
  // activated while the first holds the stream, and is refused only when it tries to open its own.
  AudioClient* second = nullptr;
  ASSERT_EQ(audio_client_activate("Test DAC", &second), kAudOk);
  EXPECT_EQ(audio_client_initialize(second, kStreamFlagsEventCallback, aligned, aligned, fmt), kAudDeviceInUse);
  audio_client_release(second);
  audio_client_release(c);
}

TEST_F(AudioDevicesTest, BusyDeviceRefusesUntilTheSessionEnds) {
  DeviceSpec d;
  d.extra = "busyMs=200\n";
  write({d});
  bool active = false;
  ASSERT_EQ(audio_sessions_active("Test DAC", &active), kAudOk);
  EXPECT_TRUE(active);
  const WaveFormat fmt = make_format(44100, 16, 16);
  AudioClient* c = nullptr;
  ASSERT_EQ(audio_client_activate("Test DAC", &c), kAudOk);
  EXPECT_EQ(audio_client_initialize(c, 0, 100000, 100000, fmt), kAudDeviceInUse);
  // Polls for up to 500 rounds of 10 ms, about 5 seconds, against a busy time of 200 ms. The slack
  // keeps a loaded machine from failing the test, and the loop ends as soon as the session is
  // gone.
  for (int i = 0; i < 500 && active; ++i) {
    sleep_ms(10);
    audio_sessions_active("Test DAC", &active);
  }
  EXPECT_FALSE(active);
  // The client that was refused as busy is used again: this refusal leaves it fit for another try.
  EXPECT_EQ(audio_client_initialize(c, 0, 100000, 100000, fmt), kAudOk);
  audio_client_release(c);
}

// Plays n periods whose bytes count up, one period of them silent, and reads the capture.
TEST_F(AudioDevicesTest, CaptureHoldsExactlyThePlayedBytes) {
  DeviceSpec d;
  // Speed 1 runs the device clock in real time, which gives this client 10 ms to fill each buffer.
  d.extra = "speed=1\ncapture=" + file("capture.raw") + "\nlog=" + file("device.log") + "\n";
  write({d});
  const WaveFormat fmt = make_format(44100, 24, 24);
  AudioClient* c = nullptr;
  ASSERT_EQ(audio_client_activate("Test DAC", &c), kAudOk);
  ASSERT_EQ(audio_client_initialize(c, kStreamFlagsEventCallback, 100000, 100000, fmt), kAudOk);
  uint32_t frames = 0;
  ASSERT_EQ(audio_client_buffer_size(c, &frames), kAudOk);
  ASSERT_EQ(frames, 441u);
  RtEvent ev;
  ASSERT_EQ(audio_client_set_event(c, &ev), kAudOk);
  uint8_t* buf = nullptr;
  ASSERT_EQ(audio_render_get_buffer(c, frames, &buf), kAudOk);
  // A buffer is already out and not yet released, so a second request breaks the order of get,
  // release, get.
  EXPECT_EQ(audio_render_get_buffer(c, frames, &buf), kAudOutOfOrder);
  // The first buffer is released before the start, so the device has something to play in its
  // first period and does not begin with an underrun.
  ASSERT_EQ(audio_render_release_buffer(c, frames, kBufferFlagsSilent), kAudOk);
  ASSERT_EQ(audio_client_start(c), kAudOk);

  // A packed 24-bit stereo frame takes 2 times 3 bytes, so 441 frames are 2646 bytes.
  const size_t period_bytes = size_t(frames) * 6;
  std::string expected(period_bytes, '\0');  // the silent prefill
  // The counter wraps at 256 and a period advances it by 2646 mod 256 = 86. The six periods thus
  // start at 1, 87, 173, 3, 89 and 175, so a swapped or repeated period would show.
  uint8_t counter = 1;
  // an event left over from a period the client missed finds the buffer not yet played
  auto next_buffer = [&] {
    // Starting from the "too large" code makes the loop wait at least once. If no event comes
    // within 5 seconds the same code is returned, and the caller's ASSERT fails instead of the
    // test hanging.
    uint32_t hr = kAudBufferTooLarge;
    while (hr == kAudBufferTooLarge && ev.wait(5000) == kWaitSignalled) hr = audio_render_get_buffer(c, frames, &buf);
    return hr;
  };
  for (int period = 0; period < 6; ++period) {
    ASSERT_EQ(next_buffer(), kAudOk);
    for (size_t i = 0; i < period_bytes; ++i) buf[i] = counter++;
    // The fourth period is filled with counting bytes like the others and then released with the
    // silent flag. Its data is really in the buffer, so the test shows that the flag wins over the
    // contents.
    const bool silent = period == 3;
    ASSERT_EQ(audio_render_release_buffer(c, frames, silent ? kBufferFlagsSilent : 0), kAudOk);
    expected += silent ? std::string(period_bytes, '\0') : std::string(reinterpret_cast<char*>(buf), period_bytes);
  }
  ASSERT_EQ(next_buffer(), kAudOk);  // the last buffer has been played
  // The buffer taken just to wait for the last period is handed back, so no request is left open
  // at the stop. It is silent, so audible() drops it should the device have captured it.
  ASSERT_EQ(audio_render_release_buffer(c, frames, kBufferFlagsSilent), kAudOk);
  ASSERT_EQ(audio_client_stop(c), kAudOk);
  // The release comes before the files are read, because the log is expected to end with the
  // close.
  audio_client_release(c);

  const std::string capture = read_text(file("capture.raw"));
  // a period the client missed plays as silence, as on a real device: compare the
  // audible periods (the silent-flag period's bytes must not appear)
  EXPECT_EQ(capture.size() % period_bytes, 0u);
  // Cuts the bytes into whole periods and keeps those with at least one non-zero byte. The
  // counting pattern holds a zero only once in 256 bytes, so no played period is mistaken for
  // silence.
  auto audible = [&](const std::string& bytes) {
    std::string out;
    for (size_t at = 0; at + period_bytes <= bytes.size(); at += period_bytes) {
      std::string period = bytes.substr(at, period_bytes);
      if (period.find_first_not_of('\0') != std::string::npos) out += period;
    }
    return out;
  };
  // Checks the expectation itself: seven periods, less the prefill and the flagged one, leave
  // five.
  EXPECT_EQ(audible(expected).size(), 5 * period_bytes);
  EXPECT_TRUE(audible(capture) == audible(expected));
  EXPECT_EQ(read_text(file("device.log")), "open rate=44100 valid=24 container=24 period=441\nstart\nstop\nclose\n");
}

// A period the client leaves without a released buffer plays as silence and counts as an
// underrun, even on a clock far faster than real time.
TEST_F(AudioDevicesTest, APeriodWithoutABufferIsAnUnderrun) {
  DeviceSpec d;
  // At speed 20 a period of 10 ms passes in half a millisecond, so underruns pile up quickly.
  d.extra = "speed=20\ncapture=" + file("capture.raw") + "\n";
  write({d});
  AudioClient* c = nullptr;
  ASSERT_EQ(audio_client_activate("Test DAC", &c), kAudOk);
  ASSERT_EQ(audio_client_initialize(c, kStreamFlagsEventCallback, 100000, 100000, make_format(44100, 16, 16)), kAudOk);
  RtEvent ev;
  ASSERT_EQ(audio_client_set_event(c, &ev), kAudOk);
  uint8_t* buf = nullptr;
  ASSERT_EQ(audio_render_get_buffer(c, 441, &buf), kAudOk);
  ASSERT_EQ(audio_render_release_buffer(c, 441, kBufferFlagsSilent), kAudOk);
  // Starts at 9 so that a call which succeeds without storing a count fails the zero check below.
  uint32_t underruns = 9;
  ASSERT_EQ(audio_client_underruns(c, &underruns), kAudOk);
  EXPECT_EQ(underruns, 0u);
  ASSERT_EQ(audio_client_start(c), kAudOk);
  // nothing more is released: the prefilled period, then periods of silence
  const size_t period_bytes = 441 * 4;
  // The capture file serves as the clock: once it holds five periods, at least that many have been
  // played. The wait gives up after about 10 seconds.
  for (int i = 0; i < 1000 && read_text(file("capture.raw")).size() < 5 * period_bytes; ++i) sleep_ms(10);
  ASSERT_GE(read_text(file("capture.raw")).size(), 5 * period_bytes);
  ASSERT_EQ(audio_client_underruns(c, &underruns), kAudOk);
  // Of the five captured periods one is the prefill and four are silence. Allowing for one that is
  // not yet counted leaves three.
  EXPECT_GE(underruns, 3u);  // the last one may still be on its way
  ASSERT_EQ(audio_client_stop(c), kAudOk);
  audio_client_release(c);
}

TEST_F(AudioDevicesTest, UnplugInFileInvalidatesAndNotifies) {
  DeviceSpec d;
  d.extra = "speed=20\nlog=" + file("device.log") + "\n";
  write({d});
  // The callback is a plain function pointer, so its lambda can't capture and the counters have to
  // be static. They are atomic because the test polls them while a notification may arrive on
  // another thread, and are zeroed for repeated runs.
  static std::atomic<int> arrivals, removals;
  arrivals = removals = 0;
  auto notify = [](uint32_t action, void*) -> uint32_t {
    (action == kInterfaceArrival ? arrivals : removals) += 1;
    return 0;
  };
  uint64_t handle = 0;
  ASSERT_EQ(audio_register_notification(notify, nullptr, &handle), kAudOk);

  AudioClient* c = nullptr;
  ASSERT_EQ(audio_client_activate("Test DAC", &c), kAudOk);
  ASSERT_EQ(audio_client_initialize(c, 0, 100000, 100000, make_format(48000, 16, 16)), kAudOk);
  RtEvent ev;
  ASSERT_EQ(audio_client_set_event(c, &ev), kAudOk);
  uint8_t* buf = nullptr;
  ASSERT_EQ(audio_render_get_buffer(c, 480, &buf), kAudOk);
  ASSERT_EQ(audio_render_release_buffer(c, 480, kBufferFlagsSilent), kAudOk);
  ASSERT_EQ(audio_client_start(c), kAudOk);
  // Waiting for one event proves that the stream is running before the device is taken away.
  ASSERT_EQ(ev.wait(5000), kWaitSignalled);

  d.present = false;
  write({d});  // the watch sees the rename
  uint32_t hr = kAudOk;
  // Keeps serving the stream as a player would until a call reports the loss. The result of the
  // wait is ignored, since a device that has gone need not signal again; the buffer request is
  // what tells.
  for (int i = 0; i < 500 && hr == kAudOk; ++i) {
    ev.wait(10);
    hr = audio_render_get_buffer(c, 480, &buf);
    if (hr == kAudOk) audio_render_release_buffer(c, 480, 0);
    if (hr == kAudBufferTooLarge) hr = kAudOk;  // not played yet: wait for the next period
  }
  EXPECT_EQ(hr, kAudDeviceInvalidated);
  // The notification is polled for separately because it may arrive later than the error seen by
  // the client. Exactly one removal is expected, so a repeat for the same change would fail.
  for (int i = 0; i < 500 && removals == 0; ++i) sleep_ms(10);
  EXPECT_EQ(removals.load(), 1);
  // An absent device can still be asked for its state, as long as its section is in the file;
  // compare activation, which fails for it.
  uint32_t state = 0;
  ASSERT_EQ(audio_endpoint_state("Test DAC", &state), kAudOk);
  EXPECT_EQ(state, kEndpointNotPresent);
  audio_client_release(c);

  d.present = true;
  write({d});
  for (int i = 0; i < 500 && arrivals == 0; ++i) sleep_ms(10);
  EXPECT_EQ(arrivals.load(), 1);
  ASSERT_EQ(audio_endpoint_state("Test DAC", &state), kAudOk);
  EXPECT_EQ(state, kEndpointActive);
  audio_unregister_notification(handle);
  // The two log lines must be neighbours: losing the device ends the stream without a stop in
  // between.
  EXPECT_NE(read_text(file("device.log")).find("start\ninvalidated\n"), std::string::npos);
}

TEST_F(AudioDevicesTest, InvalidateAfterPeriodsQuirk) {
  DeviceSpec d;
  d.extra = "speed=2\ninvalidateAfterPeriods=3\nlog=" + file("device.log") + "\n";
  write({d});
  AudioClient* c = nullptr;
  ASSERT_EQ(audio_client_activate("Test DAC", &c), kAudOk);
  ASSERT_EQ(audio_client_initialize(c, 0, 100000, 100000, make_format(44100, 16, 16)), kAudOk);
  RtEvent ev;
  audio_client_set_event(c, &ev);
  uint8_t* buf = nullptr;
  ASSERT_EQ(audio_render_get_buffer(c, 441, &buf), kAudOk);
  ASSERT_EQ(audio_render_release_buffer(c, 441, kBufferFlagsSilent), kAudOk);
  ASSERT_EQ(audio_client_start(c), kAudOk);
  int served = 0;
  // When both earlier periods were served, the asserted wait passes only if the event also fires
  // for the invalidating period. A client asleep on the event would otherwise not learn of the
  // loss.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(ev.wait(5000), kWaitSignalled);
    if (audio_render_get_buffer(c, 441, &buf) != kAudOk) break;
    audio_render_release_buffer(c, 441, 0);
    ++served;
  }
  // events follow periods 1 and 2 (a slow client may see fewer); the third invalidates
  EXPECT_LE(served, 2);
  EXPECT_NE(read_text(file("device.log")).find("start\ninvalidated\n"), std::string::npos);
  // An invalidated client stays dead: starting it again reports the loss and does not revive the
  // stream.
  EXPECT_EQ(audio_client_start(c), kAudDeviceInvalidated);
  audio_client_release(c);
  // the device itself stays present: a new client works
  ASSERT_EQ(audio_client_activate("Test DAC", &c), kAudOk);
  audio_client_release(c);
}

TEST(RtEventTest, AutoResetConsumesAndWaitAnyReportsTheIndex) {
  // An event resets itself by default; passing true makes one that stays set until reset() is
  // called.
  RtEvent a, b, manual(true);
  EXPECT_EQ(a.wait(0), kWaitTimeout);
  b.set();
  RtEvent* both[2] = {&a, &b};
  // Only b is set, so its index 1 comes back. The successful wait also clears b, which is why the
  // same call times out on the next line.
  EXPECT_EQ(rt_wait_any(both, 2, 0), 1);
  EXPECT_EQ(rt_wait_any(both, 2, 0), kWaitTimeout);
  manual.set();
  EXPECT_EQ(manual.wait(0), kWaitSignalled);
  EXPECT_EQ(manual.wait(0), kWaitSignalled);
  manual.reset();
  EXPECT_EQ(manual.wait(0), kWaitTimeout);
}

TEST(RtThreadTest, SmallStackThreadRunsAndJoins) {
  static std::atomic<int> ran{0};
  RtThread* t = rt_thread_start([](void*) { ran = 1; }, nullptr, kRenderStackBytes);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(rt_thread_join(t, 5000));
  EXPECT_EQ(ran.load(), 1);
}

TEST(RtThreadTest, ProAudioOffUnderTheTestSwitch) {
  setenv("ORVEL_NO_REALTIME", "1", 1);
  // The switch may be read once and kept, so setting it here can come too late if another test has
  // already asked. The test is then skipped, as its result would say nothing.
  if (!rt_realtime_disabled()) GTEST_SKIP() << "switch read before this test";
  uint32_t reg = 0, prio = 0;
  // With real-time scheduling off the call returns 0 and puts a non-zero value in reg, which
  // started at 0 to make that visible.
  EXPECT_EQ(rt_pro_audio_begin(&reg, &prio), 0u);
  EXPECT_NE(reg, 0u);
}

// ---------------------------------------------------------------- kernel streaming

TEST_F(AudioDevicesTest, KsFilterComesFromASectionWithAPath) {
  DeviceSpec dac;
  dac.name = "Speakers (USB DAC)";
  dac.extra = "ksPath=\\\\?\\usb#vid_20b1#1#{x}\\wave_c_01\nksDescription=USB DAC\nksJack=0x0301\n"
              "ksPins=bridge,in,out\nksRanges=16-24/44100-96000,float/44100-96000\nksInterfaces=rt,cyclic\n"
              "ksMuteNodes=2\nlog=" + file("device.log") + "\n";
  DeviceSpec plain;
  plain.name = "Plain DAC";
  // The copy carries the same ksPath but is not present, and the plain section is present without
  // a path. Only the first section meets both conditions, so a single interface is listed.
  DeviceSpec away = dac;
  away.name = "Away DAC";
  away.present = false;
  write({dac, plain, away});
  std::vector<KsInterface> interfaces;
  ASSERT_EQ(ks_enumerate_render_interfaces(&interfaces), kKsOk);
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].path, "\\\\?\\usb#vid_20b1#1#{x}\\wave_c_01");
  // The interface takes its name from ksDescription, not from the section header.
  EXPECT_EQ(interfaces[0].friendly_name, "USB DAC");

  KsFilter* f = nullptr;
  EXPECT_EQ(ks_filter_open("\\\\?\\nothing", &f), kKsFileNotFound);
  ASSERT_EQ(ks_filter_open(interfaces[0].path, &f), kKsOk);
  uint32_t pins = 0, flow = 0, comm = 0, category = 0, nodes = 0;
  ASSERT_EQ(ks_pin_count(f, &pins), kKsOk);
  EXPECT_EQ(pins, 3u);
  // Each row is data flow, then communication, in the order of ksPins. The direction is seen from
  // the filter: "in" takes data from the client, so that is the pin to render to.
  const uint32_t want[3][2] = {{1, 0}, {1, 1}, {2, 1}};  // bridge, render, capture
  for (uint32_t p = 0; p < 3; ++p) {
    ASSERT_EQ(ks_pin_dataflow(f, p, &flow), kKsOk);
    ASSERT_EQ(ks_pin_communication(f, p, &comm), kKsOk);
    EXPECT_EQ(flow, want[p][0]);
    EXPECT_EQ(comm, want[p][1]);
  }
  std::vector<KsDataRange> ranges;
  ASSERT_EQ(ks_pin_data_ranges(f, 1, &ranges), kKsOk);
  // One range comes from each comma-separated entry of ksRanges, in order: the integer PCM range
  // first and then the float one.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges[0].audio_pcm);
  EXPECT_EQ(ranges[0].min_bits, 16u);
  EXPECT_EQ(ranges[0].max_rate, 96000u);
  EXPECT_FALSE(ranges[1].audio_pcm);
  bool looped = false, standard = false;
  ASSERT_EQ(ks_pin_interfaces(f, 1, &looped, &standard), kKsOk);
  EXPECT_TRUE(looped && standard);
  ASSERT_EQ(ks_pin_category(f, 1, &category), kKsOk);
  // The jack type from the file is added to a fixed base: 0x19E0 + 0x0301 = 0x1CE1.
  EXPECT_EQ(category, 0x19E0u + 0x0301u);
  ASSERT_EQ(ks_topology_node_count(f, &nodes), kKsOk);
  EXPECT_EQ(nodes, 2u);
  // Two mute nodes are numbered 0 and 1, so node 2 is past the end. The refused call leaves no
  // trace in the log, which holds the one successful unmute.
  EXPECT_EQ(ks_node_set_mute(f, 1, false), kKsOk);
  EXPECT_EQ(ks_node_set_mute(f, 2, false), kKsNotFound);
  EXPECT_EQ(read_text(file("device.log")), "unmute node 1\n");

  KsPin* pin = nullptr;
  EXPECT_EQ(ks_create_pin(f, 1, true, make_format(192000, 24, 32), &pin), kKsNoMatch);  // not in its rates
  EXPECT_EQ(ks_create_pin(f, 1, true, make_format(44100, 32, 32), &pin), kKsNoMatch);   // outside the range
  EXPECT_EQ(ks_create_pin(f, 0, true, make_format(44100, 24, 32), &pin), kKsNotFound);  // not a render pin
  ASSERT_EQ(ks_create_pin(f, 1, true, make_format(44100, 24, 32), &pin), kKsOk);
  ks_pin_close(pin);
  ks_filter_close(f);
}

TEST_F(AudioDevicesTest, KsWaveRtPinPlaysItsBufferAndNotifiesEachHalf) {
  DeviceSpec dac;
  dac.extra = "ksPath=rt\nspeed=10\ncapture=" + file("capture.raw") + "\nlog=" + file("device.log") + "\n";
  write({dac});
  KsFilter* f = nullptr;
  ASSERT_EQ(ks_filter_open("rt", &f), kKsOk);
  KsPin* pin = nullptr;
  ASSERT_EQ(ks_create_pin(f, 0, true, make_format(44100, 16, 16), &pin), kKsOk);
  // The filter is closed as soon as the pin exists: an open pin goes on working without it.
  ks_filter_close(f);
  uint8_t* buffer = nullptr;
  uint32_t bytes = 0, bits = 0;
  // Asks for 3531 bytes, two periods of 1764 and 3 stray bytes. The size is cut to whole frames,
  // 3528 bytes, and two notifications per pass give one event every 441 frames.
  ASSERT_EQ(ks_rt_buffer_with_notification(pin, 2 * 441 * 4 + 3, 2, &buffer, &bytes), kKsOk);
  EXPECT_EQ(bytes, 2u * 441 * 4);  // whole frames
  // The factor 7 is odd, so the byte pattern repeats only after 256 steps. The first half starts
  // with 1 and the second with 61 (1764 * 7 + 1 as a byte), so swapped halves would not compare
  // equal.
  for (uint32_t i = 0; i < bytes; ++i) buffer[i] = uint8_t(i * 7 + 1);
  // The copy is needed because the buffer belongs to the pin and the comparison comes after the
  // pin is closed.
  const std::vector<uint8_t> first(buffer, buffer + bytes);
  RtEvent notify;
  ASSERT_EQ(ks_rt_register_notification_event(pin, &notify), kKsOk);
  // The device updates this value while the test reads it, hence volatile.
  const volatile void* reg = nullptr;
  ASSERT_EQ(ks_rt_position_register(pin, &reg, &bits), kKsOk);
  EXPECT_EQ(bits, 64u);
  ASSERT_EQ(ks_pin_set_state(pin, kKsStateAcquire), kKsOk);
  ASSERT_EQ(ks_pin_set_state(pin, kKsStatePause), kKsOk);
  ASSERT_EQ(ks_pin_set_state(pin, kKsStateRun), kKsOk);
  for (uint32_t k = 1; k <= 4; ++k) {
    ASSERT_EQ(notify.wait(2000), kWaitSignalled);
    uint32_t count = 0;
    uint64_t offset = 0;
    ASSERT_EQ(ks_rt_packet_count(pin, &count), kKsOk);
    ASSERT_EQ(ks_audio_position(pin, &offset), kKsOk);
    // The count may run ahead of k, since several halves can pass before the test wakes and an
    // auto-reset event does not count them. The count is read before the register, so a moving
    // clock can only push the register further ahead. The register does not wrap: after 4 halves
    // it is at least 7056, beyond the 3528-byte buffer, while the offset stays inside it.
    EXPECT_GE(count, k);
    EXPECT_GE(*static_cast<const volatile uint64_t*>(reg), uint64_t{count} * 441 * 4);
    EXPECT_LT(offset, bytes);
  }
  ASSERT_EQ(ks_pin_set_state(pin, kKsStatePause), kKsOk);
  ks_pin_close(pin);
  const std::string captured = read_text(file("capture.raw"));
  ASSERT_GE(captured.size(), 2 * first.size());
  EXPECT_EQ(std::memcmp(captured.data(), first.data(), first.size()), 0);  // the buffer, as it was
  EXPECT_EQ(read_text(file("device.log")), "open rate=44100 valid=16 container=16 period=441\nstart\nstop\nclose\n");
}

// Kept outside the test because the removal callback is a plain function. The test clears it
// before registering.
std::vector<uint32_t> removal_actions;
void note_removal(uint32_t action, void*) { removal_actions.push_back(action); }

TEST_F(AudioDevicesTest, KsRemovalNotifiesThePinAndEndsItsWrites) {
  DeviceSpec dac;
  dac.extra = "ksPath=cyc\nksInterfaces=cyclic\n";
  write({dac});
  KsFilter* f = nullptr;
  ASSERT_EQ(ks_filter_open("cyc", &f), kKsOk);
  KsPin* pin = nullptr;
  EXPECT_EQ(ks_create_pin(f, 0, true, make_format(44100, 16, 16), &pin), kKsNoMatch);  // no looped streaming
  // The third argument asks for looped streaming. The section offers just the cyclic interface, so
  // the pin can be had only without it.
  ASSERT_EQ(ks_create_pin(f, 0, false, make_format(44100, 16, 16), &pin), kKsOk);
  ks_filter_close(f);
  removal_actions.clear();
  uint64_t handle = 0;
  ASSERT_EQ(ks_register_removal(pin, note_removal, nullptr, &handle), kKsOk);
  std::vector<uint8_t> data(441 * 4, 1);
  RtEvent done(true);
  KsIo io;
  io.event = &done;
  // The pin has not been set to run, so nothing plays the data and the write stays pending until
  // the removal ends it.
  ASSERT_EQ(ks_write_stream(pin, data.data(), uint32_t(data.size()), &io), kKsIoPending);
  EXPECT_EQ(ks_io_result(&io, nullptr), kKsIoIncomplete);
  dac.present = false;
  write({dac});
  // Reloads directly instead of waiting for the file watch, so the checks below can look at the
  // results at once, with a zero wait.
  audio_devices_reload();
  EXPECT_EQ(removal_actions, (std::vector<uint32_t>{kKsRemovePending, kKsRemoveComplete}));
  // The pending write is completed with an error, not dropped; a thread waiting on its event would
  // otherwise hang.
  ASSERT_EQ(done.wait(0), kWaitSignalled);
  EXPECT_EQ(ks_io_result(&io, nullptr), kKsDeviceNotConnected);
  EXPECT_EQ(ks_write_stream(pin, data.data(), uint32_t(data.size()), &io), kKsDeviceNotConnected);
  EXPECT_EQ(ks_pin_set_state(pin, kKsStateRun), kKsDeviceNotConnected);
  ks_unregister_removal(handle);
  ks_pin_close(pin);
}
