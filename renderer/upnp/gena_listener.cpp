// The GENA event listener: SUBSCRIBE and UNSUBSCRIBE on eventPort, one detached thread
// (below normal priority) per connection, and the subscription table's changes. The
// renderer serves one controlling host: a new subscriber's SUBSCRIBE drops the others', and
// a host past its share of the table loses its oldest subscription to its new one.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/task_queue.h"
#include "common/text.h"
#include "platform/system.h"
#include "common/config/config.h"
#include "renderer/upnp/gena.h"

namespace {

constexpr int kListenBacklog = 16;
constexpr size_t kRecvChunk = 2048;
constexpr size_t kMaxHeadBytes = 16384;
constexpr uint32_t kAcceptRetryMs = 50;   // after a failed accept (out of descriptors, ...)
constexpr int kResponseSendMs = 5000;     // a peer that reads nothing cannot keep a thread
constexpr int kBusyReplySendMs = 1000;    // the 503 goes out on the listener thread

uint64_t touch_count = 0;  // guarded by subscription_mutex(); orders makings and renewals
std::atomic<int> active_connections{0};
std::atomic<bool> busy_logged{false};  // one WARN per run of refused connections

const std::string kTimeoutHeader = "Second-" + std::to_string(kSubscriptionSeconds);

int scaled_ms(uint32_t ms) {
  return std::max(1, static_cast<int>(ms * platform::test_wait_scale()));
}

// Why a callback URL is refused; empty when it is usable. Only the subscriber's own
// address is accepted, so that nobody can make the renderer send requests elsewhere.
std::string callback_refusal(const std::string& url, const std::string& peer) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return "blank or control character";
  }
  std::string host, path;
  int port = 0;
  if (!parse_http_url(url, host, port, path)) return "not a plain http:// URL";
  if (host != peer) return "host is not the subscriber's address " + peer;
  if (port < 1 || port > 65535) return "no usable port";
  return std::string();
}

bool head_complete(const std::string& buffer) {
  return (buffer.size() > 3 && buffer.find("\r\n\r\n") != std::string::npos) ||
         (buffer.size() > 1 && buffer.find("\n\n") != std::string::npos);
}

// Reads the request head within one overall deadline. False when the peer closed, failed
// or stayed silent before the head was complete (no answer is given then).
bool read_head(Socket s, std::string* buffer) {
  const uint64_t deadline = platform::monotonic_ms() + static_cast<uint64_t>(
                                                          scaled_ms(kGenaHeadTimeoutMs));
  char chunk[kRecvChunk];
  while (!head_complete(*buffer)) {
    if (buffer->size() > kMaxHeadBytes) return true;  // handled as far as it came
    const uint64_t now = platform::monotonic_ms();
    if (now >= deadline) return false;
    const int ready = platform::socket_wait(s, platform::kWaitReadable,
                                            static_cast<int>(deadline - now));
    if (ready <= 0) return false;
    const long n = platform::socket_recv(s, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

std::string_view next_line(std::string_view* rest) {
  const size_t lf = rest->find('\n');
  std::string_view line = rest->substr(0, lf);
  *rest = lf == std::string_view::npos ? std::string_view() : rest->substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view next_word(std::string_view* rest) {
  constexpr std::string_view kBlanks = " \t\r\f\v";
  const size_t start = rest->find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    *rest = std::string_view();
    return std::string_view();
  }
  rest->remove_prefix(start);
  const size_t end = rest->find_first_of(kBlanks);
  const std::string_view word = rest->substr(0, end);
  *rest = end == std::string_view::npos ? std::string_view() : rest->substr(end);
  return word;
}

std::string header_or_empty(const GenaHeaders& headers, const char* name) {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

GenaResponse status_only(int32_t status) {
  GenaResponse r;
  r.status = status;
  return r;
}

// Drops every subscription whose callback host is not new_host; one log line per host.
// Under subscription_mutex.
void take_over_locked(SubscriptionTable& table, const std::string& new_host) {
  std::map<std::string, size_t> dropped;
  for (auto it = table.begin(); it != table.end();) {
    const std::string host = callback_host(it->second.callback_url);
    if (host == new_host) {
      ++it;
      continue;
    }
    if (logging_on()) ++dropped[host];
    it = table.erase(it);
  }
  for (const auto& [host, count] : dropped) {
    log_line(LOG_INFO, "gena",
             "new controller " + new_host + " takes over: dropped " + std::to_string(count) +
                 " subscription(s) of " + host);
  }
}

// At the subscription cap, expired entries make room first. Under subscription_mutex.
bool make_room_locked(SubscriptionTable& table) {
  if (table.size() < kMaxSubscriptions) return true;
  const int64_t now = gena_now();
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.expiry < now) {
      if (logging_on()) {
        log_line(LOG_INFO, "gena", "dropping expired subscription SID=" + it->first +
                                       " to make room for a new one");
      }
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return table.size() < kMaxSubscriptions;
}

// Keeps the host below its share: its least recently made or renewed subscriptions (expired
// ones first) give way. Under subscription_mutex.
void keep_host_share_locked(SubscriptionTable& table, const std::string& host) {
  for (;;) {
    size_t count = 0;
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (callback_host(it->second.callback_url) != host) continue;
      ++count;
      const Subscription& s = it->second;
      if (oldest == table.end() || s.expiry < oldest->second.expiry ||
          (s.expiry == oldest->second.expiry && s.touched < oldest->second.touched)) {
        oldest = it;
      }
    }
    if (count < kMaxSubscriptionsPerHost) return;
    if (logging_on()) {
      log_line(LOG_INFO, "gena",
               "dropping the oldest subscription of " + host + " SID=" + oldest->first + " (" +
                   std::to_string(kMaxSubscriptionsPerHost) + " per host at most)");
    }
    table.erase(oldest);
  }
}

GenaResponse renew(const std::string& sid) {
  GenaResponse r;
  std::lock_guard<std::mutex> lock(subscription_mutex());
  SubscriptionTable& table = subscription_table();
  const auto it = table.find(sid);
  if (it == table.end()) return status_only(412);
  it->second.expiry = gena_now() + kSubscriptionSeconds;
  it->second.touched = ++touch_count;
  r.headers["SID"] = sid;
  r.headers["TIMEOUT"] = kTimeoutHeader;
  return r;
}

void delayed_initial_event(Config config, std::string sid) {
  platform::sleep_ms(kInitialEventDelayMs);
  send_initial_event(config, sid);
}

}  // namespace

Socket open_gena_listener(uint32_t port) {
  const Socket s = platform::tcp_socket();
  if (s == kInvalidSocket) {
    if (logging_on()) log_line(LOG_ERROR, "event-server", "could not create event listener socket");
    return kInvalidSocket;
  }
  // Address reuse as the HTTP server has it: the closes of answered connections hold the
  // port for a while, and a restart must not lose eventing to them. A port taken by a
  // listening program still fails the bind.
  platform::socket_set_reuse_address(s, true);
  const platform::Ipv4Endpoint at{platform::kIpv4Any, static_cast<uint16_t>(port)};
  if (port > 65535 || platform::socket_bind(s, at) != 0) {
    if (logging_on()) {
      log_line(LOG_ERROR, "event-server",
               "could not bind event listener to port " + std::to_string(port) +
                   " (in use by another program? change eventPort in the ini file)");
    }
    close_socket(s);
    return kInvalidSocket;
  }
  if (platform::socket_listen(s, kListenBacklog) != 0) {
    if (logging_on()) {
      log_line(LOG_ERROR, "event-server", "listen() failed on event port " + std::to_string(port));
    }
    close_socket(s);
    return kInvalidSocket;
  }
  if (logging_on()) {
    log_line(LOG_INFO, "event-server", "GENA event listener started on port " + std::to_string(port));
  }
  return s;
}

void run_gena_listener(Config config) {
  below_normal_priority_once();
  const Socket s = open_gena_listener(config.eventPort);
  if (s == kInvalidSocket) return;
  serve_gena_listener(config, s);
  close_socket(s);
}

void serve_gena_listener(const Config& config, Socket listener) {
  for (;;) {
    platform::Ipv4Endpoint peer;
    const Socket c = platform::socket_accept(listener, &peer);
    if (c == kInvalidSocket) {
      const int error = platform::last_socket_error();
      if (error == platform::kWsaInvalidArgument || error == platform::kWsaNotSocket ||
          error == platform::kWsaBadHandle) {
        return;  // no longer a listening socket
      }
      platform::sleep_ms(kAcceptRetryMs);  // a pause, so that a lasting failure cannot spin
      continue;
    }
    if (active_connections.fetch_add(1) >= kMaxGenaConnections) {
      active_connections.fetch_sub(1);
      if (!busy_logged.exchange(true) && logging_on()) {
        log_line(LOG_WARN, "event-server",
                 "too many event connections at once (" + std::to_string(kMaxGenaConnections) +
                     "): answering 503 until some end");
      }
      platform::socket_set_timeouts(c, 0, kBusyReplySendMs);
      write_gena_response(c, status_only(503));
      close_socket(c);
      continue;
    }
    busy_logged.store(false);
    std::string text = platform::format_ipv4(peer.address);
    const bool started = start_gena_thread([config, c, text = std::move(text)]() mutable {
      handle_gena_connection(config, c, std::move(text));
      active_connections.fetch_sub(1);
    });
    if (!started) {
      active_connections.fetch_sub(1);
      close_socket(c);
    }
  }
}

int gena_connection_count() { return active_connections.load(); }

void handle_gena_connection(Config config, Socket s, std::string peer) {
  below_normal_priority_once();
  platform::socket_set_timeouts(s, 0, kResponseSendMs);
  std::string head;
  if (!read_head(s, &head)) {
    close_socket(s);
    return;
  }
  const GenaRequest request = parse_gena_request(head);
  const std::string service = gena_service_of_path(request.path);
  if (logging_on()) {
    log_line(LOG_INFO, "event-server", "from " + peer + ": " + request.method + " " +
                                           request.path + " (service=" + service + ")");
  }
  write_gena_response(s, route_gena_request(config, request.method, service, request.headers,
                                            peer));
  close_socket(s);
}

GenaRequest parse_gena_request(std::string_view head) {
  GenaRequest request;
  std::string_view rest = head;
  std::string_view line = next_line(&rest);
  request.method = std::string(next_word(&line));
  request.path = std::string(next_word(&line));
  while (!rest.empty()) {
    line = next_line(&rest);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    const size_t start = value.find_first_not_of(' ');
    if (start != std::string_view::npos) value.remove_prefix(start);  // all blanks: kept
    request.headers[name] = std::string(value);
  }
  return request;
}

std::string gena_service_of_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/renderer/";
  for (size_t at = path.find(kPrefix); at != std::string_view::npos;
       at = path.find(kPrefix, at + 1)) {
    const size_t start = at + kPrefix.size();
    size_t end = start;
    while (end < path.size() && is_word_char(path[end])) ++end;
    if (end > start) return std::string(path.substr(start, end - start));
  }
  return std::string();
}

GenaResponse route_gena_request(const Config& config, const std::string& method,
                                const std::string& service, const GenaHeaders& headers,
                                const std::string& peer) {
  if (method == "SUBSCRIBE") return handle_subscribe(config, service, headers, peer);
  if (method == "UNSUBSCRIBE") return handle_unsubscribe(headers);
  return status_only(405);
}

GenaResponse handle_subscribe(const Config& config, const std::string& service,
                              const GenaHeaders& headers, const std::string& peer) {
  const std::string sid_header = header_or_empty(headers, "sid");
  if (!sid_header.empty()) return renew(sid_header);

  const std::string callback = header_or_empty(headers, "callback");
  const size_t lt = callback.find('<');
  const size_t gt = callback.find('>', lt == std::string::npos ? 0 : lt);
  if (lt == std::string::npos || gt == std::string::npos || gt == lt + 1) return status_only(412);
  const std::string url = callback.substr(lt + 1, gt - lt - 1);
  const std::string refusal = callback_refusal(url, peer);
  if (!refusal.empty()) {
    if (logging_on()) {
      log_line(LOG_WARN, "gena",
               "SUBSCRIBE from " + peer + " refused: callback " + url + " (" + refusal + ")");
    }
    return status_only(412);
  }
  const std::string user_agent = header_or_empty(headers, "user-agent");
  const bool standard = wants_standard_eventing(user_agent, url);

  const std::string id = new_subscription_id();
  if (id.empty()) {
    if (logging_on()) log_line(LOG_ERROR, "gena", "SUBSCRIBE failed: the random source failed");
    return status_only(500);
  }
  const std::string sid = "uuid:" + id;
  {
    // One pass under one lock: two controllers subscribing at once cannot both stay.
    std::lock_guard<std::mutex> lock(subscription_mutex());
    SubscriptionTable& table = subscription_table();
    const std::string host = callback_host(url);
    take_over_locked(table, host);
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.service == service && it->second.callback_url == url) {
        if (logging_on()) {
          log_line(LOG_INFO, "gena",
                   "SUBSCRIBE replaces " + service + " SID=" + it->first + " (same callback " +
                       url + ")");
        }
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    keep_host_share_locked(table, host);
    if (!make_room_locked(table)) {
      if (logging_on()) {
        log_line(LOG_WARN, "gena",
                 "SUBSCRIBE refused: " + std::to_string(kMaxSubscriptions) +
                     " subscriptions are the most this renderer keeps");
      }
      return status_only(503);
    }
    Subscription& sub = table[sid];
    sub = Subscription();
    sub.callback_url = url;
    sub.service = service;
    sub.expiry = gena_now() + kSubscriptionSeconds;
    sub.standard_eventing = standard;
    sub.sending = !standard;  // events raised meanwhile queue behind the initial one
    sub.user_agent = user_agent;
    sub.touched = ++touch_count;
  }
  if (logging_on()) {
    log_line(LOG_INFO, "gena",
             "SUBSCRIBE accepted: " + service + " SID=" + sid + " callback=" + url +
                 " user-agent=\"" + user_agent + "\" eventing=" +
                 (standard ? "standard" : "JPLAY-compatible"));
  }
  if (standard) {
    start_gena_thread([config, sid] { delayed_initial_event(config, sid); });
  } else {
    send_initial_event(config, sid);  // before the reply, as JPLAY expects
  }
  GenaResponse r;
  r.headers["SID"] = sid;
  r.headers["TIMEOUT"] = kTimeoutHeader;
  return r;
}

GenaResponse handle_unsubscribe(const GenaHeaders& headers) {
  const std::string sid = header_or_empty(headers, "sid");
  if (sid.empty()) return status_only(412);
  {
    std::lock_guard<std::mutex> lock(subscription_mutex());
    if (subscription_table().erase(sid) == 0) return status_only(412);
  }
  if (logging_on()) log_line(LOG_INFO, "gena", "UNSUBSCRIBE: SID=" + sid);
  return GenaResponse();
}

const char* gena_reason_phrase(int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "OK";
  }
}

std::string gena_response_text(const GenaResponse& response) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     gena_reason_phrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += response.body;
  return text;
}

void write_gena_response(Socket s, const GenaResponse& response) {
  send_all(s, gena_response_text(response));
}

std::string new_subscription_id() {
  unsigned char bytes[16];
  if (!platform::system_random_bytes(bytes, sizeof bytes)) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0xf];
  }
  return id;
}

bool is_jplay_subscriber(std::string_view user_agent, std::string_view callback_url) {
  if (ascii_lower(user_agent).find("jplay") != std::string::npos) return true;
  std::string host, path;
  int port = 0;
  return parse_http_url(callback_url, host, port, path) && path == "/event";
}

bool wants_standard_eventing(std::string_view user_agent, std::string_view callback_url) {
  return !is_jplay_subscriber(user_agent, callback_url);
}
