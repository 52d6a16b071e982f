// USB configuration descriptors of audio devices, built for tests: a configuration
// header followed by alternate settings, each an interface descriptor with an optional
// USB Audio Class 2 general descriptor and endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

struct UsbSetting {
  uint8_t klass = 1, subclass = 2, protocol = 0x20;  // audio streaming, UAC2
  bool general = true;                               // a class-specific AS general descriptor
  bool raw_data = false;                             // its format bitmap's raw-data bit (31)
  bool endpoint = true;
  uint8_t endpoint_address = 0x01;                   // bit 7 set: IN
  uint8_t endpoint_attributes = 0x05;                // isochronous, asynchronous
};

inline std::vector<uint8_t> usb_config_descriptor(const std::vector<UsbSetting>& settings) {
  std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  uint8_t alt = 0;
  for (const UsbSetting& s : settings) {
    d.insert(d.end(), {9, 4, 1, alt++, uint8_t(s.endpoint ? 1 : 0), s.klass, s.subclass, s.protocol, 0});
    if (s.general)
      d.insert(d.end(), {16, 0x24, 1, 1, 0, 1, 1, 0, 0, uint8_t(s.raw_data ? 0x80 : 0), 2, 3, 0, 0, 0, 0});
    if (s.endpoint) d.insert(d.end(), {7, 5, s.endpoint_address, s.endpoint_attributes, 0x00, 0x02, 1});
  }
  d[2] = uint8_t(d.size() & 0xFF);
  d[3] = uint8_t(d.size() >> 8);
  return d;
}

inline std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace fixtures
