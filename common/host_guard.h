// The guard against DNS rebinding: a page of another site whose name the attacker later
// points at this PC's address reaches our setup routes with its own name in Host. Setup
// routes answer only requests whose Host names this PC. Any thread; no state.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
struct Request;
}

namespace httpserver {

// A Host header value split: "name", "name:port", "[v6]" or "[v6]:port" (the port may be
// empty). The name is lower-cased, one trailing dot dropped (a second one is refused); an IPv6 literal keeps its
// text without the brackets.
struct HostHeader {
  std::string name;
  int port = -1;  // -1 when none is given
  bool ipv6 = false;
};
// False for an empty value, a port that is not 0..65535 in decimal, a name with other
// bytes than letters, digits, '-', '.' and '_' (or an IPv6 literal with other bytes than
// hex digits, ':' and '.'), and for anything after the name or literal but the port.
bool parse_host_header(std::string_view value, HostHeader* out);

// True when the value names this PC: "localhost", a literal in 127.0.0.0/8, "[::1]", the
// dotted text of an IPv4 address of one of its adapters (also as "[::ffff:a.b.c.d]"), its
// host name, or that name with ".local" (as mDNS gives it on the LAN); with or without a
// port. Names other than "localhost" are compared, never resolved.
bool is_own_host(std::string_view host_header);

// The request carries one Host header and it names this PC (a missing one does not).
bool names_this_pc(const httplib::Request& request);

}  // namespace httpserver
