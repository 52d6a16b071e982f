// Splitting "http://" addresses from any bytes: an accepted one has a host, a port in
// 1..65535 and a path that begins with "/".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/net.h"
#include "common/text.h"
#include "common/testing/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string host, path;
  int port = -1;
  if (parse_http_url(url, host, port, path)) {
    if (host.empty() || port < 1 || port > 65535) __builtin_trap();
    if (path.empty() || path[0] != '/') __builtin_trap();
  }
  (void)leading_decimal(url);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({"http://192.168.1.20:49152/event", "http://nas/media/a.flac?x=1", "http://h:65535"});
  return 0;
}
