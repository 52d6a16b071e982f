// The guarded fetch's address checks from any bytes: an address, a Location sent back for
// it, and the addresses its host resolves to. The guard lets through only addresses that
// parse as the request parses them, without a user name, whose every resolved address is
// public; a relative Location stays on the origin it came from (so the MusicBrainz GET's
// same-host rule follows it) and can be followed. Names are resolved only by the input,
// never by the system.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/fuzz_seeds.h"
#include "platform/web_get.h"
#include "server/enrich/web_fetch.h"

namespace {

std::vector<platform::IpAddress> input_addresses;  // what every name resolves to in this run

bool resolve_from_input(const std::string& host, std::vector<platform::IpAddress>* out) {
  platform::IpAddress literal;
  if (platform::parse_ip_literal(host, &literal)) {
    out->assign(1, literal);
    return true;
  }
  *out = input_addresses;
  return !out->empty();
}

// Certainly relative: any ":" comes after a "/", "?" or "#" (a scheme would come first),
// and it does not name another host ("//").
bool plainly_relative(const std::string& location) {
  const size_t colon = location.find(':');
  return location.compare(0, 2, "//") != 0 &&
         (colon == std::string::npos || colon > location.find_first_of("/?#"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enrich::set_fetch_seams_for_tests({resolve_from_input, {}});
  const std::string one_public("\x04\x5D\xB8\xD8\x22", 5);  // 93.184.216.34
  const std::string one_local("\x04\xC0\xA8\x01\x02", 5);   // 192.168.1.2
  fixtures::write_fuzz_seeds({
      one_public + "https://coverartarchive.org/release/x/front\n/img/b.jpg",
      one_local + "http://covers.example/a.jpg\nhttp://127.0.0.1:9400/api",
      one_public + "https://h.example/a/x?y=1\n//cdn.example/c.jpg",
      one_public + "http://user@h.example/\n../x?u=http://127.0.0.1/",
      one_public + "HTTPS://H.example:8443\nb.jpg#frag",
      std::string(1, '\x06') + std::string(16, '\0') + "http://[::1]/\nhttp://0x7f.1/",
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Up to three addresses: a family byte (4 or 6, anything else ends the list) and its bytes.
  input_addresses.clear();
  size_t at = 0;
  while (at < size && input_addresses.size() < 3 && (data[at] == 4 || data[at] == 6)) {
    platform::IpAddress a;
    a.family = data[at];
    const size_t n = a.family == 4 ? 4 : 16;
    if (at + 1 + n > size) break;
    std::memcpy(a.bytes.data(), data + at + 1, n);
    input_addresses.push_back(a);
    at += 1 + n;
  }
  const std::string rest(reinterpret_cast<const char*>(data + at), size - at);
  const size_t lf = rest.find('\n');
  const std::string url = rest.substr(0, lf);
  const std::string location = lf == std::string::npos ? std::string() : rest.substr(lf + 1);

  std::string error;
  platform::WebUrl parts;
  const bool parsed = platform::parse_web_url(url, &parts);
  // The guard as the image fetch applies it to every hop.
  std::vector<platform::IpAddress> pinned;
  if (enrich::check_public_url(url, &error) && enrich::resolve_public_host(url, &pinned, &error)) {
    if (!parsed || pinned.empty() || url.find('@') != std::string::npos) __builtin_trap();
    platform::IpAddress literal;
    if (platform::parse_ip_literal(parts.host, &literal) && !enrich::is_public_address(literal)) __builtin_trap();
    for (const platform::IpAddress& a : pinned) {
      if (!enrich::is_public_address(a)) __builtin_trap();
    }
  } else if (!pinned.empty()) {
    __builtin_trap();  // a refusal hands no address to connect to
  }

  const std::string next = enrich::resolve_redirect_url(url, location);
  if (next.size() > url.size() + location.size() + 2) __builtin_trap();
  platform::WebUrl to;
  if (parsed && plainly_relative(location) && platform::parse_web_url(next, &to) &&
      (to.https != parts.https || to.host != parts.host || to.port != parts.port))
    __builtin_trap();  // a relative Location left the origin
  if (parsed && plainly_relative(location) && location.find_first_of(" \\") == std::string::npos &&
      !platform::parse_web_url(next, &to))
    __builtin_trap();  // ... or could not be followed at all
  return 0;
}
