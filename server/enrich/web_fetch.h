// The media server's outgoing HTTP: a GET for the MusicBrainz requests that follows
// redirects only within the same scheme and host, and a guarded image download that only
// reaches the public internet. The guard refuses addresses of this PC and of local
// networks, by the address text and by every address the name resolves to, follows
// redirects one hop at a time with the same checks, and connects only to the addresses
// it checked (a second resolution cannot point the connection elsewhere). Also the
// server's User-Agent and the percent-encoding of query text. No shared state besides the
// test seams; any thread, each request synchronous on its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/web_get.h"

namespace enrich {

// The answer of a request. status is 0 when no usable answer came (error says why).
struct WebReply {
  int32_t status = 0;
  std::string body;
  std::string contentType;
  std::string error;
};

inline constexpr int kImageTimeoutMs = 20000;
inline constexpr size_t kImageCap = 26214400;  // 25 MiB
inline constexpr int kMaxRedirects = 10;
// The whole of one image fetch, every hop together.
inline constexpr int kImageDeadlineMs = 60000;

// True when the final answer is an image; reply then holds its bytes and type. Refusals
// and failures go to *error (reply keeps the last answer received, if any).
bool fetch_public_image(const std::string& url, WebReply* reply, std::string* error);

// One GET that follows at most 10 redirects, each only to the same scheme, host and port;
// the whole chain lasts at most timeout_ms. header_lines: extra "Name: value" lines.
WebReply http_get(const std::string& url, int timeout_ms, size_t cap, const std::vector<std::string>& header_lines);

// The checks on the address text: scheme, and a host that is not plainly local.
bool check_public_url(const std::string& url, std::string* error);
// The checks on the resolved addresses; *addresses receives them for the connection.
bool resolve_public_host(const std::string& url, std::vector<platform::IpAddress>* addresses, std::string* error);
// False for addresses of this PC, of local and private networks, and for reserved,
// multicast and translation ranges that lead to them.
bool is_public_address(const platform::IpAddress& address);
// A Location resolved against the address it came from.
std::string resolve_redirect_url(const std::string& base, const std::string& location);
// Unreserved bytes (A-Z a-z 0-9 - . _ ~) copied, every other byte as %XX.
std::string percent_encode(const std::string& text);
// "Orvel-Audio-Server/0.4.4 ( <contact> )".
std::string server_user_agent();

// Tests: the name resolver (empty: the system's) and addresses that count as public
// (the loopback address of a fake upstream).
struct FetchSeams {
  std::function<bool(const std::string& host, std::vector<platform::IpAddress>* out)> resolve;
  std::vector<platform::IpAddress> treatAsPublic;
};
void set_fetch_seams_for_tests(FetchSeams seams);

}  // namespace enrich
