// Host header values from any bytes: an accepted one has a non-empty name of the allowed
// bytes (lower case), a port of 0..65535 or none, and reads the same when written back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/host_guard.h"
#include "common/testing/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  httpserver::HostHeader h;
  if (httpserver::parse_host_header(value, &h)) {
    if (h.name.empty() || h.port < -1 || h.port > 65535) __builtin_trap();
    for (const char c : h.name) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                           c == '_' || (h.ipv6 && c == ':');
      if (!allowed) __builtin_trap();
    }
    std::string again = h.ipv6 ? "[" + h.name + "]" : h.name;
    if (h.port >= 0) again += ":" + std::to_string(h.port);
    httpserver::HostHeader back;
    if (!httpserver::parse_host_header(again, &back) || back.name != h.name || back.port != h.port ||
        back.ipv6 != h.ipv6) {
      __builtin_trap();
    }
  }
  (void)httpserver::is_own_host(value);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({"localhost:8300", "[::1]:9400", "10.77.0.2.evil.example", "[::ffff:127.0.0.1]",
                              "Host.Local.", "h:"});
  return 0;
}
