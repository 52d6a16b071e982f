// A loopback control point for GENA tests of both programs: an event callback server that
// records the NOTIFYs it gets (answering, holding them unanswered, or closing), and raw
// exchanges with an event port from a chosen loopback source address.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/gena.h"
#include "common/net.h"
#include "platform/net.h"

namespace genatest {

// Asked as each request arrives (a test's own state at that moment); nullptr: nothing.
inline int (*&arrival_probe())() {
  static int (*probe)() = nullptr;
  return probe;
}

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
  int holds_at_arrival = 0;  // what arrival_probe() said when it arrived (0 without one)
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
      r.holds_at_arrival = arrival_probe() ? arrival_probe()() : 0;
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

}  // namespace genatest
