// DAC keys, the copy between the saved entries and the active members, and renamed devices.
#include "common/config/dac_settings.h"

#include <gtest/gtest.h>

namespace {

// A saved entry that differs from the defaults in every audio member.
DacSettings tuned_dac(bool wdmks_first) {
  DacSettings d;
  d.wdmksFirst = wdmks_first;
  d.latencyMs = 20;
  d.maxBitDepth = 24;
  d.bitDepthMode = false;
  d.maxSampleRate = 192000;
  d.autoDownsample = true;
  d.dsdAsDoP = true;
  d.eqGiven = true;
  d.eqEnabled = true;
  d.eqSeparate = true;
  d.eqLeft.bands[2] = EqBand{.type = 1, .freq = 80, .gain = 3, .q = 0.7, .on = true};
  d.eqRight.subsonicOn = true;
  d.eqPreamp = -6;
  return d;
}

// Saved entries go in under the key exactly as given, without dac_key. The active members stay at
// their defaults until a test calls something that copies an entry into them.
Config config_with(const std::string& device, std::initializer_list<std::string> saved) {
  Config c;
  c.outputDevice = device;
  for (const std::string& key : saved) c.dacs[key] = tuned_dac(false);
  return c;
}

}  // namespace

// The name is trimmed, one lower-case "wdmks:" is removed, the rest is trimmed again, and an empty
// result becomes "default". " wdmks:  USB DAC " thus gives "USB DAC", while "wdmks:wdmks:X" loses
// only the first prefix and an upper-case prefix stays part of the name.
TEST(DacKey, TrimAndPrefix) {
  struct Case {
    const char* device;
    const char* key;
  } cases[] = {
      {"", "default"},
      {"wdmks:", "default"},
      {"   ", "default"},
      {" wdmks:  USB DAC ", "USB DAC"},
      {"WDMKS:USB DAC", "WDMKS:USB DAC"},
      {"wdmks:wdmks:X", "wdmks:X"},
      {"default", "default"},
      {"3", "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(dac_key(c.device), c.key) << '"' << c.device << '"';
}

TEST(ApplyDacSettings, CopiesTheEntryAndFollowsItsBackEnd) {
  Config c = config_with("wdmks:Foo", {});
  c.dacs["Foo"] = tuned_dac(false);
  EXPECT_TRUE(apply_dac_settings(c, "Foo"));
  EXPECT_EQ(c.outputDevice, "Foo");  // the saved back end wins over the prefix
  EXPECT_EQ(c.latencyMs, 20);
  EXPECT_EQ(c.maxBitDepth, 24);
  EXPECT_FALSE(c.bitDepthMode);
  EXPECT_EQ(c.maxSampleRate, 192000);
  EXPECT_TRUE(c.autoDownsample);
  EXPECT_TRUE(c.dsdAsDoP);
  EXPECT_TRUE(c.eqEnabled);
  EXPECT_TRUE(c.eqSeparate);
  EXPECT_EQ(c.eqLeft.bands.at(2).freq, 80);
  EXPECT_TRUE(c.eqRight.subsonicOn);
  EXPECT_EQ(c.eqPreamp, -6);

  // With the flag turned round, the same call puts the prefix back on the bare name the first call
  // left.
  c.dacs["Foo"].wdmksFirst = true;
  apply_dac_settings(c, "Foo");
  EXPECT_EQ(c.outputDevice, "wdmks:Foo");
}

// With no entry the function returns false but still resets the active DAC values, so the latency
// and EQ of the previous DAC don't leak into the new one. autoDownsample ends up false, the
// DacSettings default, although the record started with true.
TEST(ApplyDacSettings, MissingEntryGivesDefaultsAndKeepsDevice) {
  Config c = config_with("wdmks:Bar", {"Foo"});
  c.latencyMs = 5;
  c.eqLeft.bands[1] = EqBand();
  EXPECT_FALSE(apply_dac_settings(c, "Bar"));
  EXPECT_EQ(c.outputDevice, "wdmks:Bar");
  EXPECT_EQ(c.latencyMs, 80);
  EXPECT_FALSE(c.autoDownsample);
  EXPECT_TRUE(c.eqLeft.bands.empty());
  EXPECT_EQ(c.eqPreamp, -3.0);
}

// The entry has wdmksFirst set, yet the device must not become "wdmks:default": the back end
// prefix is only put on a named device.
TEST(ApplyDacSettings, DefaultEntryLeavesDeviceAlone) {
  Config c = config_with("default", {});
  c.dacs["default"] = tuned_dac(true);
  EXPECT_TRUE(apply_dac_settings(c, "default"));
  EXPECT_EQ(c.outputDevice, "default");
  EXPECT_EQ(c.latencyMs, 20);
}

// The key comes from the trimmed name, but the back end is read from the stored text as it stands.
// With a leading blank, " wdmks:USB DAC" is still saved under "USB DAC", but with wdmksFirst
// false.
TEST(SaveActiveDac, BackEndFromTheStoredText) {
  struct Case {
    const char* device;
    const char* key;
    bool wdmks_first;
  } cases[] = {
      {"wdmks:USB DAC", "USB DAC", true},
      {" wdmks:USB DAC", "USB DAC", false},
      {"USB DAC", "USB DAC", false},
      {"", "default", false},
  };
  for (const Case& c : cases) {
    Config config = config_with(c.device, {});
    config.latencyMs = 33;
    config.eqLeft.bands[4] = EqBand();
    save_active_dac(config);
    ASSERT_EQ(config.dacs.size(), 1u) << c.device;
    const DacSettings& saved = config.dacs.at(c.key);
    EXPECT_EQ(saved.wdmksFirst, c.wdmks_first) << c.device;
    // Saving marks the entry as having its own EQ, so a later read of the file does not fill it
    // from EQ keys in the general part.
    EXPECT_TRUE(saved.eqGiven);
    EXPECT_EQ(saved.latencyMs, 33);
    EXPECT_TRUE(saved.eqLeft.bands.contains(4));
  }
}

// The prefix survives in the entry as wdmksFirst, so choosing the DAC later by its bare name
// brings the back end back.
TEST(SaveActiveDac, RoundTripRestoresThePrefix) {
  Config c = config_with("wdmks:USB DAC", {});
  save_active_dac(c);
  c.outputDevice = "USB DAC";
  apply_dac_settings(c, "USB DAC");
  EXPECT_EQ(c.outputDevice, "wdmks:USB DAC");
}

// The counter is removed only when digits, a dash and a blank directly follow an opening bracket,
// and only the first such counter goes. "(2-USB DAC)" has no blank and stays. The names that stop
// at "(22" or "(2-" check that the scan ends with the string.
TEST(NormalizeDeviceName, RemovesTheWindowsCounter) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"Speakers (2- USB DAC)", "Speakers (USB DAC)"},
      {"Speakers (12- USB DAC)", "Speakers (USB DAC)"},
      {"Speakers (2-USB DAC)", "Speakers (2-USB DAC)"},
      {"Speakers (USB DAC 2- x)", "Speakers (USB DAC 2- x)"},
      {"Speakers (22", "Speakers (22"},
      {"Speakers (2-", "Speakers (2-"},
      {"Speakers", "Speakers"},
      {"(3- A) (4- B)", "(A) (4- B)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_device_name(c.name), c.expected) << c.name;
}

// An exact key wins even when a name without counter is saved too. Otherwise both sides are
// compared without their counters, so a saved "(2- USB DAC)" is found for a device now called "(3-
// USB DAC)". The result is the saved key, or empty when nothing matches.
TEST(FindSavedDac, ExactThenWithoutCounter) {
  struct Case {
    std::initializer_list<std::string> saved;
    const char* device;
    const char* found;
  } cases[] = {
      {{"Speakers (USB DAC)"}, "Speakers (3- USB DAC)", "Speakers (USB DAC)"},
      {{"Speakers (2- USB DAC)"}, "Speakers (3- USB DAC)", "Speakers (2- USB DAC)"},
      {{"Speakers (3- USB DAC)", "Speakers (USB DAC)"}, "wdmks:Speakers (3- USB DAC)",
       "Speakers (3- USB DAC)"},
      {{"Speakers (USB DAC)"}, "Headphones (USB DAC)", ""},
      {{}, "anything", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_saved_dac(config_with("default", c.saved), c.device), c.found) << c.device;
  }
}

// The entry changes its key instead of being copied, so the old name is gone and the map still
// holds one entry. It is then applied, which brings in the latency of 20 and the prefix from
// wdmksFirst.
TEST(AdoptSavedDac, MovesTheEntryAndMakesItCurrent) {
  Config c = config_with("default", {"Speakers (USB DAC)"});
  c.dacs["Speakers (USB DAC)"].wdmksFirst = true;
  adopt_saved_dac(c, "Speakers (USB DAC)", "Speakers (2- USB DAC)");
  ASSERT_EQ(c.dacs.size(), 1u);
  ASSERT_TRUE(c.dacs.contains("Speakers (2- USB DAC)"));
  EXPECT_TRUE(c.dacs.at("Speakers (2- USB DAC)").eqGiven);
  EXPECT_EQ(c.outputDevice, "wdmks:Speakers (2- USB DAC)");
  EXPECT_EQ(c.latencyMs, 20);

  // Same key: nothing moves, the entry becomes current.
  adopt_saved_dac(c, "Speakers (2- USB DAC)", " Speakers (2- USB DAC) ");
  // The blanks around the new name are trimmed, so both names give one key. A move that inserted
  // the entry and then erased the old key would lose it here.
  EXPECT_EQ(c.dacs.size(), 1u);
  EXPECT_EQ(c.outputDevice, "wdmks:Speakers (2- USB DAC)");
}

// Whether the result has a prefix depends on the old stored text alone: "wdmks: New " over "Old"
// gives plain "New". An old text with a leading blank does not count as prefixed, and an empty new
// name becomes "default".
TEST(RetargetOutputDevice, KeepsThePrefixOnly) {
  struct Case {
    const char* before;
    const char* device;
    const char* after;
  } cases[] = {
      {"wdmks:Old", "New", "wdmks:New"},
      {"Old", "wdmks: New ", "New"},
      {" wdmks:Old", "New", "New"},
      {"default", "", "default"},
  };
  for (const Case& c : cases) {
    Config config = config_with(c.before, {});
    // A latency unlike the default shows whether the call reloads DAC values. It must change the
    // device text only, leaving the active values and the saved entries as they were.
    config.latencyMs = 7;
    retarget_output_device(config, c.device);
    EXPECT_EQ(config.outputDevice, c.after) << c.before;
    EXPECT_EQ(config.latencyMs, 7);
    EXPECT_TRUE(config.dacs.empty());
  }
}
