// One ranged HTTP(S) GET into a caller's buffer, standing in for WinHTTP's request cycle:
// fixed user agent, 5000 ms time-outs for resolve, connect, send and receive, 64 KiB
// pieces, no proxy. Backed by libcurl. Any thread; each call has its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

struct HttpRangeRequest {
  std::string url;
  uint64_t offset = 0;
  uint64_t length = 0;  // at least 1
  bool verify_tls = true;
  const char* user_agent = "";
  // Asked between pieces; false abandons the transfer.
  std::function<bool()> keep_going;
};

// Reads bytes offset .. offset + length - 1 into dst. True only when the server answered
// 206 and exactly length bytes arrived. *status is the answer's code (0 when none came).
bool http_get_range(const HttpRangeRequest& request, uint8_t* dst, int* status);

}  // namespace platform
