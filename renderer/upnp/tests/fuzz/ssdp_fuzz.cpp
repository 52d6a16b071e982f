// An SSDP datagram from any bytes read as the search handler reads it: whether its sender
// is answered, the headers it looks at, the targets it would answer and the answers' texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "renderer/upnp/ssdp.h"
#include "common/testing/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SsdpDevice device{
      .udn = "uuid:5a1c7a2e-0000-4000-8000-00000000f00d",
      .device_type = "urn:schemas-upnp-org:device:MediaRenderer:1",
      .description_path = "/renderer/description.xml",
      .service_types = {"urn:schemas-upnp-org:service:AVTransport:1",
                        "urn:av-openhome-org:service:Product:1"}};
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"HOST", "MAN", "MX", "USER-AGENT"}) {
    if (ssdp_header_value(datagram, name).size() > size) __builtin_trap();
  }
  // The first four bytes as the sender: loopback is always answered, nothing else without
  // an adapter.
  if (size >= 4) {
    const uint32_t sender = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
    platform::Adapter lan;
    lan.up = true;
    lan.ipv4.push_back({0xC0A80114u, data[4 % size] % 40, true});  // 192.168.1.20, any prefix
    if (ssdp_sender_on_local_network(sender, {}) != (data[0] == 127)) __builtin_trap();
    if (data[0] == 127 && !ssdp_sender_on_local_network(sender, {lan})) __builtin_trap();
  }
  const std::string st = ssdp_header_value(datagram, "ST");
  for (const std::string& target : ssdp_match_search(st, device)) {
    if (target != st && st != "ssdp:all") __builtin_trap();
    (void)ssdp_search_reply_text(target, "127.0.0.1", 8300, device);
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
      "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n",
      "M-SEARCH * HTTP/1.1\r\nST:ssdp:all\r\nMX:1\r\nMAN:\"ssdp:discover\"\r\n\r\n",
  });
  return 0;
}
