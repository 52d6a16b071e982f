// WASAPI endpoints on virtual DACs: which are listed, name and number resolution, the
// exclusive-mode probe, the listing records, and the probe cache filled and reused.
#include "engine/output/devices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "engine/engine_log.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"
#include "platform/audio_devices.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// One [device] section of the virtual device file. The defaults describe a USB DAC with six rates,
// so a test states only what differs. A format is written as valid bits / container bits: 24/24 is
// packed and 24/32 is padded. As 16/32 is not among the defaults, 16 bits are accepted packed
// only.
struct Dac {
  std::string name;
  std::string instance_id = "USB\\VID_1234&PID_0001\\1";
  uint32_t form_factor = 10;
  std::string rates = "44100,48000,88200,96000,176400,192000";
  std::string formats = "16/16,24/24,24/32,32/32";
  // The blank line at the end closes the section, so write() can simply join the texts of several
  // devices.
  std::string text() const {
    return "[device " + name + "]\npresent=1\ninstanceId=" + instance_id + "\nformFactor=" +
           std::to_string(form_factor) + "\nrates=" + rates + "\nformats=" + formats + "\n\n";
  }
};

// Keeps the default rates and formats, so when the listing leaves this device out, the cause is
// its bus and form factor and not what it accepts.
Dac speakers() {
  Dac d{"Speakers (Realtek(R) Audio)"};
  d.instance_id = "HDAUDIO\\FUNC_01&VEN_10EC&DEV_0256\\4&1";
  d.form_factor = 1;
  return d;
}

// Each test gets its own folder, named by process id and test name, so that tests run in parallel
// never share a description file or a probe cache.
class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvel-devices-" + std::to_string(platform::current_process_id()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The variables must name this test's folder before write() has the device layer read the
    // description file.
    setenv("ORVEL_AUDIO_DEVICES", (dir_ / "audio-devices.ini").c_str(), 1);
    setenv("ORVEL_LOCK_DIR", dir_.c_str(), 1);
    platform::audio_devices_reset();
    wasapi_devices_set_log_level(2);
    // ProbeFillsListsAndTable looks for a probe message on stderr, which needs the engine log to
    // be audible.
    engine_log_set_quiet(false);
    // the analogue output comes first in enumeration order, as on a typical PC
    Dac b{"Orvel USB DAC B"};
    b.rates = "44100,48000";
    b.formats = "16/32";  // 16 bits padded only
    write({speakers(), Dac{"USB DAC A"}, b});
  }
  void TearDown() override {
    platform::audio_devices_reset();
    // The cache path is global to the process; it is cleared before the folder goes, so that a
    // later test does not use a path inside it.
    probe_cache_set_path("");
    fs::remove_all(dir_);
  }
  // Replaces the whole device set: a DAC that is not passed is gone after the reload. Sections
  // keep the order given, which is the enumeration order that the name tests rely on. A failed
  // assertion here leaves only this helper, not the calling test.
  void write(const std::vector<Dac>& dacs) {
    std::string text;
    for (const Dac& d : dacs) text += d.text();
    ASSERT_TRUE(platform::write_file_replace((dir_ / "audio-devices.ini").string(), text,
                                             platform::ReplaceMode::kReplaceOnly));
    platform::audio_devices_reload();
  }
  fs::path dir_;
};

std::string found(const char* name) {
  auto e = wasapi_find_device(name);
  return e ? e->friendly_name : "<none>";
}

}  // namespace

TEST_F(DevicesTest, OnlyUsbAndSpdifEndpointsAreListed) {
  EXPECT_EQ(wasapi_count_devices(), 2);
  std::vector<ListedDevice> plain;
  ASSERT_TRUE(wasapi_listing(false, &plain));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].name, "USB DAC A");
  EXPECT_EQ(plain[1].name, "Orvel USB DAC B");
  // Without the full flag the capability fields stay empty, even though the device accepts plenty.
  EXPECT_EQ(plain[0].bits, "");
  EXPECT_EQ(plain[0].rates, "");
  EXPECT_TRUE(plain[0].details.empty());

  Dac optical{"Digital Output (S/PDIF)"};
  optical.instance_id = "HDAUDIO\\FUNC_01&VEN_10EC\\2";
  optical.form_factor = 8;
  // The optical output is not on USB either; its form factor alone gets it listed.
  write({speakers(), optical});
  EXPECT_EQ(wasapi_count_devices(), 1);
}

TEST_F(DevicesTest, NamesAndNumbersResolve) {
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"2", "Orvel USB DAC B"},  // the second listed, though the speakers come first
      {"1", "USB DAC A"},
      {"3", "<none>"},
      {"12", "<none>"},
      {"USB", "USB DAC A"},  // a beginning is enough; first in enumeration order
      {"Orvel", "Orvel USB DAC B"},
      {"Speakers", "Speakers (Realtek(R) Audio)"},  // unlisted endpoints resolve by name
      {"default", "Speakers (Realtek(R) Audio)"},
      {"", "Speakers (Realtek(R) Audio)"},
      {"Nothing", "<none>"},
  };
  for (const Case& k : cases) EXPECT_EQ(found(k.name), k.expected) << k.name;

  Dac studio{"123 Studio"};
  write({studio});
  EXPECT_EQ(found("123"), "123 Studio");  // three characters are a name
}

TEST_F(DevicesTest, FullListingRecords) {
  std::vector<ListedDevice> full;
  ASSERT_TRUE(wasapi_listing(true, &full));
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].bits, "16,24,32");
  EXPECT_EQ(full[0].rates, "44100,48000,88200,96000,176400,192000");
  // DoP carries 16 DSD bits in each 24-bit sample, so DSD64 at 2822400 Hz needs 176400 Hz, which
  // this DAC takes. DSD128 would need 352800 Hz.
  EXPECT_EQ(full[0].dop, "64");
  ASSERT_EQ(full[0].details.size(), 6u);
  EXPECT_EQ(full[0].details[0], "        44100 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)");
  // 16 bits padded alone is a listed rate
  EXPECT_EQ(full[1].bits, "16");
  EXPECT_EQ(full[1].rates, "44100,48000");
  EXPECT_EQ(full[1].dop, "");
  EXPECT_EQ(full[1].details[1], "        48000 Hz: 16-bit(packed=fail,padded=OK)");
}

TEST_F(DevicesTest, ProbeFillsListsAndTable) {
  uint32_t rates[20] = {}, bits[4] = {};
  ASSERT_TRUE(wasapi_probe("USB DAC A", rates, bits, false));
  // The rate list runs from highest to lowest and ends with a zero; the seventh comparison checks
  // that end.
  const uint32_t want[] = {192000, 176400, 96000, 88200, 48000, 44100, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rates[i], want[i]) << i;
  EXPECT_EQ(bits[0], 16u);
  EXPECT_EQ(bits[2], 32u);
  const ProbeTable& t = wasapi_probe_table();
  ASSERT_EQ(t.count, 18);  // 6 rates x 3 depths, by depth then rate
  EXPECT_EQ(t.entry_bits[0], 16u);
  EXPECT_EQ(t.entry_rate[0], 44100u);
  EXPECT_TRUE(t.packed_ok[0]);
  EXPECT_FALSE(t.padded_ok[0]);
  // Index 17 is the last entry: depth 2 times 6 rates, plus rate 5. Unlike the rate list, the
  // table runs from the lowest rate up.
  EXPECT_EQ(t.entry_bits[17], 32u);
  EXPECT_EQ(t.entry_rate[17], 192000u);

  // 16 bits padded only: listed rates, but no rate the engine would open
  uint32_t rates_b[20] = {}, bits_b[4] = {};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(wasapi_probe("Orvel", rates_b, bits_b, false));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no exclusive-mode rate supported by Orvel"),
            std::string::npos);
  // A failed probe may still have filled the bits, so the return value and the empty rate list
  // tell the outcome.
  EXPECT_EQ(bits_b[0], 16u);
  EXPECT_EQ(rates_b[0], 0u);
}

TEST_F(DevicesTest, ResolvingProbesOnceAndThenUsesTheCache) {
  const std::string cache = (dir_ / "Halvex.probe").string();
  probe_cache_set_path(cache.c_str());
  ProbeBackend backend;
  backend.letter = 'w';
  // The back end points at the probe's own table, so a cache hit and a real probe both end up in
  // wasapi_probe_table().
  backend.table = &wasapi_probe_table();
  backend.probe = wasapi_probe;
  probe_set_backend(backend);

  uint32_t rates[20] = {}, bits[4] = {};
  ASSERT_TRUE(sink_resolve_device("USB DAC A", rates, bits, false));
  const std::string line = platform::read_file(cache).value_or("");
  // The tab-separated fields are device, letter, rates, bits and table entries. An entry is
  // rate:bits:packed:padded, so 44100:16:1:0 means 16 bits accepted packed but not padded.
  EXPECT_EQ(line.rfind("USB DAC A\tw\t192000,176400,96000,88200,48000,44100\t16,24,32\t44100:16:1:0;", 0), 0u)
      << line;

  // the DAC now claims less; the cache still answers for it
  Dac smaller{"USB DAC A"};
  smaller.rates = "44100";
  write({speakers(), smaller});
  uint32_t again[20] = {}, bits_again[4] = {};
  ASSERT_TRUE(sink_resolve_device("USB DAC A", again, bits_again, false));
  EXPECT_EQ(again[0], 192000u);
  // A new probe of the smaller DAC would have left 3 entries, one rate by three depths.
  EXPECT_EQ(wasapi_probe_table().count, 18);

  // a DAC that takes nothing writes no line
  Dac mute{"Mute DAC"};
  mute.formats = "";
  write({mute});
  uint32_t none[20] = {}, no_bits[4] = {};
  EXPECT_FALSE(sink_resolve_device("Mute DAC", none, no_bits, false));
  EXPECT_EQ(platform::read_file(cache).value_or("").find("Mute DAC"), std::string::npos);
  // The back end is global as well; the empty one has no table and no probe, so later tests start
  // without it.
  probe_set_backend(ProbeBackend{});
}
