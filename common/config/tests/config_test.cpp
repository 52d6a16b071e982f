// The settings record: defaults, host-settings comparison, EQ rounding and validators.
#include "common/config/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// NaN makes every ordered comparison false, so a range test written as "below the low end or above
// the high end" would let it pass. The rows that use it need the validators to refuse it with the
// normal range message.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Starts from a default band, which check_eq_band accepts, so a row fails only because of the
// members its lambda changes. The lambdas must capture nothing, since they are passed as plain
// function pointers.
EqBand band_with(void (*change)(EqBand&)) {
  EqBand band;
  change(band);
  return band;
}

}  // namespace

// autoDownsample is on in a fresh Config but off in a fresh DacSettings. Copying an entry of
// defaults over the active members therefore switches it off, so the two defaults can't be treated
// as one.
TEST(Config, DefaultsThatDifferBetweenTheRecords) {
  const Config config;
  const DacSettings dac;
  EXPECT_TRUE(config.autoDownsample);
  EXPECT_FALSE(dac.autoDownsample);
  EXPECT_EQ(config.httpPort, 8300u);
  EXPECT_EQ(config.eventPort, 8301u);
  EXPECT_EQ(config.updateMode, "ask");
  EXPECT_EQ(config.outputDevice, "default");
  EXPECT_EQ(config.selftestContainer, 4u);
  EXPECT_EQ(config.volume, -1);
  EXPECT_EQ(config.bufferMaxWaitSec, 15u);
  EXPECT_TRUE(dac.wdmksFirst);
  const EqChannel channel;
  EXPECT_TRUE(channel.bands.empty());
  EXPECT_FALSE(channel.subsonicOn);
  EXPECT_EQ(channel.subsonicHz, 18.0);
  EXPECT_EQ(channel.subsonicSlope, 24);
}

// The band sits two levels down, in a map inside a map entry. If the copy shared either level,
// writing 1.0 through b would also replace the -2.0 in a.
TEST(Config, CopyIsDeep) {
  Config a;
  a.dacs["USB DAC"].eqLeft.bands[3].gain = -2.0;
  Config b = a;
  b.dacs["USB DAC"].eqLeft.bands[3].gain = 1.0;
  EXPECT_EQ(a.dacs["USB DAC"].eqLeft.bands[3].gain, -2.0);
}

// Each row changes one member of a default record and says whether the two records still count as
// the same host settings. The new value must differ from the default, or a false row could not
// pass. A new member of Config needs a row here on the side it belongs to.
TEST(SameHostSettings, OnlyHostMembersCount) {
  struct Case {
    const char* what;
    void (*change)(Config&);
    bool same;
  } cases[] = {
      {"nothing", [](Config&) {}, true},
      {"tlsVerify", [](Config& c) { c.tlsVerify = false; }, true},
      {"outputDevice", [](Config& c) { c.outputDevice = "USB DAC"; }, true},
      {"DAC value", [](Config& c) { c.latencyMs = 20; }, true},
      {"EQ", [](Config& c) { c.eqLeft.bands[1] = EqBand(); }, true},
      {"map", [](Config& c) { c.dacs["x"] = DacSettings(); }, true},
      {"updateMode", [](Config& c) { c.updateMode = "all"; }, true},
      {"buffers", [](Config& c) { c.streamBufMb = 64; }, true},
      {"friendlyName", [](Config& c) { c.friendlyName = "x"; }, false},
      {"udn", [](Config& c) { c.udn = "uuid:x"; }, false},
      {"httpPort", [](Config& c) { c.httpPort = 1; }, false},
      {"eventPort", [](Config& c) { c.eventPort = 1; }, false},
      {"bindIp", [](Config& c) { c.bindIp = "10.0.0.1"; }, false},
      {"compatibleProtocolInfo", [](Config& c) { c.compatibleProtocolInfo = true; }, false},
      {"openHome", [](Config& c) { c.openHome = true; }, false},
      {"pinCores", [](Config& c) { c.pinCores = false; }, false},
      {"logFile", [](Config& c) { c.logFile = "x.log"; }, false},
      {"debug", [](Config& c) { c.debug = true; }, false},
  };
  for (const Case& c : cases) {
    // A fresh record for each row keeps an earlier change from deciding a later result.
    Config changed;
    c.change(changed);
    EXPECT_EQ(same_host_settings(Config(), changed), c.same) << c.what;
    // The comparison is run both ways round because its answer must not depend on which record
    // comes first.
    EXPECT_EQ(same_host_settings(changed, Config()), c.same) << c.what;
  }
}

TEST(RoundEqBand, OneAndThreeDecimalsHalfAwayFromZero) {
  EqBand band;
  band.freq = 1234.56;
  band.gain = -3.25;
  band.q = 0.70749;
  round_eq_band(band);
  EXPECT_DOUBLE_EQ(band.freq, 1234.6);
  EXPECT_DOUBLE_EQ(band.gain, -3.3);
  EXPECT_DOUBLE_EQ(band.q, 0.707);
  // Ties on both sides of zero: -0.05 is -0.5 tenths and goes to -1, giving -0.1, and 2.25 is 22.5
  // tenths and goes to 23, giving 2.3. Rounding half up would give 0 for the first, and rounding
  // half to even would give 2.2 for the second.
  band.gain = -0.05;
  band.freq = 2.25;
  round_eq_band(band);
  EXPECT_DOUBLE_EQ(band.gain, -0.1);
  EXPECT_DOUBLE_EQ(band.freq, 2.3);
}

// The order of the checks is type, frequency, gain, then Q, and an empty message means the band is
// accepted. The limits themselves are valid: 20 and 20000 Hz, -20 and +6 dB, Q 0.1 and 30.
TEST(CheckEqBand, FirstFailingTestWins) {
  struct Case {
    const char* what;
    EqBand band;
    const char* message;
  } cases[] = {
      {"default", EqBand(), ""},
      {"all out of range", band_with([](EqBand& b) {
         b.type = 3;
         b.freq = 5;
         b.gain = 50;
         b.q = 0;
       }),
       "type must be peak, lowshelf or highshelf"},
      {"huge type", band_with([](EqBand& b) { b.type = 0xFFFFFFFF; }),
       "type must be peak, lowshelf or highshelf"},
      {"high shelf", band_with([](EqBand& b) { b.type = 2; }), ""},
      {"freq 20", band_with([](EqBand& b) { b.freq = 20; }), ""},
      {"freq 20000", band_with([](EqBand& b) { b.freq = 20000; }), ""},
      {"freq 19.99", band_with([](EqBand& b) { b.freq = 19.99; }),
       "frequency must be 20 to 20000 Hz"},
      {"freq NaN", band_with([](EqBand& b) { b.freq = kNaN; }), "frequency must be 20 to 20000 Hz"},
      {"freq and gain bad", band_with([](EqBand& b) {
         b.freq = 30000;
         b.gain = 7;
       }),
       "frequency must be 20 to 20000 Hz"},
      {"gain -20", band_with([](EqBand& b) { b.gain = -20; }), ""},
      {"gain 6", band_with([](EqBand& b) { b.gain = 6; }), ""},
      {"gain 6.01", band_with([](EqBand& b) { b.gain = 6.01; }), "gain must be -20 to +6 dB"},
      {"gain NaN", band_with([](EqBand& b) { b.gain = kNaN; }), "gain must be -20 to +6 dB"},
      {"q 0.1", band_with([](EqBand& b) { b.q = 0.1; }), ""},
      {"q 30", band_with([](EqBand& b) { b.q = 30; }), ""},
      {"q 0.09", band_with([](EqBand& b) { b.q = 0.09; }), "Q must be 0.1 to 30"},
      {"q NaN", band_with([](EqBand& b) { b.q = kNaN; }), "Q must be 0.1 to 30"},
      {"q infinite", band_with([](EqBand& b) { b.q = INFINITY; }), "Q must be 0.1 to 30"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_eq_band(c.band), c.message) << c.what;
}

// The subsonic frequency is checked before the slope, so 25 Hz with slope 7 reports only the
// frequency. The slope must be one of four listed values: 30 lies between two of them and is still
// refused, and -24 is not taken by its size.
TEST(CheckEqPreampAndSubsonic, RangesAndOrder) {
  struct Preamp {
    double db;
    const char* message;
  } preamps[] = {
      {-12, ""}, {0, ""}, {-3, ""}, {-12.01, "preamp must be -12 to 0 dB"},
      {0.01, "preamp must be -12 to 0 dB"}, {kNaN, "preamp must be -12 to 0 dB"},
  };
  for (const Preamp& p : preamps) EXPECT_EQ(check_eq_preamp(p.db), p.message) << p.db;

  const char* kFreq = "subsonic filter frequency must be 1 to 20 Hz";
  const char* kSlope = "subsonic filter slope must be 12, 24, 36 or 48 dB/octave";
  struct Subsonic {
    double hz;
    int32_t slope;
    const char* message;
  } subsonics[] = {
      {1, 12, ""},     {20, 48, ""},      {18, 24, ""},     {18, 36, ""},
      {25, 7, kFreq},  {0.99, 24, kFreq}, {kNaN, 24, kFreq}, {18, -24, kSlope},
      {18, 0, kSlope}, {18, 30, kSlope},
  };
  for (const Subsonic& s : subsonics) {
    EXPECT_EQ(check_eq_subsonic(s.hz, s.slope), s.message) << s.hz << " " << s.slope;
  }
}
