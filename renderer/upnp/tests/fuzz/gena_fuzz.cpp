// A request head from any bytes on the event port: split into method, path and headers,
// routed as SUBSCRIBE / UNSUBSCRIBE, its callback read and refused (the subscriber's
// address is one no callback can name, so nothing is subscribed and nothing is sent).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/config/config.h"
#include "renderer/upnp/gena.h"
#include "common/testing/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Config config;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const GenaRequest request = parse_gena_request(head);
  const std::string service = gena_service_of_path(request.path);
  for (const auto& [name, value] : request.headers) {
    for (const char c : name) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();  // names are lower-cased
    }
  }
  const auto agent = request.headers.find("user-agent");
  const auto callback = request.headers.find("callback");
  if (agent != request.headers.end() && callback != request.headers.end()) {
    (void)wants_standard_eventing(agent->second, callback->second);
  }
  const GenaResponse response = route_gena_request(config, request.method, service, request.headers, "");
  if (response.status == 200 && request.method == "SUBSCRIBE") __builtin_trap();
  (void)gena_response_text(response);
  std::lock_guard<std::mutex> lock(subscription_mutex());
  if (!subscription_table().empty()) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "SUBSCRIBE /renderer/AVTransport/event HTTP/1.1\r\nHOST: 10.0.0.5:8301\r\n"
      "CALLBACK: <http://10.0.0.9:49152/event>\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n"
      "USER-AGENT: Linux UPnP/1.0 Control/1.0\r\n\r\n",
      "SUBSCRIBE /renderer/Product/event HTTP/1.1\r\nSID: uuid:0123\r\nTIMEOUT: Second-300\r\n\r\n",
      "UNSUBSCRIBE /renderer/RenderingControl/event HTTP/1.1\nSID: uuid:0123\n\n",
  });
  return 0;
}
