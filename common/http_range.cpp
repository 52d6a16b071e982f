// Range checks for bodies served with cpp-httplib (see http_range.h).
#include "common/http_range.h"

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace httpserver {

bool ranges_within(const httplib::Request& request, size_t size) {
  const auto len = static_cast<long long>(size);
  for (const auto& r : request.ranges) {
    long long first = r.first;
    long long last = r.second;
    // Both ends absent asks for nothing in particular and passes here, whereas clamp_ranges
    // refuses it.
    if (first == -1 && last == -1) continue;
    // Resolved as the library resolves them before asking the provider.
    if (first == -1) {
      // For a suffix, last holds a byte count: 200 of a 1000-byte body becomes 800-999, and 5000
      // becomes 0-999. A count of 0 gives 1000-999, which the check below refuses.
      first = std::max(0LL, len - last);
      last = len - 1;
    }
    if (last == -1) last = len - 1;
    // An explicit end past the body is refused, not shortened: 0-1000 fails for 1000 bytes.
    if (first < 0 || first > last || last >= len) return false;
  }
  return true;
}

void serve_whole(const httplib::Request& request) {
  const_cast<httplib::Ranges&>(request.ranges).clear();
}

void refuse_range(httplib::Response& response, size_t size) {
  response.status = 416;
  response.body.clear();
  response.set_header("Content-Range", "bytes */" + std::to_string(size));
}

int64_t clamp_ranges(const httplib::Request& request, uint64_t size) {
  auto& ranges = const_cast<httplib::Ranges&>(request.ranges);
  if (size == 0) {
    ranges.clear();
    return 0;
  }
  if (ranges.empty()) return static_cast<int64_t>(size);
  // Bodies larger than the library's signed offsets cannot be described by it at all.
  if (size > static_cast<uint64_t>(INT64_MAX)) return -1;
  const auto len = static_cast<int64_t>(size);
  // Built aside and moved in only after the loop, so returning -1 midway leaves the request's
  // ranges unchanged.
  httplib::Ranges clamped;
  clamped.reserve(ranges.size());
  int64_t total = 0;
  for (const auto& r : ranges) {
    int64_t first = r.first;
    int64_t last = r.second;
    if (first < 0 && last < 0) return -1;
    if (first < 0) {  // suffix: the last `last` bytes
      if (last == 0) return -1;
      // min keeps the start from going below 0 when the suffix is longer than the body.
      first = len - std::min(last, len);
      last = len - 1;
    } else {
      if (first >= len) return -1;
      if (last < 0 || last >= len) last = len - 1;
      // Since first is below len, a shortened end cannot trigger this; only an explicit reversed
      // range such as 500-400 does.
      if (last < first) return -1;
    }
    clamped.emplace_back(first, last);
    const int64_t bytes = last - first + 1;
    // Compared by subtraction because total + bytes could itself overflow. Overlapping ranges
    // count each time, so the total may exceed the body's size.
    if (bytes > INT64_MAX - total) return -1;
    total += bytes;
  }
  ranges = std::move(clamped);
  return total;
}

ByteRangesBody byte_ranges_body(const httplib::Request& request, uint64_t size, const std::string& content_type,
                                const std::string& boundary) {
  ByteRangesBody body;
  body.content_type = "multipart/byteranges; boundary=" + boundary;
  for (size_t i = 0; i < request.ranges.size(); ++i) {
    const auto& r = request.ranges[i];
    ByteRangePart part;
    part.first = static_cast<uint64_t>(r.first);
    // Both ends are inclusive, so 0-99 is 100 bytes. An absent end (-1) would give a wrong length,
    // hence clamp_ranges must have run before.
    part.length = static_cast<uint64_t>(r.second - r.first + 1);
    // The line break before each later boundary ends the previous part's data. Being part of head,
    // it is counted in the length below.
    part.head = std::string(i == 0 ? "" : "\r\n") + "--" + boundary + "\r\nContent-Type: " + content_type +
                "\r\nContent-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.second) + "/" +
                std::to_string(size) + "\r\n\r\n";
    body.length += part.head.size() + part.length;
    body.parts.push_back(std::move(part));
  }
  body.tail = "\r\n--" + boundary + "--\r\n";
  // The length is now the sum of all heads, part bytes and the tail; a caller must write exactly
  // these, in order, for it to hold.
  body.length += body.tail.size();
  // Comes last because the loop above still reads the ranges.
  const_cast<httplib::Ranges&>(request.ranges).clear();
  return body;
}

}  // namespace httpserver
