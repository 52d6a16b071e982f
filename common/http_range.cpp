// Range checks for bodies served with cpp-httplib (see http_range.h).
#include "common/http_range.h"

#include <httplib.h>

#include <algorithm>
#include <string>

namespace httpserver {

bool ranges_within(const httplib::Request& request, size_t size) {
  const auto len = static_cast<long long>(size);
  for (const auto& r : request.ranges) {
    long long first = r.first;
    long long last = r.second;
    if (first == -1 && last == -1) continue;
    // Resolved as the library resolves them before asking the provider.
    if (first == -1) {
      first = std::max(0LL, len - last);
      last = len - 1;
    }
    if (last == -1) last = len - 1;
    if (first < 0 || first > last || last >= len) return false;
  }
  return true;
}

void refuse_range(httplib::Response& response, size_t size) {
  response.status = 416;
  response.body.clear();
  response.set_header("Content-Range", "bytes */" + std::to_string(size));
}

}  // namespace httpserver
