// Helpers of the GENA tests: a loopback control point that records the NOTIFYs it gets
// (answering, or holding them unanswered), the event listener on a free port, raw
// exchanges from a chosen loopback source address, and a log captured in a file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/net.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "common/config/config.h"
#include "renderer/upnp/gena.h"
#include "renderer/playback/player_events.h"

namespace genatest {

// 127.0.0.2 and 127.0.0.3 are loopback too: distinct hosts for take-over tests.
inline constexpr uint32_t kHostA = 0x7f000001;
inline constexpr uint32_t kHostB = 0x7f000002;
inline constexpr uint32_t kHostC = 0x7f000003;

// One request as the control point received it; header names lower-cased.
struct Received {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
  int holds_at_arrival = 0;  // playerevents holds alive when it arrived
};

inline std::string header(const Received& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string("<none>") : it->second;
}

// Reads one request (head and Content-Length body) from s; false when none came whole.
inline bool read_request(Socket s, Received* out) {
  platform::socket_set_recv_timeout(s, 10000);
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const GenaRequest request = parse_gena_request(data.substr(0, head_end + 4));
        out->method = request.method;
        out->path = request.path;
        out->headers = request.headers;
        const auto it = request.headers.find("content-length");
        length = it == request.headers.end() ? 0 : std::strtoul(it->second.c_str(), nullptr, 10);
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
      out->body = data.substr(head_end + 4, length);
      return true;
    }
    const long n = platform::socket_recv(s, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
}

// A control point's event callback server on address:free port.
class FakeControlPoint {
 public:
  explicit FakeControlPoint(uint32_t address = kHostA) : address_(address) {
    listener_ = platform::tcp_socket();
    platform::socket_bind(listener_, {address, 0});
    platform::socket_listen(listener_, 64);
    platform::Ipv4Endpoint at;
    platform::socket_local_endpoint(listener_, &at);
    port_ = at.port;
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeControlPoint() {
    platform::socket_shutdown(listener_, platform::kShutdownBoth);
    thread_.join();
    platform::socket_close(listener_);
    release(false);
  }
  std::string host() const { return platform::format_ipv4(address_); }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://" + host() + ":" + std::to_string(port_) + path;
  }
  // How later requests are treated: answered 200, held open unanswered, or closed
  // unanswered once read.
  enum class Mode { kAnswer, kHold, kClose };
  void set_mode(Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
  }
  // Answers (or just closes) every held connection.
  void release(bool answer = true) {
    std::vector<Socket> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (const Socket s : held) {
      if (answer) send_all(s, kAnswer);
      close_socket(s);
    }
  }
  // Waits (bounded) until n requests have arrived; returns those received by then.
  std::vector<Received> wait_for(size_t n, uint32_t ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  size_t held_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }

 private:
  static constexpr const char* kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

  void accept_loop() {
    for (;;) {
      const Socket c = platform::socket_accept(listener_, nullptr);
      if (c == kInvalidSocket) return;
      Received r;
      const bool whole = read_request(c, &r);
      r.holds_at_arrival = playerevents::hold_count();
      Mode mode = Mode::kAnswer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (whole) got_.push_back(r);
        mode = mode_;
        if (mode == Mode::kHold) held_.push_back(c);
      }
      arrived_.notify_all();
      if (mode == Mode::kAnswer) send_all(c, kAnswer);
      if (mode != Mode::kHold) close_socket(c);
    }
  }

  uint32_t address_;
  Socket listener_ = kInvalidSocket;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards the members below
  std::condition_variable arrived_;
  std::vector<Received> got_;
  std::vector<Socket> held_;
  Mode mode_ = Mode::kAnswer;
};

// The event listener on a free port of 0.0.0.0 (or the one given), ended on destruction.
class GenaServer {
 public:
  explicit GenaServer(Config config = Config(), uint32_t port = 0) : config_(std::move(config)) {
    listener_ = open_gena_listener(port);
    platform::Ipv4Endpoint at;
    platform::socket_local_endpoint(listener_, &at);
    port_ = at.port;
    thread_ = std::thread([this] { serve_gena_listener(config_, listener_); });
  }
  bool listening() const { return listener_ != kInvalidSocket; }
  ~GenaServer() {
    platform::socket_shutdown(listener_, platform::kShutdownBoth);
    thread_.join();
    platform::socket_close(listener_);
  }
  int port() const { return port_; }

 private:
  Config config_;
  Socket listener_ = kInvalidSocket;
  int port_ = 0;
  std::thread thread_;
};

// A connected socket from the source address to 127.0.0.1:port.
inline Socket connect_from(uint32_t from, int port) {
  const Socket s = platform::tcp_socket();
  platform::socket_bind(s, {from, 0});
  if (platform::socket_connect(s, {kHostA, static_cast<uint16_t>(port)}) != 0) {
    platform::socket_close(s);
    return kInvalidSocket;
  }
  platform::socket_set_timeouts(s, 20000, 20000);
  return s;
}

// Sends the request from the source address and reads the reply until the server closes.
inline std::string exchange(uint32_t from, int port, const std::string& request) {
  const Socket s = connect_from(from, port);
  if (s == kInvalidSocket) return "no connection";
  send_all(s, request);
  const std::string reply = recv_all(s, 20000);
  close_socket(s);
  return reply;
}

inline std::string subscribe_text(const std::string& service, const std::string& callback,
                                  const std::string& extra = "") {
  return "SUBSCRIBE /renderer/" + service + "/event HTTP/1.1\r\nHOST: 127.0.0.1\r\n"
         "CALLBACK: <" + callback + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n" + extra +
         "\r\n";
}

// The SID header of a reply ("" without one).
inline std::string sid_of(const std::string& reply) {
  const size_t at = reply.find("\r\nSID: ");
  if (at == std::string::npos) return "";
  const size_t start = at + 7;
  return reply.substr(start, reply.find("\r\n", start) - start);
}

inline void clear_subscriptions() {
  std::lock_guard<std::mutex> lock(subscription_mutex());
  subscription_table().clear();
}

inline size_t subscription_count() {
  std::lock_guard<std::mutex> lock(subscription_mutex());
  return subscription_table().size();
}

// A copy of one subscription; nothing when the table does not hold the SID.
inline std::optional<Subscription> find_subscription(const std::string& sid) {
  std::lock_guard<std::mutex> lock(subscription_mutex());
  const auto it = subscription_table().find(sid);
  if (it == subscription_table().end()) return std::nullopt;
  return it->second;
}

// Standard error (the log) goes to a file of its own while the object lives.
class LogCapture {
 public:
  LogCapture() {
    path_ = ::testing::TempDir() + "gena_log_" + std::to_string(platform::system_random_u32()) +
            ".log";
    platform::reopen_stream_append(stderr, path_);
    set_logging(true);
  }
  ~LogCapture() {
    platform::reopen_stream_append(stderr, "/dev/tty");
    platform::delete_file(path_);
  }
  std::string text() const { return platform::read_file(path_).value_or(""); }
  size_t count(const std::string& needle) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
};

// Fresh table, the real clock and short network waits for every test of a fixture.
class GenaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_subscriptions();
    set_gena_clock_for_tests(nullptr);
    setenv("ORVEL_TEST_WAIT_SCALE", "0.2", 1);  // NOTIFY 1 s, request head 2 s
  }
  void TearDown() override {
    clear_subscriptions();
    set_gena_clock_for_tests(nullptr);
    unsetenv("ORVEL_TEST_WAIT_SCALE");
  }
};

}  // namespace genatest
