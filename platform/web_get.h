// Outgoing HTTP and HTTPS GET for the media server's web clients, standing in for
// WinHTTP: one request per call, no redirect followed (the caller sees the Location and
// decides), no proxy from the environment, certificates verified like the update client's,
// an answer cap, a time-out for each step and a deadline for the whole request. The host
// can be pinned to addresses the caller has checked: the connection then goes only to
// those, whatever a second name resolution would say. Backed by libcurl and getaddrinfo.
// Any thread; each call has its own connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// An IPv4 (4 bytes used) or IPv6 address.
struct IpAddress {
  int family = 0;  // 4 or 6
  std::array<uint8_t, 16> bytes{};

  bool operator==(const IpAddress& o) const { return family == o.family && bytes == o.bytes; }
};

// "192.0.2.1", "2001:db8::1" (no brackets).
std::string format_ip_address(const IpAddress& address);
// A strict dotted IPv4 literal (inet_pton's rules: four decimal parts).
bool parse_ipv4_literal(const std::string& text, IpAddress* out);
// An IPv4 or IPv6 literal (IPv6 without brackets).
bool parse_ip_literal(const std::string& text, IpAddress* out);

// Every address of the host for stream sockets, IPv4 and IPv6, in the resolver's order
// (duplicates dropped). A resolution that takes longer than timeout_ms is given up (it
// finishes on a thread of its own, and its answer is dropped).
enum class ResolveResult { kOk, kNotFound, kTimedOut };
ResolveResult resolve_host_addresses(const std::string& host, int timeout_ms, std::vector<IpAddress>* out);

// The parts of an http or https address as the request uses them.
struct WebUrl {
  bool https = false;
  std::string host;  // lower-cased; an IPv6 literal without brackets
  int port = 0;      // the scheme's default when none is written
  std::string path;  // path and query, "/" at least
};
// False for anything but an http or https address with a host, or a host over 255
// bytes, a path or a query over 4095 bytes.
bool parse_web_url(const std::string& url, WebUrl* out);

struct WebGetRequest {
  std::string url;
  int timeout_ms = 20000;  // name resolution, connecting, sending, and the longest silence
  int deadline_ms = 0;     // the whole request at most; 0: the time-out
  size_t cap = 0;          // body bytes at most; 0: no cap
  std::vector<std::string> headers;  // extra lines "Name: value"
  std::string user_agent;
  // When not empty: the host is reached only at these addresses, and every connection the
  // request opens is checked against them.
  std::vector<IpAddress> pinned;
};

struct WebGetResult {
  int status = 0;  // 0 when no usable answer came; error then says why
  std::string body;
  std::string content_type;  // empty when absent or longer than 255
  std::string location;      // the Location of a 3xx answer as sent; empty when absent or over 4095
  std::string error;
};

// One GET. Failure texts: "bad URL", "could not connect to <host> (<code>)", "timed out",
// "no internet (name not found)", "request failed (<code>)", "answer too large" (the
// body would pass the cap; nothing past it is read), "read failed".
WebGetResult web_get(const WebGetRequest& request);

// Tests: every connection web_get opens is first shown to the filter; a refused one is not
// made (the request fails as "could not connect"). An empty function removes the filter.
void set_web_connect_filter_for_tests(std::function<bool(const IpAddress&)> filter);

}  // namespace platform
