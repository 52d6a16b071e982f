// Range headers from any bytes, parsed by the HTTP library as it parses a request's, against
// a body of a size taken from the input: the checks agree with the rewrite, a rewrite
// leaves only ranges inside the body that add up to its answer, and the multipart body
// adds up to its length.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/http_range.h"
#include "common/testing/fuzz_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // Sizes up to 2^40: a body the library can describe, and totals that cannot overflow.
  uint64_t body = 0;
  std::memcpy(&body, data, 5);
  const std::string header(reinterpret_cast<const char*>(data + 5), size - 5);
  httplib::Request request;
  if (!httplib::detail::parse_range_header(header, request.ranges)) return 0;
  const httplib::Ranges asked = request.ranges;
  bool whole_unknown = false;  // "-" alone: neither end
  for (const auto& r : asked) whole_unknown = whole_unknown || (r.first < 0 && r.second < 0);

  const bool within = httpserver::ranges_within(request, body);
  const int64_t total = httpserver::clamp_ranges(request, body);
  if (body == 0) {
    if (total != 0 || !request.ranges.empty()) __builtin_trap();
    return 0;
  }
  if (total < 0) {
    if (request.ranges != asked) __builtin_trap();       // a refusal changes nothing
    if (within && !whole_unknown) __builtin_trap();       // what the check admits is served
    return 0;
  }
  if (asked.empty() ? total != static_cast<int64_t>(body) : request.ranges.size() != asked.size())
    __builtin_trap();
  int64_t sum = asked.empty() ? total : 0;
  for (const auto& r : request.ranges) {
    if (r.first < 0 || r.first > r.second || static_cast<uint64_t>(r.second) >= body) __builtin_trap();
    sum += r.second - r.first + 1;
  }
  if (sum != total || !httpserver::ranges_within(request, body)) __builtin_trap();

  const httpserver::ByteRangesBody parts = httpserver::byte_ranges_body(request, body, "audio/flac", "B0UND");
  uint64_t length = parts.tail.size();
  for (const auto& p : parts.parts) {
    if (p.first + p.length > body) __builtin_trap();
    length += p.head.size() + p.length;
  }
  if (length != parts.length || !request.ranges.empty()) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string size_1000("\xE8\x03\x00\x00\x00", 5);
  fixtures::write_fuzz_seeds({size_1000 + "bytes=0-99", size_1000 + "bytes=-200", size_1000 + "bytes=900-",
                              size_1000 + "bytes=0-0,10-20,-5", size_1000 + "bytes=1000-1001",
                              std::string(5, '\0') + "bytes=0-1"});
  return 0;
}
