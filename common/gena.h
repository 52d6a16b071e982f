// What both programs' GENA eventing share: the event port's listener (one detached thread
// per connection, at most kMaxGenaConnections at once), request heads, replies, SIDs, the
// callback rule, the clock and the start of delivery threads. Each program brings its own
// subscription table and answers through a GenaEndpoint.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/net.h"

inline constexpr int kMaxGenaConnections = 32;         // requests handled at once
inline constexpr uint32_t kGenaHeadTimeoutMs = 10000;  // a request head must arrive within it
inline constexpr uint32_t kNotifyTimeoutMs = 5000;     // connect, send and each receive

// Request header names lower-cased, to their values.
using GenaHeaders = std::map<std::string, std::string>;

// The answer to one request; headers are written in name order. after runs on the
// connection thread once the reply went out and the socket is closed (initial events).
struct GenaResponse {
  int32_t status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  std::function<void()> after;
};

// One request head as read from the event port.
struct GenaRequest {
  std::string method;
  std::string path;
  GenaHeaders headers;
};

// How one program answers on its event port. server: when not empty, every reply carries
// a DATE line and this SERVER value after its status line.
struct GenaEndpoint {
  std::function<GenaResponse(const GenaRequest& request, const std::string& peer)> handler;
  std::string server;
};

// The listening socket on 0.0.0.0:port (0: any free port) with address reuse;
// kInvalidSocket when it cannot be made, after an ERROR line: "could not create event
// listener socket", or bind_error when the port cannot be had.
Socket open_gena_socket(uint32_t port, const std::string& bind_error);
// Accepts connections on the socket and hands each to a detached thread, at most
// kMaxGenaConnections at once (the rest are answered 503). Returns once the socket stops
// being a listening socket (shut down or closed by the caller).
void serve_gena_connections(Socket listener, const GenaEndpoint& endpoint);
// One accepted connection: reads the head (no answer when it does not come whole within
// kGenaHeadTimeoutMs), answers and closes the socket. Returns the reply's after action,
// for the caller to run (empty when none).
std::function<void()> answer_gena_connection(Socket s, const std::string& peer,
                                             const GenaEndpoint& endpoint);
// Connection threads running now.
int gena_connection_count();

// Splits a received head (request line and header lines).
GenaRequest parse_gena_request(std::string_view head);
// The header's value, empty when absent.
std::string gena_header(const GenaHeaders& headers, const char* name);
GenaResponse gena_status(int32_t status);

// "OK", "Method Not Allowed", "Precondition Failed", "Internal Server Error",
// "Service Unavailable"; "OK" for any other code.
const char* gena_reason_phrase(int32_t status);
// Status line, (DATE and SERVER when server is not empty), headers, Content-Length,
// "Connection: close", empty line, body.
std::string gena_response_text(const GenaResponse& response, const std::string& server = "");
// Sends gena_response_text; a failed send is ignored.
void write_gena_response(Socket s, const GenaResponse& response, const std::string& server = "");

// 32 lower-case hex digits from the system's cryptographic source in groups 8-4-4-4-12;
// empty when the source failed.
std::string new_subscription_id();
// The URL between the first "<" of a CALLBACK value and the next ">"; empty when there is
// none or nothing lies between.
std::string first_callback_url(std::string_view callback);
// Why a callback URL is refused; empty when it is usable. Only the subscriber's own
// address is accepted, so that nobody can make a program send requests elsewhere.
std::string callback_refusal(const std::string& url, const std::string& peer);
// The callback URL of a new SUBSCRIBE from peer: the first URL of its CALLBACK header when
// callback_refusal accepts it (a refusal is logged); empty when there is none or it is
// refused, which is answered 412.
std::string subscribe_callback_url(const GenaHeaders& headers, const std::string& peer);
// "uuid:" + new_subscription_id(); empty (logged) when the random source failed, which is
// answered 500.
std::string new_sid();
// The host of an "http://" callback URL as parse_http_url takes it; empty when it refuses
// the URL.
std::string callback_host(std::string_view url);

// Seconds since 1970 (UTC); tests may put in a clock of their own (nullptr: the real one).
int64_t gena_now();
void set_gena_clock_for_tests(int64_t (*clock)());

// Starts a detached thread at normal priority (it does not keep a lowered creator's
// priority where the system lets it rise); false when no thread could be made.
bool start_gena_thread(std::function<void()> body);

// ---- NOTIFY delivery ----

// What delivery keeps of every subscription; each program's record derives from it.
struct GenaDeliveryState {
  std::string callback_url;  // the first URL of CALLBACK, without its angle brackets
  uint32_t seq = 0;          // SEQ of the next NOTIFY; wraps from 4294967295 to 0
  int64_t expiry = 0;        // seconds since 1970; an unreachable subscriber is dropped after it
  uint32_t failures = 0;     // NOTIFYs in a row without an answer
  // A sender owns the queue: one subscription's NOTIFYs go out one at a time, in SEQ order.
  bool sending = false;
  std::deque<std::string> pending;  // bodies waiting, oldest first
};

// One program's subscription table as delivery sees it, and what its delivery differs in.
// The table's mutex is held for lookups and changes only, never across a send.
struct GenaDelivery {
  std::mutex* mutex = nullptr;
  // Under *mutex: the subscription of a SID (nullptr when it is gone), and its removal.
  std::function<GenaDeliveryState*(const std::string& sid)> find;
  std::function<void(const std::string& sid)> erase;
  size_t max_pending = 16;  // the newest win
  std::string url_error_prefix;  // of the WARN line "<prefix>could not parse callback URL <url>"
  // Under *mutex after each exchange (failures already counted): the program's log lines.
  std::function<void(const std::string& sid, const GenaDeliveryState& sub, uint32_t seq,
                     const std::string& error, uint32_t failures_before)>
      on_result;
  // Under *mutex, just before an expired subscription whose NOTIFY failed is dropped.
  std::function<void(const std::string& sid, const GenaDeliveryState& sub)> on_drop;
};

// Puts the body into the subscription's queue, dropping the oldest beyond max_pending; at
// the front for an initial event whose sender already holds the sending flag. True when
// the caller is now to send the queue (it holds the flag); false when a sender runs or the
// subscription is gone.
bool gena_enqueue(const GenaDelivery& delivery, const std::string& sid, std::string body,
                  bool at_front = false);
// Sends the queue on the calling thread, which holds the sending flag, until it is empty
// (the flag then cleared) or the subscription is gone.
void gena_drain(const GenaDelivery& delivery, const std::string& sid);
// One NOTIFY exchange (the five headers, SEQ, kNotifyTimeoutMs) with SEQ and failure
// bookkeeping; drops an unreachable subscriber whose expiry has passed. False when the
// subscription is gone (before or because of it).
bool gena_send(const GenaDelivery& delivery, const std::string& sid, const std::string& body);
// kNotifyTimeoutMs, scaled in tests.
int gena_notify_timeout_ms();
