// Network helpers over platform/net and platform/netif.
#include "common/net.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "platform/netif.h"
#include "platform/system.h"

namespace {

// These helpers wrap the platform socket and adapter calls for outgoing TCP connects, whole-reply
// receives, URL splitting and questions about this PC's own addresses. A caller usually splits a
// URL, connects, sends with send_all and reads with recv_all; the connected socket then belongs to
// the caller, who must close it. The one piece of state is this per-thread text, which tcp_connect
// clears and fills, so a failure on one thread does not overwrite the reason seen on another.
thread_local std::string net_error;  // reason of this thread's last failed tcp_connect

bool is_lan_candidate(uint32_t a) {
  const uint32_t first = a >> 24;
  const bool link_local = (a >> 16) == 0xa9fe;  // 169.254.x.x
  return first != 127 && first != 0 && !link_local;
}

std::string connect_failure(int wsa_error) {
  if (wsa_error == platform::kWsaConnectionRefused) return "connection refused";
  return "connection failed (error " + std::to_string(wsa_error) + ")";
}

}  // namespace

void winsock_startup() {
  const int err = platform::net_startup();
  if (err != 0 && logging_on()) log_line(LOG_ERROR, "net", "WSAStartup failed: " + std::to_string(err));
}

void winsock_cleanup() {}

void close_socket(Socket s) { platform::socket_close(s); }

// The reference is to the thread's own string, so the next tcp_connect on this thread changes the
// text; copy it to keep it longer.
const std::string& last_net_error() { return net_error; }

Socket tcp_connect(const std::string& host, int port, int timeout_ms) {
  net_error.clear();
  const int timeout = std::max(timeout_ms, 1);
  std::vector<platform::Ipv4Endpoint> found;
  if (platform::resolve_ipv4(host, port, &found) != 0) {
    net_error = "address lookup failed";
    return kInvalidSocket;
  }
  const Socket s = platform::tcp_socket();
  if (s == kInvalidSocket) return kInvalidSocket;
  // Both time-outs are set before the connect and stay on the socket that is returned; the connect
  // itself is bounded by the wait below.
  platform::socket_set_timeouts(s, timeout, timeout);
  // Non-blocking mode lets the connect return at once, so that socket_wait can limit its duration.
  platform::socket_set_nonblocking(s, true);

  int err = 0;
  if (platform::socket_connect(s, found.front()) != 0) {
    err = platform::last_socket_error();
    if (err == platform::kWsaWouldBlock) {
      const int r = platform::socket_wait(s, platform::kWaitWritable, timeout);
      if (r == 0) {
        net_error = "no answer within " + std::to_string(timeout) + " ms";
        platform::socket_close(s);
        return kInvalidSocket;
      }
      // Writable means only that the connect has ended, not that it succeeded. err still holds the
      // would-block code here, so the pending error has to replace it: 0 lets the socket through,
      // anything else is reported below.
      if (r < 0 || platform::socket_pending_error(s, &err) != 0) {
        err = platform::last_socket_error();
      }
    }
  }
  // Linux may refuse a loopback connect at once where Winsock reports it after the wait;
  // both read "connection refused".
  if (err != 0) {
    net_error = connect_failure(err);
    platform::socket_close(s);
    return kInvalidSocket;
  }
  // Callers expect a blocking socket, so the mode used for the connect is undone before the
  // handover.
  platform::socket_set_nonblocking(s, false);
  return s;
}

std::string detect_local_ip() {
  const Socket s = platform::udp_socket();
  if (s == kInvalidSocket) return "127.0.0.1";
  // This fallback stays in place when no route is found, the local endpoint can't be read or its
  // text is empty.
  std::string ip = "127.0.0.1";
  platform::Ipv4Endpoint local;
  // Connecting a UDP socket only picks the route; no datagram leaves.
  if (platform::socket_connect(s, {0x08080808, 53}) == 0 &&
      platform::socket_local_endpoint(s, &local) == 0) {
    const std::string text = platform::format_ipv4(local.address);
    if (!text.empty()) ip = text;
  }
  platform::socket_close(s);
  return ip;
}

bool parse_http_url(std::string_view url, std::string& host, int& port, std::string& path) {
  constexpr std::string_view kPrefix = "http://";
  if (url.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view rest = url.substr(kPrefix.size());
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) {
    host = std::string(authority);
    port = 80;
  } else {
    host = std::string(authority.substr(0, colon));
    // digits only, 1..65535: no sign, no blank, nothing after them
    const std::string_view digits = authority.substr(colon + 1);
    port = 0;
    for (const char c : digits) {
      // Testing the range before each multiplication keeps port from overflowing on long digit
      // strings. For "700000" the sixth digit finds 70000 and gives up; for "70000" the loop ends
      // first and the check after it rejects the value. An empty port leaves 0 and fails too.
      if (c < '0' || c > '9' || port > 65535) {
        port = 0;
        break;
      }
      port = port * 10 + (c - '0');
    }
    if (port > 65535) port = 0;
    if (port == 0) return false;
  }
  return !host.empty();
}

std::string dns_host_name(const std::string& fallback) {
  const std::string name = platform::host_name();
  return name.empty() ? fallback : name;
}

std::string recv_all(Socket s, int timeout_ms, RecvEnd* end) {
  const int timeout = std::max(timeout_ms, 1);
  platform::socket_set_recv_timeout(s, timeout);
  // The deadline covers the whole call, so a peer sending a byte now and then can't extend it: a
  // time-out of 5000 ms gives 20000 ms in total.
  const uint64_t deadline =
      platform::monotonic_ms() + static_cast<uint64_t>(timeout) * kRecvAllTimeoutsInTotal;
  std::string out;
  RecvEnd how = RecvEnd::kTimedOut;
  char buf[4096];
  for (;;) {
    const uint64_t now = platform::monotonic_ms();
    if (now >= deadline) break;
    // The last wait shrinks to what is left: with a 5000 ms time-out, 18000 ms after the start, it
    // is 2000 ms.
    const int wait = static_cast<int>(std::min<uint64_t>(timeout, deadline - now));
    const int ready = platform::socket_wait(s, platform::kWaitReadable, wait);
    if (ready == 0) break;
    if (ready < 0) {
      how = RecvEnd::kFailed;
      break;
    }
    // One byte beyond the cap tells an oversized reply from one that just fits.
    const size_t want = std::min(sizeof buf, kRecvAllMaxBytes + 1 - out.size());
    const long n = platform::socket_recv(s, buf, want);
    if (n == 0) {
      how = RecvEnd::kClosed;
      break;
    }
    if (n < 0) {
      // A receive that timed out keeps the initial kTimedOut; other errors count as a failure.
      // Bytes already received are returned either way.
      if (platform::last_socket_error() != platform::kWsaTimedOut) how = RecvEnd::kFailed;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kRecvAllMaxBytes) {
      out.resize(kRecvAllMaxBytes);
      how = RecvEnd::kTooLarge;
      break;
    }
  }
  if (end) *end = how;
  return out;
}

bool send_all(Socket s, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes, so the view moves on by the count accepted: 4000
    // of 10000 leaves 6000 for the next round. After a false result some bytes may already have
    // gone out.
    const long n = platform::socket_send(s, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string find_lan_address(const std::string& wanted) {
  std::vector<platform::Adapter> adapters;
  if (!platform::list_adapters(&adapters)) return {};
  for (const platform::Adapter& a : adapters) {
    if (!a.up || a.loopback || a.tunnel || a.gateways.empty()) continue;
    for (const platform::AdapterAddress& address : a.ipv4) {
      if (!address.preferred || !is_lan_candidate(address.address)) continue;
      std::string text = platform::format_ipv4(address.address);
      // The wanted address is compared as text after the same filters, so it must be written as
      // format_ipv4 writes it, and a loopback address never matches.
      if (wanted.empty() || text == wanted) return text;
    }
  }
  return {};
}

bool has_internet_access() { return platform::internet_connectivity(); }

bool is_local_host(std::string_view host) {
  if (host == "localhost") return true;
  uint32_t literal = 0;
  // The literal test comes before the adapter list, so the 127 range is recognised even when the
  // list can't be read.
  if (platform::parse_ipv4(host, &literal) && (literal >> 24) == 127) return true;
  std::vector<platform::Adapter> adapters;
  if (!platform::list_adapters(&adapters)) return false;
  for (const platform::Adapter& a : adapters) {
    for (const platform::AdapterAddress& address : a.ipv4) {
      // Unlike find_lan_address this applies no filter: an address counts even on an adapter that
      // is down or has no gateway.
      if (platform::format_ipv4(address.address) == host) return true;
    }
  }
  return false;
}

bool is_local_peer(std::string_view remote, std::string_view local) {
  const auto unmapped = [](std::string_view a) {
    return a.starts_with("::ffff:") ? a.substr(7) : a;
  };
  remote = unmapped(remote);
  local = unmapped(local);
  // "localhost" is refused here because is_local_host, asked at the end, would accept it as a
  // name.
  if (remote.empty() || remote == "localhost") return false;
  if (remote == "::1" || remote.starts_with("127.")) return true;
  // This also recognises an IPv6 peer on this PC, which is_local_host can't find because it looks
  // through IPv4 addresses only.
  if (!local.empty() && remote == local) return true;
  return is_local_host(remote);
}
