// A control point's UDP socket inside the test LAN (10.77.0.2 on lan0): searches sent to
// the SSDP group, answers and announcements received. For SSDP tests of both programs.
#pragma once

#include <cstdint>
#include <string>

#include "common/ssdp.h"
#include "platform/net.h"

namespace ssdptest {

inline constexpr const char* kLan = "10.77.0.2";

inline uint32_t ip(const char* text) {
  uint32_t a = 0;
  platform::parse_ipv4(text, &a);
  return a;
}

// A UDP socket of the test playing a control point.
struct TestSocket {
  explicit TestSocket(uint16_t port, bool join) {
    s = platform::udp_socket();
    platform::socket_set_reuse_address(s, true);
    platform::socket_bind(s, {platform::kIpv4Any, port});
    if (join) platform::socket_join_group(s, kSsdpGroup, ip(kLan));
    platform::socket_set_multicast_interface(s, ip(kLan));
  }
  ~TestSocket() { platform::socket_close(s); }
  void search(const std::string& st_line) {
    const std::string text = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                             "MAN: \"ssdp:discover\"\r\nMX: 1\r\n" + st_line + "\r\n";
    platform::socket_send_to(s, text.data(), text.size(), {kSsdpGroup, kSsdpPort});
  }
  // The next datagram, or empty after timeout_ms.
  std::string receive(int timeout_ms = 5000) {
    platform::socket_set_recv_timeout(s, timeout_ms);
    char buf[4096];
    const long n = platform::socket_recv_from(s, buf, sizeof buf, nullptr);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // The next datagram that is not an M-SEARCH (the listener hears the searches too).
  std::string receive_notify(int timeout_ms = 5000) {
    for (;;) {
      const std::string d = receive(timeout_ms);
      if (d.empty() || d.rfind("NOTIFY", 0) == 0) return d;
    }
  }
  platform::Socket s;
};

}  // namespace ssdptest
