// Replies of local peers (GENA callbacks, the local-file lookup) from any bytes: a reply
// with a whole head splits into a status, headers and the rest as its body; no header
// name or value holds a line break, and "ok" is exactly a status above 0.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/http_client.h"
#include "common/testing/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  HttpReply reply;
  const bool whole = parse_http_reply(text, &reply);
  const size_t head_end = text.find("\r\n\r\n");
  if (whole != (head_end != std::string_view::npos)) __builtin_trap();
  if (!whole) {
    if (reply.status != 0 || !reply.headers.empty() || reply.ok) __builtin_trap();
    return 0;
  }
  if (reply.body != text.substr(head_end + 4) || reply.ok != (reply.status > 0)) __builtin_trap();
  for (const auto& [name, value] : reply.headers) {
    if (name.find('\n') != std::string::npos || value.find('\n') != std::string::npos) __builtin_trap();
    if (name.size() + value.size() > head_end) __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({"HTTP/1.1 200 OK\r\nSID: uuid:1\r\nTIMEOUT: Second-1800\r\n\r\n",
                              "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\nbody",
                              "HTTP/1.0 99999999999999999999 x\r\n:\r\nA:\r\n\r\n", "HTTP/1.1\r\n\r\n"});
  return 0;
}
