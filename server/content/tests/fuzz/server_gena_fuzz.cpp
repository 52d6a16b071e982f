// A request head from any bytes on the media server's event port, as its connection
// thread reads and answers it: every answer is 200, 405, 412, 500 or 503, a 200 names a SID and
// "Second-1800", and only a 200 to a new SUBSCRIBE has an initial event to send (never
// run here, so nothing goes out).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/gena.h"
#include "common/log.h"
#include "common/testing/fuzz_seeds.h"
#include "server/content/server_gena.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_logging(false);
  fixtures::write_fuzz_seeds(
      {"SUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nCALLBACK: <http://127.0.0.1:9/e>\r\n"
       "NT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n",
       "SUBSCRIBE /event/ConnectionManager HTTP/1.1\r\nSID: uuid:x\r\n\r\n",
       "UNSUBSCRIBE /event/ContentDirectory HTTP/1.1\r\nsid:\tuuid:x\r\n\r\n",
       "GET /event/ContentDirectory?x HTTP/1.1\n\n"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const GenaRequest request = parse_gena_request(head);
  const GenaResponse reply =
      dispatch_gena_request(request.method, server_event_service(request.path),
                            request.headers, "127.0.0.1");
  const int32_t s = reply.status;
  if (s != 200 && s != 405 && s != 412 && s != 500 && s != 503) __builtin_trap();
  if (s == 200 && request.method == "SUBSCRIBE" &&
      (reply.headers.count("SID") != 1 || reply.headers.at("TIMEOUT") != "Second-1800")) {
    __builtin_trap();
  }
  if (reply.after && !(s == 200 && request.method == "SUBSCRIBE")) __builtin_trap();
  (void)gena_response_text(reply, "Linux/1 UPnP/1.0 Biblorn/0.4.4");
  if (subscriber_count() > 64) clear_server_subscriptions();
  return 0;
}
