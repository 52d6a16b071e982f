// Outgoing GET over libcurl (see web_get.h).
#include "platform/web_get.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/curl_shared.h"
#include "platform/net.h"

namespace platform {

namespace {

// Runs one blocking GET per call and hands back either an answer or an error text. web_get splits
// the URL with parse_web_url, builds a fresh one from the parts, sets up a libcurl handle and
// performs it. During the transfer libcurl calls on_body, on_header and open_checked_socket, which
// share one Transfer on web_get's stack and leave flags there for failure_text.
// resolve_host_addresses is a separate step: its addresses bind a request only when the caller
// puts them in pinned. Calls running at the same time share the connect filter, which filter_mutex
// guards.
constexpr size_t kHostMax = 255;
constexpr size_t kPathMax = 4095;
constexpr size_t kContentTypeMax = 255;
constexpr size_t kLocationMax = 4095;

std::mutex filter_mutex;  // guards the test filter below
std::function<bool(const IpAddress&)> connect_filter;

// Clears all 16 bytes first because IpAddress compares the whole array: an IPv4 address fills
// bytes 0 to 3 and the rest must be zero for equal addresses to match. Any other family returns
// false with family 0.
bool from_sockaddr(const sockaddr* sa, IpAddress* out) {
  *out = IpAddress{};
  if (sa->sa_family == AF_INET) {
    out->family = 4;
    std::memcpy(out->bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    out->family = 6;
    std::memcpy(out->bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return true;
  }
  return false;
}

// ASCII only and independent of the locale: 'A' (65) becomes 'a' (97), and bytes outside A to Z
// pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The user pointer of the three callbacks. It holds pointers, not copies, so the request and the
// result must outlive curl_easy_perform.
struct Transfer {
  const WebGetRequest* request;
  WebGetResult* result;
  // Needed because libcurl reports on_body's refusal only as a write error, which would otherwise
  // read "request failed (23)".
  bool too_large = false;
  bool refused_peer = false;
};

// libcurl ends the transfer when the returned count differs from the bytes it offered. With a cap
// of 1000 and 900 bytes held, a piece of 100 is kept and a piece of 101 is refused whole.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->cap && t->result->body.size() + n > t->request->cap) {
    t->too_large = true;
    return 0;  // ends the transfer before the piece is kept
  }
  t->result->body.append(data, n);
  return n;
}

// Gets one header line at a time, with its line ending and without a terminating null, hence the
// string_view with a length. It returns the full count in every case, so a header cannot end the
// transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") t->result->location.clear();  // a new answer starts
  constexpr std::string_view kName = "location:";
  if (line.size() >= kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) match = lower(line[i]) == kName[i];
    if (match) {
      // "Location:  /a b\r\n" leaves "/a b": blanks go from both ends, those inside stay. A second
      // Location line replaces the first.
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
      // An overlong value becomes empty instead of being cut, since a shortened address would lead
      // somewhere else.
      t->result->location = v.size() > kLocationMax ? std::string() : std::string(v);
    }
  }
  return n;
}

// Opens each socket the transfer asks for, only to an address it may use.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  IpAddress peer;
  // The tests narrow in order: a known address family, then the pinned list if there is one, then
  // the filter if one is set.
  bool allowed = from_sockaddr(&address->addr, &peer);
  if (allowed && !t->request->pinned.empty()) {
    allowed = std::find(t->request->pinned.begin(), t->request->pinned.end(), peer) != t->request->pinned.end();
  }
  if (allowed) {
    // The filter runs with the lock held, so it must not call set_web_connect_filter_for_tests,
    // which takes the same mutex.
    std::lock_guard<std::mutex> lock(filter_mutex);
    if (connect_filter) allowed = connect_filter(peer);
  }
  if (!allowed) {
    t->refused_peer = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC is set as the socket is created, so a program started from another thread at that
  // moment does not inherit it.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// WebUrl keeps an IPv6 literal bare, but a URL needs the brackets to tell its colons from the
// port's: "2001:db8::1" becomes "[2001:db8::1]". Other hosts hold no colon, because parse_web_url
// cuts them at the first one.
std::string url_host_text(const WebUrl& u) { return u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host; }

// The size test comes before the switch because the cap can end a transfer in two ways: on_body
// sets too_large, or libcurl itself reports CURLE_FILESIZE_EXCEEDED. Codes without a text of their
// own show their number, so a failed certificate check gives "request failed (60)".
std::string failure_text(CURLcode rc, const Transfer& t, const WebUrl& u, long os_errno) {
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return "answer too large";
  switch (rc) {
    case CURLE_URL_MALFORMAT:
      return "bad URL";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "no internet (name not found)";
    case CURLE_COULDNT_CONNECT:
      return "could not connect to " + u.host + " (" +
             std::to_string(t.refused_peer ? wsa_error_from_errno(ECONNREFUSED)
                                           : wsa_error_from_errno(static_cast<int>(os_errno))) +
             ")";
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "read failed";
    default:
      return "request failed (" + std::to_string(static_cast<int>(rc)) + ")";
  }
}

}  // namespace

std::string format_ip_address(const IpAddress& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.family == 6 ? AF_INET6 : AF_INET, a.bytes.data(), text, sizeof text);
  return text;
}

bool parse_ipv4_literal(const std::string& text, IpAddress* out) {
  *out = IpAddress{};
  if (inet_pton(AF_INET, text.c_str(), out->bytes.data()) != 1) return false;
  out->family = 4;
  return true;
}

bool parse_ip_literal(const std::string& text, IpAddress* out) {
  if (parse_ipv4_literal(text, out)) return true;
  *out = IpAddress{};
  if (inet_pton(AF_INET6, text.c_str(), out->bytes.data()) != 1) return false;
  out->family = 6;
  return true;
}

namespace {

// Blocks for as long as the system resolver takes. Asking for SOCK_STREAM alone keeps the resolver
// from listing an address once per socket type. True means that at least one IPv4 or IPv6 address
// was stored.
bool resolve_now(const std::string& host, std::vector<IpAddress>* out) {
  out->clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_addr && from_sockaddr(a->ai_addr, &ip) && std::find(out->begin(), out->end(), ip) == out->end())
      out->push_back(ip);
  }
  freeaddrinfo(list);
  return !out->empty();
}

// One resolution shared by the caller and the thread that runs it.
struct Resolution {
  std::mutex mutex;  // guards the three values below
  std::condition_variable finished;
  bool done = false;
  bool found = false;
  std::vector<IpAddress> addresses;
};

}  // namespace

ResolveResult resolve_host_addresses(const std::string& host, int timeout_ms, std::vector<IpAddress>* out) {
  out->clear();
  // Owned jointly by the caller and the thread: after a time-out the caller leaves while the
  // thread still has to write its answer, and the last holder frees it.
  auto r = std::make_shared<Resolution>();
  try {
    // Captures the host by value, as the caller's string may be gone before the lookup ends.
    std::thread([r, host] {
      std::vector<IpAddress> got;
      const bool found = resolve_now(host, &got);
      // Locked only after the lookup. Held during it, the lock would keep the caller's wait_for
      // from returning when its time is up.
      std::lock_guard<std::mutex> lock(r->mutex);
      r->found = found;
      r->addresses = std::move(got);
      r->done = true;
      r->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started, so the lookup runs on the caller's thread and timeout_ms does
    // not apply.
    return resolve_now(host, out) ? ResolveResult::kOk : ResolveResult::kNotFound;
  }
  std::unique_lock<std::mutex> lock(r->mutex);
  // A zero or negative time-out waits 1 ms. The predicate covers an answer that came before the
  // wait began; on a time-out the caller's list stays empty.
  if (!r->finished.wait_for(lock, std::chrono::milliseconds(std::max(1, timeout_ms)), [&] { return r->done; }))
    return ResolveResult::kTimedOut;
  *out = r->addresses;
  return r->found ? ResolveResult::kOk : ResolveResult::kNotFound;
}

bool parse_web_url(const std::string& url, WebUrl* out) {
  *out = WebUrl{};
  size_t at;
  std::string scheme;
  const size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  for (size_t i = 0; i < colon; ++i) scheme += lower(url[i]);
  if (scheme == "https") {
    out->https = true;
  } else if (scheme != "http") {
    return false;
  }
  at = colon + 3;
  const size_t end = url.find_first_of("/?#", at);
  std::string authority = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // Everything up to the last "@" is dropped, so user information does not reach the request.
  const size_t user = authority.rfind('@');
  if (user != std::string::npos) authority.erase(0, user + 1);
  std::string host, port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:80" the bracket closes at index 4: three characters from index 1 give "::1", and
    // ":80" remains for the port.
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    IpAddress literal;
    if (!parse_ip_literal(host, &literal) || literal.family != 6) return false;
  } else {
    const size_t p = authority.find(':');
    host = authority.substr(0, p);
    if (p != std::string::npos) port = authority.substr(p + 1);
  }
  if (host.empty() || host.size() > kHostMax) return false;
  for (char& c : host) {
    // Refuses control characters, blanks and backslashes, since the host is pasted into the URL
    // and the pin entry given to libcurl.
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return false;
    c = lower(c);
  }
  out->host = host;
  out->port = out->https ? 443 : 80;
  // "host:" with nothing after the colon keeps the scheme's default port.
  if (!port.empty()) {
    // Five digits at most keep std::stoi from overflowing; a value such as 99999 then fails the
    // range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    out->port = std::stoi(port);
    if (out->port < 1 || out->port > 65535) return false;
  }
  std::string rest = end == std::string::npos ? std::string() : url.substr(end);
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  const size_t q = rest.find('?');
  const std::string path = rest.substr(0, q), query = q == std::string::npos ? std::string() : rest.substr(q + 1);
  if (path.size() > kPathMax || query.size() > kPathMax) return false;
  out->path = (path.empty() ? "/" : path) + (q == std::string::npos ? "" : "?" + query);
  return true;
}

WebGetResult web_get(const WebGetRequest& request) {
  WebGetResult result;
  WebUrl u;
  if (!parse_web_url(request.url, &u)) {
    result.error = "bad URL";
    return result;
  }
  curl_start_once();
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "request failed (" + std::to_string(static_cast<int>(CURLE_FAILED_INIT)) + ")";
    return result;
  }
  Transfer t{&request, &result};
  // Built from the parsed parts with the port written out, so libcurl uses the same host and port
  // as the pin entry below.
  const std::string target = std::string(u.https ? "https://" : "http://") + url_host_text(u) + ":" +
                             std::to_string(u.port) + u.path;
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  curl_slist* resolve = nullptr;
  if (!request.pinned.empty()) {
    std::string entry = u.host + ":" + std::to_string(u.port) + ":";
    for (size_t i = 0; i < request.pinned.size(); ++i) {
      const std::string text = format_ip_address(request.pinned[i]);
      entry += (i ? "," : "") + (request.pinned[i].family == 6 ? "[" + text + "]" : text);
    }
    resolve = curl_slist_append(resolve, entry.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  }
  // At least 1 ms, because libcurl reads 0 as its default or as no limit.
  const long timeout = std::max(1, request.timeout_ms);
  const long deadline = request.deadline_ms > 0 ? request.deadline_ms : timeout;
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_use_extra_roots(curl);
  // Keeps libcurl from using signals for time-outs, which is unsuitable when several threads run
  // transfers.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!request.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, deadline);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);  // a silence as long as the time-out ends it
  // The option counts whole seconds, so the time-out is rounded up: 1500 ms gives 2.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout + 999) / 1000));
  // Stops an answer whose announced length is over the cap; on_body counts the bytes of one that
  // announces none.
  if (request.cap) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.cap));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  // Any complete answer counts, whatever its status: a 404 returns its status and body with error
  // empty.
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    result.status = static_cast<int>(code);
    // The text belongs to the handle, so it is copied before curl_easy_cleanup.
    const char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type && std::strlen(type) <= kContentTypeMax) result.content_type = type;
    if (result.status < 300 || result.status > 399) result.location.clear();
  } else {
    long os_errno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
    result.error = failure_text(rc, t, u, os_errno);
    // A partial body is dropped, so a result with an error carries no half answer.
    result.body.clear();
    result.location.clear();
  }
  // libcurl keeps pointers to both lists, so they may be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return result;
}

void set_web_connect_filter_for_tests(std::function<bool(const IpAddress&)> filter) {
  std::lock_guard<std::mutex> lock(filter_mutex);
  connect_filter = std::move(filter);
}

}  // namespace platform
