// The device listing text.
#include "engine/output/listing.h"

#include <gtest/gtest.h>

// GCC 12 warns falsely inside <regex> when built with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every capability is filled in, so that a field printed empty was left out by the formatter and
// not by the test data.
ListedDevice device(const std::string& name) {
  ListedDevice d;
  d.name = name;
  d.bits = "16,24,32";
  d.rates = "44100,48000";
  d.dop = "64";
  return d;
}

// A final newline adds no element here, so an empty last string in an expectation stands for a
// real blank line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Entry numbers run on from the WASAPI list into the WDM-KS list, which makes the only WDM-KS
// device number 3.
DeviceListing two_wasapi_one_wdmks() {
  DeviceListing l;
  l.wasapi = {device("Speakers (USB DAC)"), device("SPDIF Out")};
  ListedDevice k = device("USB DAC");
  k.backend = "waveRT";
  k.dop = "";
  k.dsd = '1';
  l.wdmks = {k};
  return l;
}

TEST(ListingTest, PlainListing) {
  // The plain form blanks the WASAPI bits and rates although they are set, yet prints them for
  // WDM-KS. The dsd field is left out altogether.
  const std::vector<std::string> want = {
      "Output devices:",
      "  1 - Speakers (USB DAC) [WASAPI] {bits:}{rates:}",
      "  2 - SPDIF Out [WASAPI] {bits:}{rates:}",
      "",
      "WDM-KS output devices:",
      "  3 - USB DAC [WDM-KS] {bits:16,24,32}{rates:44100,48000}{backend:waveRT}{dop:}",
      "",
  };
  EXPECT_EQ(lines_of(format_device_listing(two_wasapi_one_wdmks(), false)), want);
}

TEST(ListingTest, FullListingProbesEveryField) {
  DeviceListing l = two_wasapi_one_wdmks();
  l.wasapi[0].details = {"        44100 Hz: 16, 24 bit"};
  const std::vector<std::string> lines = lines_of(format_device_listing(l, true));
  // The seven lines of the plain listing plus one detail line, which comes directly under its
  // device and moves the WDM-KS entry to index 6.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "  1 - Speakers (USB DAC) [WASAPI] {bits:16,24,32}{rates:44100,48000}{dop:64}");
  EXPECT_EQ(lines[2], "        44100 Hz: 16, 24 bit");
  EXPECT_EQ(lines[6],
            "  3 - USB DAC [WDM-KS] {bits:16,24,32}{rates:44100,48000}{backend:waveRT}{dop:}{dsd:1}");
}

// The first member tells whether the endpoints could be enumerated. When it is false, one message
// replaces the header, the entries and the blank line, and the WDM-KS numbering starts at 1.
TEST(ListingTest, EmptyAndFailedEnumerations) {
  const struct {
    const char* name;
    DeviceListing listing;
    std::vector<std::string> want;
  } cases[] = {
      {"no devices", {}, {"Output devices:", "  no output device found", "", "WDM-KS output devices:", ""}},
      {"endpoints not enumerable",
       {false, {}, {device("K")}},
       {"unable to enumerate audio endpoints", "WDM-KS output devices:",
        "  1 - K [WDM-KS] {bits:16,24,32}{rates:44100,48000}{backend:}{dop:64}", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(format_device_listing(c.listing, false)), c.want) << c.name;
}

TEST(ListingTest, LinesMatchTheReadersPattern) {
  // What the setup page's reader takes; a field text must never end a field early.
  const std::regex pattern(
      R"(^\s*(\d+) - (.+) \[(WASAPI|WDM-KS)\] \{bits:([^}]*)\}\{rates:([^}]*)\}(?:\{backend:([^}]*)\})?(?:\{dop:([^}]*)\})?(?:\{dsd:([^}]*)\})?)");
  ListedDevice hostile = device("Evil}\nName");
  hostile.bits = "16}24";
  hostile.backend = "wave}RT";
  const std::string line = format_device_line(4, hostile, true, true);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, pattern)) << line;
  EXPECT_EQ(m[4].str(), "1624");
  EXPECT_EQ(m[6].str(), "waveRT");
  // The dsd member was never set on this device, and that is printed as a question mark.
  EXPECT_EQ(m[8].str(), "?");
}

}  // namespace
