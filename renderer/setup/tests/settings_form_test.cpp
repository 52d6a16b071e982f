// The settings form: each key's accepted values and messages, the EQ fields, the curve
// limit and the buffer budget, applied to a record the way a save applies them.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/cpu_layout.h"
#include "common/settings_file.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "renderer/setup/eq_settings.h"
#include "renderer/setup/settings_form.h"
#include "renderer/setup/tests/setup_test_support.h"

namespace {

// Builds the request in memory, without a server, so the form code sees the decoded parameters
// directly.
httplib::Request form(const httplib::Params& params) {
  httplib::Request r;
  r.params = params;
  return r;
}

// Both parts are needed at once, because a form with errors still changes the record: the valid
// fields are applied beside the refused ones.
struct Applied {
  Config config;
  SetupErrors errors;
};

// The record is taken by value and the changed copy is returned, so a test can use its starting
// record again. Without one, the form is applied to the defaults.
Applied apply(const httplib::Params& params, Config config = Config{}) {
  Applied a{std::move(config), {}};
  apply_settings_form(form(params), a.config, a.errors);
  return a;
}

// A key without an error gives an empty text, which lets the tables below compare accepted and
// refused values in the same way.
std::string error_of(const Applied& a, const std::string& key) {
  const auto found = a.errors.find(key);
  return found == a.errors.end() ? "" : found->second;
}

// Each row is applied alone to a fresh default record, so no row can influence the next.
TEST(SettingsForm, EachKeyAcceptsItsRangeAndNamesItsMessage) {
  struct Case {
    const char* key;
    std::string value;
    const char* message;  // "" when accepted
  };
  // The rows sit on the edges. 62 letters and 8 tabs pass the limit of 64 because the tabs are
  // removed before counting. A blank before a number is accepted, but text after it is not, except
  // for the bit depth, where "24bit" counts as 24. Numbers too large for their type get the usual
  // message of the field.
  const std::vector<Case> cases = {
      {"friendlyName", std::string(62, 'a') + std::string(8, '\t'), ""},
      {"friendlyName", std::string(65, 'a'), "at most 64 characters"},
      {"friendlyName", "", ""},
      {"outputDevice", "", "not a valid device"},
      {"outputDevice", std::string(250, 'd'), ""},
      {"outputDevice", std::string(251, 'd'), "not a valid device"},
      {"outputDevice", "DAC\nx", "not a valid device"},
      {"latencyMs", "80ms", "must be between 20 and 1000"},
      {"latencyMs", "", "must be between 20 and 1000"},
      {"latencyMs", " 80", ""},
      {"latencyMs", "19", "must be between 20 and 1000"},
      {"latencyMs", "99999999999999999999", "must be between 20 and 1000"},
      {"maxBitDepth", "24bit", ""},
      {"maxBitDepth", "auto", ""},
      {"maxBitDepth", "8", "must be Auto, 16, 24 or 32"},
      {"idleTimeoutSec", "0", ""},
      {"idleTimeoutSec", "-1", "must be between 0 and 3600"},
      {"maxSampleRate", "192000", ""},
      {"maxSampleRate", "200000", "not a supported sample rate"},
      {"eqPreamp", "-3.14", ""},
      {"eqPreamp", "-3dB", "preamp: not a number"},
      {"eqPreamp", "1", "preamp must be -12 to 0 dB"},
      {"eqPreamp", "nan", "preamp: not a number"},
      {"eqPreamp", "-inf", "preamp: not a number"},
      {"eqPreamp", "-1e999", "preamp: not a number"},
      {"streamBufMb", "0", "must be between 1 and 1048576"},
      {"httpPort", "80", "must be between 1024 and 65535"},
      {"bindIp", "10.0.1", "must be an IPv4 address, or empty"},
      {"bindIp", "::1", "must be an IPv4 address, or empty"},
      {"bindIp", "", ""},
      {"bindIp", "10.77.0.2", ""},
      {"engineLogLevel", "4", "must be between 0 and 3"},
      {"engineLogLevel", "0", ""},
  };
  for (const Case& c : cases) {
    const Applied a = apply({{c.key, c.value}});
    EXPECT_EQ(error_of(a, c.key), c.message) << c.key << "=" << c.value;
    // An accepted value may not raise an error under another key either. The first error is read
    // only when this check fails, and then there is one.
    if (*c.message == '\0') {
      EXPECT_TRUE(a.errors.empty()) << c.key << "=" << c.value << ": " << a.errors.begin()->first;
    }
  }
}

TEST(SettingsForm, StoredValues) {
  Config start;
  // Starts without a log file, so the path found below must come from logToFile=1.
  start.logFile.clear();
  const Applied a = apply({{"friendlyName", "Den\tRenderer"},
                           {"maxBitDepth", "24 bits"},
                           {"eqPreamp", "-3.14"},
                           {"eqChannels", "Separate"},
                           {"logToFile", "1"},
                           {"latencyMs", " 120"},
                           {"tlsVerify", "0"},
                           {"openHome", "on"}},
                          start);
  ASSERT_TRUE(a.errors.empty());
  EXPECT_EQ(a.config.friendlyName, "DenRenderer");
  EXPECT_EQ(a.config.maxBitDepth, 24);
  // The preamp is rounded to one decimal: -3.14 becomes -3.1.
  EXPECT_DOUBLE_EQ(a.config.eqPreamp, -3.1);
  EXPECT_FALSE(a.config.eqSeparate);  // only the exact word selects separate channels
  EXPECT_EQ(a.config.logFile, default_log_path());
  EXPECT_EQ(a.config.latencyMs, 120);
  EXPECT_FALSE(a.config.tlsVerify);
  EXPECT_TRUE(a.config.openHome);
  // Goes on from the record that now has a log path, and shows that 0 clears it again.
  EXPECT_TRUE(apply({{"logToFile", "0"}}, a.config).config.logFile.empty());
  // pinCores is stored only on a CPU that meets the minimum.
  EXPECT_EQ(apply({{"pinCores", "1"}}).config.pinCores, cpu_info().meets_minimum);
}

TEST(SettingsForm, EqualPortsAreRefusedUnderTheEventPortOnly) {
  // Both ports are valid by themselves. The clash is reported once, under eventPort, and not a
  // second time under httpPort.
  const Applied both = apply({{"httpPort", "9000"}, {"eventPort", "9000"}});
  EXPECT_EQ(both.errors, (SetupErrors{{"eventPort", "must differ from the HTTP port"}}));
  Config equal;
  // The clash is already in the record and the form sends neither port. It is still refused, so
  // the comparison looks at the resulting record and not at the fields sent.
  equal.httpPort = equal.eventPort = 9100;
  EXPECT_EQ(error_of(apply({{"friendlyName", "x"}}, equal), "eventPort"),
            "must differ from the HTTP port");
}

// The caller must look at the errors before it saves: the record comes back partly changed, with
// debug set and the refused latency still at 150.
TEST(SettingsForm, AFailedFieldKeepsItsValueAndEveryFieldIsReported) {
  Config start;
  start.latencyMs = 150;
  const Applied a =
      apply({{"latencyMs", "5"}, {"maxSampleRate", "1"}, {"bindIp", "x"}, {"debug", "1"}}, start);
  EXPECT_EQ(a.config.latencyMs, 150);
  EXPECT_TRUE(a.config.debug);
  std::vector<std::string> keys;
  // The errors come sorted by key, not in the order of the form.
  for (const auto& [key, message] : a.errors) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bindIp", "latencyMs", "maxSampleRate"}));
}

// Left and right fields share one error key, so the text has to name the channel, and for bands
// the number. As long as the channels are not separate, the left fields are called "both
// channels".
TEST(EqFields, BandsAndSubsonicFilters) {
  struct Case {
    const char* key;
    std::string value;
    const char* error_key;
    std::string message;  // "" when accepted
  };
  std::string bands21;
  // 21 bands are one more than allowed. Each is valid by itself, so the count alone can cause the
  // refusal.
  for (int i = 0; i < 21; ++i) bands21 += "peak,100,-1,1,1;";
  const std::vector<Case> cases = {
      {"eqBandsL", ";;", "eqBands", ""},
      {"eqBandsL", ";peak,63,-5,4,1;", "eqBands", ""},
      {"eqBandsL", bands21, "eqBands", "both channels, at most 20 bands"},
      {"eqBandsL", "bell,63,-5,4,1", "eqBands",
       "both channels, band 1: type must be peak, lowshelf or highshelf"},
      {"eqBandsL", "peak,63,,4,1", "eqBands", "both channels, band 1: not a number"},
      {"eqBandsL", "peak,63,-5,4", "eqBands", "both channels, band 1: incomplete"},
      {"eqBandsL", "peak,63,-5,4,1;peak,1000,7,1,1", "eqBands",
       "both channels, band 2: gain must be -20 to +6 dB"},
      {"eqBandsL", "peak,nan,-5,4,1", "eqBands", "both channels, band 1: not a number"},
      {"eqBandsL", "peak,63,inf,4,1", "eqBands", "both channels, band 1: not a number"},
      {"eqBandsL", "peak,63,-5,1e400,1", "eqBands", "both channels, band 1: not a number"},
      {"eqBandsR", "peak,10,-5,4,1", "eqBands",
       "right, band 1: frequency must be 20 to 20000 Hz"},
      {"eqSubsonicL", "1,18", "eqSubsonic", "both channels: incomplete"},
      {"eqSubsonicL", "1,25,24", "eqSubsonic",
       "both channels: subsonic filter frequency must be 1 to 20 Hz"},
      {"eqSubsonicL", "1,nan,24", "eqSubsonic",
       "both channels: subsonic filter frequency: not a number"},
      {"eqSubsonicL", "1,inf,24", "eqSubsonic",
       "both channels: subsonic filter frequency: not a number"},
      {"eqSubsonicL", "1,18,30", "eqSubsonic",
       "both channels: subsonic filter slope must be 12, 24, 36 or 48 dB/octave"},
      {"eqSubsonicL", "yes,18,24", "eqSubsonic", ""},
  };
  for (const Case& c : cases) {
    Config start;
    // Gives each channel one old band, so a refused field that emptied or replaced the list would
    // be noticed.
    start.eqLeft.bands[1] = EqBand{};
    start.eqRight.bands[1] = EqBand{};
    const Applied a = apply({{c.key, c.value}}, start);
    EXPECT_EQ(error_of(a, c.error_key), c.message) << c.key << "=" << c.value;
    if (!c.message.empty()) {
      // A refusal keeps the whole channel as it was: with "peak,63,-5,4,1;peak,1000,7,1,1" the
      // valid first band is not taken over either.
      EXPECT_EQ(a.config.eqLeft.bands.size(), 1u) << "the old bands stay: " << c.value;
      EXPECT_EQ(a.config.eqLeft.subsonicOn, false) << c.value;
    }
  }
  // Separators with nothing between them mean an empty list. This is how a form removes the bands
  // of a channel.
  EXPECT_TRUE(apply({{"eqBandsL", ";;"}}, Config{}).config.eqLeft.bands.empty());
  // The empty piece before the first ";" is skipped and not counted, so the band gets number 1.
  // "yes" is accepted but does not switch the filter on, while its frequency is stored all the
  // same, with 18.26 rounded to 18.3.
  const Applied one = apply({{"eqBandsL", ";peak,63,-5,4,1;"}, {"eqSubsonicL", "yes,18.26,24"}});
  ASSERT_EQ(one.config.eqLeft.bands.size(), 1u);
  EXPECT_EQ(one.config.eqLeft.bands.begin()->first, 1);
  EXPECT_FALSE(one.config.eqLeft.subsonicOn);
  EXPECT_DOUBLE_EQ(one.config.eqLeft.subsonicHz, 18.3);
  // Separate channels label the left fields "left".
  EXPECT_EQ(error_of(apply({{"eqChannels", "separate"}, {"eqBandsL", "peak,1,0,1,1"}}), "eqBands"),
            "left, band 1: frequency must be 20 to 20000 Hz");
}

TEST(EqFields, BandsAreRounded) {
  const Applied a = apply({{"eqBandsL", "highshelf,1000.04,2.06,0.70714,0"}});
  ASSERT_TRUE(a.errors.empty());
  const EqBand& b = a.config.eqLeft.bands.at(1);
  EXPECT_EQ(b.type, 2u);
  EXPECT_DOUBLE_EQ(b.freq, 1000.0);
  EXPECT_DOUBLE_EQ(b.gain, 2.1);
  EXPECT_DOUBLE_EQ(b.q, 0.707);
  EXPECT_FALSE(b.on);
}

TEST(EqFields, TheCurveLimitHoldsForChangedChannelsOnly) {
  // A single peak of +6 dB reaches the limit without exceeding it and is accepted.
  EXPECT_TRUE(apply({{"eqBandsL", "peak,1000,6,1,1"}}).errors.empty());
  // Each band is within its own range, but the three lie so close together that their gains add up
  // to more than +6 dB.
  const Applied three = apply({{"eqBandsL", "peak,900,6,1,1;peak,1000,6,1,1;peak,1100,6,1,1"}});
  const std::string message = error_of(three, "eqBands");
  // The height and frequency reached are left out of the comparison, so it does not depend on how
  // finely the curve is calculated.
  EXPECT_EQ(message.rfind("both channels: the bands together reach +", 0), 0u) << message;
  EXPECT_NE(message.find(" Hz; the most allowed is +6 dB - lower or narrow the bands"),
            std::string::npos)
      << message;
  // The same curve saved before is accepted again unchanged.
  Config saved;
  // Gives bands at 900, 1000 and 1100 Hz, the same as in the form. They must match exactly, or the
  // channel would count as changed and be tested again.
  for (int n = 1; n <= 3; ++n) saved.eqLeft.bands[n] = EqBand{0, 800.0 + 100 * n, 6.0, 1.0, true};
  EXPECT_TRUE(apply({{"eqBandsL", "peak,900,6,1,1;peak,1000,6,1,1;peak,1100,6,1,1"}}, saved)
                  .errors.empty());
  // Turning separate channels on tests the right channel even when it did not change.
  saved.eqRight = saved.eqLeft;
  // With the left channel empty, the error can only come from the right one.
  saved.eqLeft.bands.clear();
  const Applied split = apply({{"eqChannels", "separate"}}, saved);
  EXPECT_EQ(error_of(split, "eqBands").rfind("right: the bands together reach", 0), 0u);
}

// The comparison has no tolerance: even 1e-12 in q makes a channel count as changed, which decides
// whether the curve limit is tested.
TEST(EqFields, ChannelsCompareExactly) {
  EqChannel a;
  a.bands[1] = EqBand{};
  EqChannel b = a;
  EXPECT_TRUE(eq_channel_equal(a, b));
  b.bands[1].q += 1e-12;
  EXPECT_FALSE(eq_channel_equal(a, b));
  b = a;
  // Moves the same band from number 1 to number 2. The band's number is part of the comparison,
  // not just its values.
  b.bands[2] = b.bands[1];
  b.bands.erase(1);
  EXPECT_FALSE(eq_channel_equal(a, b));
  b = a;
  // The subsonic filter is off here, yet a different slope still makes the channels unequal.
  b.subsonicSlope = 12;
  EXPECT_FALSE(eq_channel_equal(a, b));
}

TEST(EqJson, MembersInOrderWithShortReals) {
  EqChannel left;
  left.bands[3] = EqBand{1, 1000.0, 0.0, 0.7071, true};
  // Type 9 is none of the known types and is written as "peak". The band numbers 3 and 7 set the
  // order but do not appear in the output.
  left.bands[7] = EqBand{9, 63.0, -5.5, 4.0, false};
  EqChannel right;
  right.subsonicOn = true;
  right.subsonicHz = 18.5;
  EXPECT_EQ(eq_json(true, false, left, right, -3.0),
            R"({"enabled":true,"separate":false,"preamp":-3,"L":{"bands":[)"
            R"({"type":"lowshelf","freq":1000,"gain":0,"q":0.7071,"on":true},)"
            R"({"type":"peak","freq":63,"gain":-5.5,"q":4,"on":false}],)"
            R"("subsonic":{"on":false,"hz":18,"slope":24}},"R":{"bands":[],)"
            R"("subsonic":{"on":true,"hz":18.5,"slope":24}}})");
}

TEST(SettingsForm, BufferBudgetAgainstTheFreeMemory) {
  // 16384 MB installed, 3000 MB free, no engine: usable is 3000 - 4146, so 0.
  const std::string meminfo = setuptest::temp_path("meminfo");
  ASSERT_TRUE(platform::write_file_replace(
      meminfo, "MemTotal: 16777216 kB\nMemAvailable: 3072000 kB\nInstalled: 16777216 kB\n",
      platform::ReplaceMode::kReplaceOnly));
  platform::set_meminfo_path_for_tests(meminfo);
  // Only the stream buffer is changed, but both fields get the message, as the two sizes share one
  // budget.
  const Applied tight = apply({{"streamBufMb", "64"}});
  EXPECT_EQ(tight.errors, (SetupErrors{{"outputBufMb", "up to 0 MB with the free RAM now"},
                                       {"streamBufMb", "up to 0 MB with the free RAM now"}}));
  // Unchanged sizes are not tested.
  EXPECT_TRUE(apply({{"streamBufMb", "512"}, {"outputBufMb", "1024"}}).errors.empty());
  // 8000 MB free: usable 3854; the output buffer may take 3854 - 2 x 512 = 2830, 2816 in
  // steps of 128, and an output buffer above the usable RAM leaves the stream buffer none.
  ASSERT_TRUE(platform::write_file_replace(
      meminfo, "MemTotal: 16777216 kB\nMemAvailable: 8192000 kB\nInstalled: 16777216 kB\n",
      platform::ReplaceMode::kReplaceOnly));
  // The stream buffer keeps its default of 512 MB in this form, which is the 512 in the sum above.
  // Its own limit is 0 because 3854 - 4000 is negative.
  const Applied big = apply({{"outputBufMb", "4000"}});
  EXPECT_EQ(big.errors, (SetupErrors{{"outputBufMb", "up to 2816 MB with the free RAM now"},
                                     {"streamBufMb", "up to 0 MB with the free RAM now"}}));
  // The other way round: the stream buffer counts twice, so it may take (3854 - 1024) / 2 = 1415,
  // brought down to 1408. For the output buffer, 3854 - 2 x 2000 is negative and gives 0.
  const Applied stream = apply({{"streamBufMb", "2000"}});
  EXPECT_EQ(stream.errors, (SetupErrors{{"outputBufMb", "up to 0 MB with the free RAM now"},
                                        {"streamBufMb", "up to 1408 MB with the free RAM now"}}));
  // The replaced memory figures apply to the whole process, so they are taken back before the file
  // behind them is deleted.
  platform::set_meminfo_path_for_tests("");
  platform::delete_file(meminfo);
}

}  // namespace
