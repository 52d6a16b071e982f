// Outgoing GET and the guarded image fetch (see web_fetch.h).
#include "server/enrich/web_fetch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

namespace enrich {

namespace {

// Performs GET requests in two ways on top of single_get, which sends one request and hands a
// redirect back to its caller. The image fetch checks the address text, resolves the name, checks
// each address found and connects with that list, and repeats all of it for every hop. The plain
// GET skips the address checks and instead holds each redirect to the scheme, host and port of the
// first URL. Both measure their hops against one end time on a steady clock. The test seams are
// the only shared state and are read under seams_mutex.
constexpr const char* kUserAgent = "Orvel-Audio-Server/0.4.4 ( https://www.orvelaudio.com )";

std::mutex seams_mutex;  // guards the seams below
FetchSeams seams;

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 characters pass unchanged.
std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Three octets are enough, because the narrowest range tested, 192.0.0.x, is settled by the third.
// The limit of 224 takes in multicast and everything above it, broadcast included.
bool ipv4_public(uint8_t a, uint8_t b, uint8_t c) {
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;  // shared address space (carrier NAT)
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b == 18 || b == 19)) return false;  // benchmarking
  if (a == 192 && b == 0 && c == 0) return false;      // protocol assignments
  return true;
}

// Judges the IPv4 address embedded at byte i. flip is XORed into each byte for addresses stored
// inverted: with 0xFF a stored 0x3F reads as 192.
bool ipv4_public_at(const std::array<uint8_t, 16>& x, size_t i, uint8_t flip = 0) {
  return ipv4_public(x[i] ^ flip, x[i + 1] ^ flip, x[i + 2] ^ flip);
}

// The test list is asked first and can only widen the answer. Its lock ends with the inner block,
// before the real check.
bool counts_as_public(const platform::IpAddress& a) {
  {
    std::lock_guard<std::mutex> lock(seams_mutex);
    if (std::find(seams.treatAsPublic.begin(), seams.treatAsPublic.end(), a) != seams.treatAsPublic.end())
      return true;
  }
  return is_public_address(a);
}

platform::ResolveResult resolve(const std::string& host, int timeout_ms, std::vector<platform::IpAddress>* out) {
  std::function<bool(const std::string&, std::vector<platform::IpAddress>*)> resolver;
  {
    std::lock_guard<std::mutex> lock(seams_mutex);
    // Copied out so that the resolver runs without seams_mutex; a slow lookup would otherwise
    // block every other fetch. A test resolver gets no timeout and can only report found or not
    // found.
    resolver = seams.resolve;
  }
  if (!resolver) return platform::resolve_host_addresses(host, timeout_ms, out);
  return resolver(host, out) ? platform::ResolveResult::kOk : platform::ResolveResult::kNotFound;
}

// One request, redirects not followed; *location receives a 3xx answer's Location.
WebReply single_get(const std::string& url, int timeout_ms, int deadline_ms, size_t cap,
                    const std::vector<std::string>& header_lines, std::vector<platform::IpAddress> pinned,
                    std::string* location) {
  platform::WebGetRequest request;
  request.url = url;
  request.timeout_ms = timeout_ms;
  request.deadline_ms = deadline_ms;
  request.cap = cap;
  request.headers = header_lines;
  request.user_agent = server_user_agent();
  // Image fetches pass the addresses resolve_public_host has checked; http_get passes an empty
  // list.
  request.pinned = std::move(pinned);
  platform::WebGetResult got = platform::web_get(request);
  WebReply reply;
  reply.status = got.status;
  reply.body = std::move(got.body);
  reply.contentType = std::move(got.content_type);
  reply.error = std::move(got.error);
  if (location) *location = std::move(got.location);
  return reply;
}

using Clock = std::chrono::steady_clock;

// Never negative, and part milliseconds are dropped, so callers can test for exactly 0 to see that
// the time is up.
int remaining_ms(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(0, left));
}

// A scheme (a letter, then letters, digits, "+", "-" or ".") and ":".
bool starts_with_scheme(const std::string& reference) {
  if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
  for (const char c : reference) {
    if (c == ':') return true;
    // A character that cannot belong to a scheme ends the search before a later colon counts:
    // "a/b:c" is a relative path. A text with no colon at all, such as "img.jpg", falls out of the
    // loop as relative too.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::string server_user_agent() { return kUserAgent; }

std::string percent_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The unsigned value keeps the shift below within 0 to 15 for bytes above 127: the two UTF-8
    // bytes of "é" become "%C3%A9". Slash and ampersand are encoded as well, so this suits a
    // single query value and not a whole URL.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// IPv6 forms that carry an IPv4 address are judged by that address, since traffic to them may end
// there. A family other than 4 or 6 is refused.
bool is_public_address(const platform::IpAddress& address) {
  const std::array<uint8_t, 16>& x = address.bytes;
  if (address.family == 4) return ipv4_public(x[0], x[1], x[2]);
  if (address.family != 6) return false;
  const auto zero = [&](size_t from, size_t to) {
    return std::all_of(x.begin() + from, x.begin() + to, [](uint8_t b) { return b == 0; });
  };
  if (zero(0, 15) && x[15] <= 1) return false;                 // :: and ::1
  if (x[0] == 0xFF) return false;                              // multicast
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((x[0] & 0xFE) == 0xFC) return false;                     // unique local
  // The top two bits of the second byte decide: 0x80 to 0xBF is link-local, and 0xC0 to 0xFF is
  // the site-local range of the next test.
  if (x[0] == 0xFE && (x[1] & 0xC0) == 0x80) return false;     // link-local
  if (x[0] == 0xFE && (x[1] & 0xC0) == 0xC0) return false;     // site-local
  if (zero(0, 10) && x[10] == 0xFF && x[11] == 0xFF) return ipv4_public_at(x, 12);  // IPv4-mapped
  if (zero(0, 12)) return ipv4_public_at(x, 12);                                     // IPv4-compatible
  const bool nat64 = x[0] == 0x00 && x[1] == 0x64 && x[2] == 0xFF && x[3] == 0x9B;
  if (nat64 && zero(4, 12)) return ipv4_public_at(x, 12);  // well-known NAT64 prefix
  if (nat64 && x[4] == 0x00 && x[5] == 0x01) return false;  // NAT64 for local use
  if (x[0] == 0x20 && x[1] == 0x02) return ipv4_public_at(x, 2);  // 6to4
  if (x[0] == 0x20 && x[1] == 0x01 && x[2] == 0x00 && x[3] == 0x00) {  // Teredo: server and client
    return ipv4_public_at(x, 4) && ipv4_public_at(x, 12, 0xFF);
  }
  return true;
}

bool check_public_url(const std::string& url, std::string* error) {
  const std::string u = lowered(url);
  size_t start;
  if (u.compare(0, 7, "http://") == 0) {
    start = 7;
  } else if (u.compare(0, 8, "https://") == 0) {
    start = 8;
  } else {
    *error = "only http and https addresses";
    return false;
  }
  const size_t end = u.find_first_of(":/?#", start);
  const std::string host = u.substr(start, end == std::string::npos ? std::string::npos : end - start);
  bool local = host.empty() || host == "localhost" || host.find('.') == std::string::npos || host[0] == '[';
  platform::IpAddress literal;
  if (!local && platform::parse_ipv4_literal(host, &literal)) {
    const uint8_t a = literal.bytes[0], b = literal.bytes[1];
    // The other reserved ranges, such as 100.64.x.x, are left to the address check in
    // resolve_public_host, which every hop of an image fetch also passes.
    local = a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
            (a == 192 && b == 168);
  }
  if (local) {
    *error = "not a public address";
    return false;
  }
  return true;
}

bool resolve_public_host(const std::string& url, std::vector<platform::IpAddress>* addresses, std::string* error) {
  addresses->clear();
  platform::WebUrl parts;
  if (!platform::parse_web_url(url, &parts) || parts.host.empty()) {
    *error = "bad address";
    return false;
  }
  // check_public_url does not split a user name from the host, so this refusal keeps the host
  // judged there the same as the one resolved here. An "@" in the path or query is refused as
  // well.
  if (url.find('@') != std::string::npos) {
    *error = "addresses with a user name are refused";
    return false;
  }
  const platform::ResolveResult found = resolve(parts.host, kImageTimeoutMs, addresses);
  if (found != platform::ResolveResult::kOk || addresses->empty()) {
    addresses->clear();
    *error = found == platform::ResolveResult::kTimedOut ? "timed out" : "no internet (name " + parts.host + " not found)";
    return false;
  }
  // One address that is not public refuses the whole name, even beside public ones, because the
  // connection might pick any of them. The list is emptied so that no caller can use it after a
  // failure.
  for (const platform::IpAddress& a : *addresses) {
    if (!counts_as_public(a)) {
      addresses->clear();
      *error = parts.host + " is on this PC or the local network";
      return false;
    }
  }
  return true;
}

std::string resolve_redirect_url(const std::string& base, const std::string& location) {
  // Only a scheme at its start makes a Location absolute: "/go?to=http://x" is a path.
  if (starts_with_scheme(location)) return location;
  const size_t scheme_end = base.find("://");
  if (location.compare(0, 2, "//") == 0) {
    return (scheme_end == std::string::npos ? std::string() : base.substr(0, scheme_end + 1)) + location;
  }
  size_t origin_end = base.size();
  if (scheme_end != std::string::npos) {
    const size_t cut = base.find_first_of("/?#", scheme_end + 3);
    if (cut != std::string::npos) origin_end = cut;
  }
  const std::string origin = base.substr(0, origin_end);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = base.substr(origin_end);
  const size_t q = path.find_first_of("?#");
  if (q != std::string::npos) path.resize(q);
  if (path.empty() || path[0] != '/') path = "/";
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Leaving the loop by break means an address was refused, and the end of the function words that
// error; every other outcome returns directly.
bool fetch_public_image(const std::string& url, WebReply* reply, std::string* error) {
  *reply = WebReply{};
  error->clear();
  if (!check_public_url(url, error)) return false;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kImageDeadlineMs);
  std::string current = url;
  int hops = 0;
  std::string refusal;
  for (;;) {
    std::vector<platform::IpAddress> addresses;
    if (!resolve_public_host(current, &addresses, &refusal)) break;
    // Taken after the name lookup, so that the time spent resolving counts against the deadline
    // too.
    const int left = remaining_ms(end);
    if (left == 0) {
      *error = "timed out";
      return false;
    }
    std::string location;
    *reply = single_get(current, std::min(kImageTimeoutMs, left), left, kImageCap, {}, std::move(addresses),
                        &location);
    // A 3xx answer without a Location is no redirect to follow; it ends below as "no image there"
    // with its status, unless the reply carries an error.
    if (reply->status >= 300 && reply->status <= 399 && !location.empty()) {
      // Tested before following: ten redirects are followed, which makes eleven requests at most,
      // and the next one fails.
      if (hops == kMaxRedirects) {
        *error = "too many redirects";
        return false;
      }
      current = resolve_redirect_url(current, location);
      ++hops;
      // Only the text is checked here; the new host is resolved and checked at the top of the loop
      // before any connection.
      if (!check_public_url(current, &refusal)) break;
      continue;
    }
    if (reply->status >= 200 && reply->status <= 299 && reply->contentType.compare(0, 6, "image/") == 0) return true;
    if (!reply->error.empty()) {
      *error = reply->error;
    } else if (reply->status >= 200 && reply->status <= 299) {
      *error = "not an image";
    } else {
      *error = "no image there (" + std::to_string(reply->status) + ")";
    }
    return false;
  }
  *error = hops > 0 ? "redirected to a refused address (" + refusal + ")" : refusal;
  return false;
}

// Does not call the public-address checks, so it also reaches local hosts. An answer that is not a
// followable redirect is returned as it came, a 404 included; the caller has to look at status and
// error.
WebReply http_get(const std::string& url, int timeout_ms, size_t cap, const std::vector<std::string>& header_lines) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  platform::WebUrl first;
  if (!platform::parse_web_url(url, &first)) {
    WebReply bad;
    bad.error = "bad URL";
    return bad;
  }
  std::string current = url;
  for (int hops = 0;; ++hops) {
    const int left = remaining_ms(end);
    if (left == 0) {
      WebReply late;
      late.error = "timed out";
      return late;
    }
    std::string location;
    WebReply reply = single_get(current, left, left, cap, header_lines, {}, &location);
    if (reply.status < 300 || reply.status > 399 || location.empty()) return reply;
    const std::string next = resolve_redirect_url(current, location);
    platform::WebUrl to;
    // Compared with the first URL and not the previous hop. header_lines are sent on every hop, so
    // this rule also keeps them from going to another host. A change from https to http is refused
    // as well.
    if (hops == kMaxRedirects || !platform::parse_web_url(next, &to) || to.https != first.https ||
        to.host != first.host || to.port != first.port) {
      WebReply refused;
      refused.error = hops == kMaxRedirects ? "too many redirects" : "redirect to another address refused (" + next + ")";
      return refused;
    }
    current = next;
  }
}

// Replaces both seams together; a default FetchSeams brings back the system's resolver and an
// empty list.
void set_fetch_seams_for_tests(FetchSeams s) {
  std::lock_guard<std::mutex> lock(seams_mutex);
  seams = std::move(s);
}

}  // namespace enrich
