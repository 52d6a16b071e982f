// The engine configuration and the pure parts of the engine start.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_main.h"
#include "common/config/config.h"

namespace {

// Checks the pure helpers of the engine start and the step that turns the settings into the
// engine's configuration. The start tests feed fixed inputs to one function at a time; rate_list
// copies the plain array that engine_build_rate_list fills into a vector, so whole lists compare
// by value. The configuration tests build their input with channel_with_bands, where a band's
// number sets its frequency, type and on state, so each expected value follows from the number
// alone.
std::vector<uint32_t> rate_list(uint32_t cap) {
  uint32_t list[kRateListSize];
  engine_build_rate_list(cap, list);
  std::vector<uint32_t> v(list, list + kRateListSize);
  return v;
}

TEST(EngineStartTest, RateListUnderACap) {
  // A cap that is itself a standard rate is listed once: 11 rates, then 9 zeros, make up the 20
  // entries.
  const std::vector<uint32_t> want = {96000, 88200, 48000, 44100, 32000, 24000, 22050, 16000, 12000,
                                      11025, 8000,  0,     0,     0,     0,     0,     0,     0,
                                      0,     0};
  EXPECT_EQ(rate_list(96000), want);
  EXPECT_EQ(rate_list(0), std::vector<uint32_t>(kRateListSize, 0));
  // An odd cap comes first and is followed by the lower standard rates.
  EXPECT_EQ(rate_list(50000)[0], 50000u);
  EXPECT_EQ(rate_list(50000)[1], 48000u);
  // The highest cap fills 19 entries; the last stays the terminator.
  const std::vector<uint32_t> top = rate_list(4000000);
  EXPECT_EQ(top[0], 4000000u);
  EXPECT_EQ(top[18], 11025u);
  EXPECT_EQ(top[19], 0u);
}

TEST(EngineStartTest, BackendChoice) {
  // The prefix counts only in lower case and is cut off the name. A leading number picks WDM-KS
  // only when it is above the WASAPI count: 5 of 5 stays, 12 of 11 does not. A number too big for
  // 64 bits still counts as above.
  const struct {
    const char* device;
    uint32_t wasapi_count;
    bool wdmks;
    const char* name;
  } cases[] = {
      {"wdmks:Topping D90", 5, true, "Topping D90"},
      {"WDMKS:Topping D90", 5, false, "WDMKS:Topping D90"},
      {"Topping D90", 5, false, "Topping D90"},
      {"7", 5, true, "7"},
      {"5", 5, false, "5"},
      {"12 - something", 11, true, "12 - something"},
      {"", 5, false, "default"},
      {"99999999999999999999", 5, true, "99999999999999999999"},
  };
  for (const auto& c : cases) {
    const BackendChoice b = engine_choose_backend(c.device, c.wasapi_count);
    EXPECT_EQ(b.wdmks, c.wdmks) << c.device;
    EXPECT_EQ(b.name, c.name) << c.device;
  }
  EXPECT_EQ(engine_choose_backend(std::string(400, 'n'), 0).name.size(), 255u);
}

TEST(EngineStartTest, Crc8MatchesTheFlacHeaderCrc) {
  const uint8_t* table = engine_crc8_table();
  uint8_t crc = 0;
  // A std::string leaves out the literal's closing NUL, which would otherwise enter the CRC.
  for (char c : std::string("123456789")) crc = table[crc ^ static_cast<uint8_t>(c)];
  EXPECT_EQ(crc, 0xF4);  // the check value of CRC-8 (poly 0x07, init 0)
  EXPECT_EQ(table[1], 0x07);
}

EqChannel channel_with_bands(int count, bool every_other_off = false) {
  EqChannel ch;
  for (int n = count; n >= 1; --n) {  // inserted backwards: the map orders them
    EqBand b;
    b.freq = 100.0 * n;
    b.gain = -1.0;
    b.q = 1.0 + n;
    b.type = static_cast<uint32_t>(n % 3);
    b.on = !(every_other_off && n % 2 == 0);
    ch.bands[n] = b;
  }
  ch.subsonicOn = true;
  ch.subsonicHz = 15.0;
  ch.subsonicSlope = 36;
  return ch;
}

TEST(EngineConfigTest, OnlyTheFirstTwentyEnabledBandsReachTheEngine) {
  EngineEqChannel out;
  eq_channel_for_engine(channel_with_bands(25), &out);
  ASSERT_EQ(out.bandCount, 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_DOUBLE_EQ(out.bands[i].freq, 100.0 * (i + 1));
  EXPECT_EQ(out.bands[2].type, 0);
  EXPECT_TRUE(out.subsonicOn);
  EXPECT_EQ(out.subsonicSlope, 36u);

  // out still holds 20 bands here, so this call must also clear old entries. Bands 1, 3 and 5 are
  // packed into indices 0 to 2.
  eq_channel_for_engine(channel_with_bands(6, true), &out);
  ASSERT_EQ(out.bandCount, 3u);
  EXPECT_DOUBLE_EQ(out.bands[1].freq, 300.0);
  EXPECT_DOUBLE_EQ(out.bands[3].freq, 0.0);  // the rest stays zero
}

TEST(EngineConfigTest, MembersComeFromTheSettings) {
  Config c;
  c.outputDevice = "wdmks:DAC";
  c.latencyMs = 40;
  // A negative timeout must become 0, not wrap to a huge unsigned value.
  c.idleTimeoutSec = -5;
  c.engineLogLevel = 2;
  c.logFile = "/var/log/Halvex.log";
  c.eqLeft = channel_with_bands(2);
  c.eqRight = channel_with_bands(4);
  c.eqSeparate = false;
  c.iniPath = "/data/Halvex/Halvex.ini";
  EngineConfig e;
  engine_config_from(c, &e);
  EXPECT_EQ(e.device, "wdmks:DAC");
  EXPECT_EQ(e.latencyMs, 40u);
  EXPECT_EQ(e.idleCloseSec, 0u);
  EXPECT_EQ(e.logLevel, 2);
  EXPECT_EQ(e.eqRight.bandCount, 2u);  // linked channels: the right one is the left's copy
  EXPECT_EQ(e.probeCachePath, "/data/Halvex/Halvex.probe");
  EXPECT_EQ(e.buffer1Mb, 0u);  // the budget decides

  // The same EngineConfig is filled again, so the earlier band count and log level must be
  // overwritten.
  c.eqSeparate = true;
  c.logFile.clear();
  engine_config_from(c, &e);
  EXPECT_EQ(e.eqRight.bandCount, 4u);
  EXPECT_EQ(e.logLevel, -1);  // no log file: no engine log at all
}

}  // namespace
