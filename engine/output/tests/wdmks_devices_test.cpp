// The pieces of kernel-streaming discovery that need no device: the raw-stream walk over a
// DAC's USB descriptor, the channel number of an interface path, and the DoP text.
#include "engine/output/wdmks_devices.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/testing/usb_descriptors.h"

namespace {

using fixtures::UsbSetting;

TEST(WdmksDevices, RawStreamNeedsTheRawBitAndAnIsochronousOutEndpointInOneSetting) {
  const UsbSetting zero_bandwidth{.general = false, .endpoint = false};
  const UsbSetting pcm{};
  const UsbSetting raw{.raw_data = true};
  const UsbSetting raw_in{.raw_data = true, .endpoint_address = 0x81};
  const UsbSetting raw_bulk{.raw_data = true, .endpoint_attributes = 0x02};
  const UsbSetting raw_uac1{.protocol = 0x00, .raw_data = true};
  struct Case {
    const char* name;
    std::vector<UsbSetting> settings;
    int want;
  };
  const Case cases[] = {
      {"raw setting", {zero_bandwidth, pcm, raw}, 1},
      {"raw first, then pcm", {zero_bandwidth, raw, pcm}, 1},
      {"pcm only", {zero_bandwidth, pcm}, 0},
      {"raw with an IN endpoint", {zero_bandwidth, raw_in}, 0},
      {"raw on a bulk endpoint", {raw_bulk}, 0},
      {"raw bit on USB Audio Class 1", {raw_uac1}, 0},
      {"no settings", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> d = fixtures::usb_config_descriptor(c.settings);
    EXPECT_EQ(usb_descriptor_raw_stream(d.data(), d.size()), c.want);
  }
}

TEST(WdmksDevices, BytesThatAreNotAWholeConfigurationDescriptorCannotTell) {
  std::vector<uint8_t> d = fixtures::usb_config_descriptor({UsbSetting{.raw_data = true}});
  EXPECT_EQ(usb_descriptor_raw_stream(d.data(), d.size() - 1), -1);  // shorter than its total length
  EXPECT_EQ(usb_descriptor_raw_stream(d.data(), 8), -1);
  EXPECT_EQ(usb_descriptor_raw_stream(nullptr, 0), -1);
  std::vector<uint8_t> device = d;
  device[1] = 1;  // a device descriptor
  EXPECT_EQ(usb_descriptor_raw_stream(device.data(), device.size()), -1);
  std::vector<uint8_t> small = d;
  small[2] = 8;
  small[3] = 0;  // a total length below the header's own
  EXPECT_EQ(usb_descriptor_raw_stream(small.data(), small.size()), -1);
  // a descriptor running past the total length ends the walk: the setting is incomplete
  std::vector<uint8_t> cut = d;
  cut[cut.size() - 7] = 40;
  EXPECT_EQ(usb_descriptor_raw_stream(cut.data(), cut.size()), 0);
}

TEST(WdmksDevices, ChannelNumberAndDopText) {
  EXPECT_EQ(path_channel("\\\\?\\usb#vid_1&pid_2#1#{x}\\wave_c_03"), 3);
  EXPECT_EQ(path_channel("a_c_x_c_12b"), 12);
  EXPECT_EQ(path_channel("wave_c_1"), -1);
  EXPECT_EQ(path_channel("wave"), -1);
  const KsFormatPair up_to_352[] = {{176400, 16}, {176400, 24}, {352800, 32}, {705600, 16}};
  EXPECT_EQ(dop_rates_text(up_to_352, 4), "64,128");
  const KsFormatPair only16[] = {{176400, 16}, {352800, 16}};
  EXPECT_EQ(dop_rates_text(only16, 2), "");
}

}  // namespace
