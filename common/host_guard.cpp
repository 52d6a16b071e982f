// Host header check of the setup routes (see host_guard.h).
#include "common/host_guard.h"

#include <httplib.h>

#include "common/net.h"
#include "platform/net.h"

namespace httpserver {

namespace {

// Maps only ASCII A to Z, independent of the locale. Any other byte passes unchanged, so name_char
// still sees and refuses bytes above 0x7f.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

bool name_char(char c) {
  const char l = lower(c);
  return (l >= 'a' && l <= 'z') || is_digit(c) || c == '-' || c == '.' || c == '_';
}

// ":" followed by at most five digits up to 65535, or by nothing.
bool parse_port(std::string_view text, int* port) {
  // Success without touching *port: the caller's -1 stands for "none given", here and for a lone
  // ":".
  if (text.empty()) return true;
  // Six characters are the colon and five digits, so value stays at or below 99999 and cannot
  // overflow before the 65535 check.
  if (text.front() != ':' || text.size() > 6) return false;
  text.remove_prefix(1);
  if (text.empty()) return true;
  int value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

bool parse_host_header(std::string_view value, HostHeader* out) {
  HostHeader h;
  if (value.empty()) return false;
  std::string_view rest;
  if (value.front() == '[') {
    const size_t close = value.find(']');
    // close == 1 is "[]", a literal with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view literal = value.substr(1, close - 1);
    for (const char c : literal) {
      if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    h.name = lowered(literal);
    h.ipv6 = true;
    // Whatever follows the bracket must satisfy parse_port, so "[::1]:80" passes and "[::1]x" is
    // refused.
    rest = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    // Without a colon, npos makes this the whole value. An IPv6 address without brackets fails:
    // "::1" has an empty name, and "fe80::1" leaves "::1" as its port text.
    const std::string_view name = value.substr(0, colon);
    if (name.empty()) return false;
    for (const char c : name) {
      if (!name_char(c)) return false;
    }
    h.name = lowered(name);
    // "pc." becomes "pc"; "pc.." still ends in a dot and "." becomes empty, so the next check
    // refuses both.
    if (h.name.back() == '.') h.name.pop_back();
    if (h.name.empty() || h.name.back() == '.') return false;
    if (colon != std::string_view::npos) rest = value.substr(colon);
  }
  // The result is built in h and moved out only after this last check, so a refused value leaves
  // *out unchanged.
  if (!parse_port(rest, &h.port)) return false;
  *out = std::move(h);
  return true;
}

bool is_own_host(std::string_view host_header) {
  HostHeader h;
  if (!parse_host_header(host_header, &h)) return false;
  if (h.ipv6) {
    // A comparison of text: a longer spelling such as "0:0:0:0:0:0:0:1" does not match.
    if (h.name == "::1") return true;
    // An IPv4 address of this PC written as a mapped IPv6 literal.
    constexpr std::string_view kMapped = "::ffff:";
    if (h.name.rfind(kMapped, 0) != 0) return false;
    uint32_t address = 0;
    return platform::parse_ipv4(std::string_view(h.name).substr(kMapped.size()), &address) &&
           is_local_host(std::string_view(h.name).substr(kMapped.size()));
  }
  if (is_local_host(h.name)) return true;
  const std::string own = lowered(platform::host_name());
  // The check for an empty own name matters: without it a Host of ".local", which name_char
  // permits, would equal "" + ".local".
  return !own.empty() && (h.name == own || h.name == own + ".local");
}

bool names_this_pc(const httplib::Request& request) {
  // The count comes first because get_header_value yields just one of several values; a second
  // Host header would go unnoticed.
  return request.get_header_value_count("Host") == 1 && is_own_host(request.get_header_value("Host"));
}

}  // namespace httpserver
