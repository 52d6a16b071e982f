// The GENA event port shared by both programs: accepting, reading one request head,
// writing the reply, and the helpers of subscriptions.
#include "common/gena.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "common/http_client.h"
#include "common/log.h"
#include "common/task_queue.h"
#include "common/text.h"
#include "platform/system.h"
#include "platform/thread_priority.h"

namespace {

constexpr int kListenBacklog = 16;
constexpr size_t kRecvChunk = 2048;
// Tested before each receive, so a head can grow to at most 16384 + 2048 = 18432 bytes.
constexpr size_t kMaxHeadBytes = 16384;
constexpr uint32_t kAcceptRetryMs = 50;   // after a failed accept (out of descriptors, ...)
constexpr int kResponseSendMs = 5000;     // a peer that reads nothing cannot keep a thread
constexpr int kBusyReplySendMs = 1000;    // the 503 goes out on the listener thread

// Connections accepted but not yet answered, counted over every listener in the process.
std::atomic<int> active_connections{0};
std::atomic<bool> busy_logged{false};  // one WARN per run of refused connections
std::atomic<int64_t (*)()> test_clock{nullptr};

// The lower bound of 1 keeps a small test scale from rounding a wait down to 0.
int scaled_ms(uint32_t ms) {
  return std::max(1, static_cast<int>(ms * platform::test_wait_scale()));
}

// Takes a blank line ended by CR LF or by bare LF. The whole buffer is searched each time, so an
// end mark split across two receives is still found.
bool head_complete(const std::string& buffer) {
  return (buffer.size() > 3 && buffer.find("\r\n\r\n") != std::string::npos) ||
         (buffer.size() > 1 && buffer.find("\n\n") != std::string::npos);
}

// Reads the request head within one overall deadline. False when the peer closed, failed
// or stayed silent before the head was complete (no answer is given then).
bool read_head(Socket s, std::string* buffer) {
  // Fixed once for the whole head: each wait below gets only the time left, so a peer that sends a
  // byte now and then cannot extend it.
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

// Without a line feed the remainder is the line and rest becomes empty, which is what ends the
// caller's loop. The views point into the caller's text and must not outlive it.
std::string_view next_line(std::string_view* rest) {
  const size_t lf = rest->find('\n');
  std::string_view line = rest->substr(0, lf);
  *rest = lf == std::string_view::npos ? std::string_view() : rest->substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Skips leading blanks and leaves rest at the blank after the word, so repeated calls walk along
// the line. An empty result means that no word was left.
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

// "Sat, 26 Dec 2026 22:18:36 GMT" for now.
std::string http_date_now() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // Cut to whole seconds so that no fraction reaches the text; the part beyond the start of the
  // UTC day is then the time of day. The names come from the tables above, since the date must be
  // English in any locale.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{now - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

}  // namespace

Socket open_gena_socket(uint32_t port, const std::string& bind_error) {
  const Socket s = platform::tcp_socket();
  if (s == kInvalidSocket) {
    if (logging_on()) log_line(LOG_ERROR, "event-server", "could not create event listener socket");
    return kInvalidSocket;
  }
  // Address reuse as the HTTP servers have it: the closes of answered connections hold the
  // port for a while, and a restart must not lose eventing to them. A port taken by a
  // listening program still fails the bind.
  platform::socket_set_reuse_address(s, true);
  const platform::Ipv4Endpoint at{platform::kIpv4Any, static_cast<uint16_t>(port)};
  // The range test has to come before the bind because the cast above wraps: port 65616 would
  // otherwise listen on 80.
  if (port > 65535 || platform::socket_bind(s, at) != 0 ||
      platform::socket_listen(s, kListenBacklog) != 0) {
    if (logging_on()) log_line(LOG_ERROR, "event-server", bind_error);
    close_socket(s);
    return kInvalidSocket;
  }
  return s;
}

// Blocks the calling thread until the listener is closed, and answers each admitted connection on
// a thread of its own. Those threads are detached, so some may still be running when this returns.
void serve_gena_connections(Socket listener, const GenaEndpoint& endpoint) {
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
    // The slot is taken first and tested on the count before it, so two listeners cannot both get
    // the last one. With a limit of 8, the caller that sees 7 is admitted and the one that sees 8
    // gives its slot back.
    if (active_connections.fetch_add(1) >= kMaxGenaConnections) {
      active_connections.fetch_sub(1);
      if (!busy_logged.exchange(true) && logging_on()) {
        log_line(LOG_WARN, "event-server",
                 "too many event connections at once (" + std::to_string(kMaxGenaConnections) +
                     "): answering 503 until some end");
      }
      platform::socket_set_timeouts(c, 0, kBusyReplySendMs);
      write_gena_response(c, gena_status(503), endpoint.server);
      close_socket(c);
      continue;
    }
    // An admitted connection ends the run of refusals, so the next refusal is logged again.
    busy_logged.store(false);
    std::string text = platform::format_ipv4(peer.address);
    // Endpoint and peer text are captured by value because the detached thread can outlive this
    // pass of the loop and the caller's endpoint.
    const bool started = start_gena_thread([endpoint, c, text = std::move(text)] {
      below_normal_priority_once();
      const std::function<void()> after = answer_gena_connection(c, text, endpoint);
      // The connection is over: an initial event sent now holds no connection slot.
      active_connections.fetch_sub(1);
      if (after) after();
    });
    // The body never ran, so the slot and the socket it would have released are released here.
    if (!started) {
      active_connections.fetch_sub(1);
      close_socket(c);
    }
  }
}

int gena_connection_count() { return active_connections.load(); }

// Takes over the socket and closes it on both paths. The handler's follow-up is returned, not run,
// so that an initial event can leave only after the reply carrying the subscription's SID has been
// sent.
std::function<void()> answer_gena_connection(Socket s, const std::string& peer,
                                             const GenaEndpoint& endpoint) {
  platform::socket_set_timeouts(s, 0, kResponseSendMs);
  std::string head;
  if (!read_head(s, &head)) {
    close_socket(s);
    return {};
  }
  GenaResponse response = endpoint.handler(parse_gena_request(head), peer);
  write_gena_response(s, response, endpoint.server);
  // Ends the sending side before the close, so the peer sees a regular end of data after the
  // reply.
  platform::socket_shutdown(s, platform::kShutdownSend);
  close_socket(s);
  return std::move(response.after);
}

// Never fails: missing words leave method or path empty, lines without a colon are skipped, and
// the protocol version is not looked at. Judging the request is left to the handler.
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
    // Names are stored in lower case, so lookups must use lower case too. When a header is
    // repeated, the last value wins.
    request.headers[name] = std::string(value);
  }
  return request;
}

// A missing header and one with an empty value look the same to the caller.
std::string gena_header(const GenaHeaders& headers, const char* name) {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

GenaResponse gena_status(int32_t status) {
  GenaResponse r;
  r.status = status;
  return r;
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

// An empty server text leaves out DATE as well as SERVER. The length is taken from the body in
// bytes, so the body must be final by now.
std::string gena_response_text(const GenaResponse& response, const std::string& server) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     gena_reason_phrase(response.status) + "\r\n";
  if (!server.empty()) {
    text += "DATE: " + http_date_now() + "\r\n";
    text += "SERVER: " + server + "\r\n";
  }
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += response.body;
  return text;
}

void write_gena_response(Socket s, const GenaResponse& response, const std::string& server) {
  send_all(s, gena_response_text(response, server));
}

// Sixteen random bytes give 32 hex digits, and hyphens before bytes 4, 6, 8 and 10 make the
// 8-4-4-4-12 form of 36 characters. All 128 bits stay random. Empty when the random source fails.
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

// The header may list several URLs, each in angle brackets; just the first is used. With the
// brackets at positions 0 and 10, the 9 characters between them are returned. Empty when either
// bracket is missing.
std::string first_callback_url(std::string_view callback) {
  const size_t lt = callback.find('<');
  if (lt == std::string_view::npos) return std::string();
  const size_t gt = callback.find('>', lt);
  if (gt == std::string_view::npos) return std::string();
  return std::string(callback.substr(lt + 1, gt - lt - 1));
}

// Returns the reason for refusing, or an empty text when the URL is accepted.
std::string callback_refusal(const std::string& url, const std::string& peer) {
  for (const char c : url) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and count
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return "blank or control character";
  }
  std::string host, path;
  int port = 0;
  if (!parse_http_url(url, host, port, path)) return "not a plain http:// URL";
  // Compared as text with the peer's dotted address, so a host name is refused even if it resolves
  // to that address. Events thus go only to the machine that subscribed.
  if (host != peer) return "host is not the subscriber's address " + peer;
  if (port < 1 || port > 65535) return "no usable port";
  return std::string();
}

// Empty both for a missing callback and for a refused one; only the refusal is logged.
std::string subscribe_callback_url(const GenaHeaders& headers, const std::string& peer) {
  const std::string url = first_callback_url(gena_header(headers, "callback"));
  if (url.empty()) return url;
  const std::string refusal = callback_refusal(url, peer);
  if (refusal.empty()) return url;
  if (logging_on()) {
    log_line(LOG_WARN, "gena",
             "SUBSCRIBE from " + peer + " refused: callback " + url + " (" + refusal + ")");
  }
  return std::string();
}

// Callers must check for an empty result, which means that no subscription can be made.
std::string new_sid() {
  const std::string id = new_subscription_id();
  if (id.empty()) {
    if (logging_on()) log_line(LOG_ERROR, "gena", "SUBSCRIBE failed: the random source failed");
    return id;
  }
  return "uuid:" + id;
}

std::string callback_host(std::string_view url) {
  std::string host, path;
  int port = 0;
  if (!parse_http_url(url, host, port, path)) return std::string();
  return host;
}

// Wall-clock seconds since 1970, on the same scale as the expiry that gena_send compares with it.
int64_t gena_now() {
  if (int64_t (*clock)() = test_clock.load()) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_gena_clock_for_tests(int64_t (*clock)()) { test_clock.store(clock); }

// On false the body has not run and never will, so the caller must undo whatever it had prepared
// for it.
bool start_gena_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      // Threads inherit a lowered priority here; senders and initial events run at normal.
      platform::set_current_thread_priority(platform::ThreadPriority::kNormal);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

int gena_notify_timeout_ms() {
  return std::max(1, static_cast<int>(kNotifyTimeoutMs * platform::test_wait_scale()));
}

// True hands delivery to the caller; false means the subscription is gone or a sender is already
// at work. The front form returns true whatever the sending flag says and leaves the flag alone.
bool gena_enqueue(const GenaDelivery& delivery, const std::string& sid, std::string body,
                  bool at_front) {
  std::lock_guard<std::mutex> lock(*delivery.mutex);
  GenaDeliveryState* sub = delivery.find(sid);
  if (sub == nullptr) return false;
  while (sub->pending.size() >= delivery.max_pending) sub->pending.pop_front();
  if (at_front) {
    sub->pending.push_front(std::move(body));
    return true;
  }
  sub->pending.push_back(std::move(body));
  if (sub->sending) return false;  // the running sender picks it up
  // Set under the same lock as the test above, so two threads queueing at once cannot both become
  // the sender.
  sub->sending = true;
  return true;
}

// Sends the waiting bodies one after another on the calling thread, which keeps them in queue
// order.
void gena_drain(const GenaDelivery& delivery, const std::string& sid) {
  for (;;) {
    std::string body;
    {
      std::lock_guard<std::mutex> lock(*delivery.mutex);
      GenaDeliveryState* sub = delivery.find(sid);
      if (sub == nullptr) return;
      if (sub->pending.empty()) {
        // Cleared under the lock that found the queue empty: a body queued just before is seen
        // here, and one queued just after finds the flag down and starts a new sender.
        sub->sending = false;
        return;
      }
      // Taken off the queue before sending, so a body whose delivery fails is not tried again.
      body = std::move(sub->pending.front());
      sub->pending.pop_front();
    }
    if (!gena_send(delivery, sid, body)) return;
  }
}

// True means that the subscription still exists, not that the event arrived. The lock is held to
// copy the target and again to record the result, but not during the request, so a slow subscriber
// does not block the others.
bool gena_send(const GenaDelivery& delivery, const std::string& sid, const std::string& body) {
  std::string url;
  uint32_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(*delivery.mutex);
    const GenaDeliveryState* sub = delivery.find(sid);
    if (sub == nullptr) return false;
    url = sub->callback_url;
    seq = sub->seq;
  }
  std::string host, path;
  int port = 0;
  if (!parse_http_url(url, host, port, path)) {
    if (logging_on()) {
      log_line(LOG_WARN, "gena", delivery.url_error_prefix + "could not parse callback URL " + url);
    }
    // Leaves the record as it was: no failure is counted and SEQ stays, and gena_drain goes on to
    // the next body.
    return true;
  }
  const HttpHeaders headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                               {"NT", "upnp:event"},
                               {"NTS", "upnp:propchange"},
                               {"SEQ", std::to_string(seq)},
                               {"SID", sid}};
  const HttpReply reply =
      http_request(host, port, "NOTIFY", path, headers, body, gena_notify_timeout_ms());
  const int64_t now = gena_now();

  std::lock_guard<std::mutex> lock(*delivery.mutex);
  // Looked up again because the record may have been erased or moved while the lock was free.
  GenaDeliveryState* sub = delivery.find(sid);
  if (sub == nullptr) return false;  // unsubscribed or taken over meanwhile
  const uint32_t before = sub->failures;
  sub->failures = reply.ok ? 0 : before + 1;
  // Gets the failure count from before as well as the updated record, so it can tell a first
  // failure (0, now 1) from a recovery (3, now 0). It runs with the mutex held and must not lock
  // it again.
  if (delivery.on_result) delivery.on_result(sid, *sub, seq, reply.ok ? "" : reply.error, before);
  // A failure alone does not end a subscription, nor does expiry after a successful send. With
  // expiry 1000, a failure at 1000 keeps it and one at 1001 removes it.
  if (!reply.ok && sub->expiry < now) {
    // Called before the erase, while the record can still be read, and also under the mutex.
    if (delivery.on_drop) delivery.on_drop(sid, *sub);
    delivery.erase(sid);
    return false;
  }
  // Advances after a failed send too, so the subscriber can notice the lost event from the gap in
  // SEQ.
  ++sub->seq;
  return true;
}
