// A one-connection HTTP peer on 127.0.0.1 for client tests: it reads one request (head
// and Content-Length body), then answers as its mode says. Runs on its own thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/system.h"

class LoopbackPeer {
 public:
  enum class Mode {
    kReplyAndClose,  // send the reply, close
    kReplyAndHold,   // send the reply, keep the connection until the client closes
    kCloseAtOnce,    // accept and close without reading
    kTrickle,        // read the request, then send one byte every 5 ms for ever
  };

  explicit LoopbackPeer(std::string reply, Mode mode = Mode::kReplyAndClose)
      : reply_(std::move(reply)), mode_(mode) {
    listener_ = platform::tcp_socket();
    platform::socket_bind(listener_, {platform::kIpv4Loopback, 0});
    platform::socket_listen(listener_, 4);
    platform::Ipv4Endpoint local;
    platform::socket_local_endpoint(listener_, &local);
    port_ = local.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() { finish(); }

  int port() const { return port_; }
  // Ends the peer and gives the request it read.
  std::string finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    platform::socket_close(listener_);
    listener_ = platform::kInvalidSocket;
    return request_;
  }

 private:
  // Waits in short slices so that finish() ends every wait.
  bool wait_readable(platform::Socket s) {
    while (!stop_) {
      const int r = platform::socket_wait(s, platform::kWaitReadable, 20);
      if (r != 0) return r > 0;
    }
    return false;
  }

  void read_request(platform::Socket c) {
    char buf[4096];
    for (;;) {
      const size_t head_end = request_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t at = request_.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
        if (request_.size() >= head_end + 4 + length) return;
      }
      if (!wait_readable(c)) return;
      const long n = platform::socket_recv(c, buf, sizeof buf);
      if (n <= 0) return;
      request_.append(buf, static_cast<size_t>(n));
    }
  }

  void send_text(platform::Socket c, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size() && !stop_) {
      const long n = platform::socket_send(c, text.data() + sent, text.size() - sent);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void serve() {
    if (!wait_readable(listener_)) return;
    const platform::Socket c = platform::socket_accept(listener_, nullptr);
    if (c == platform::kInvalidSocket) return;
    platform::socket_set_timeouts(c, 2000, 2000);
    if (mode_ != Mode::kCloseAtOnce) {
      read_request(c);
      send_text(c, reply_);
    }
    if (mode_ == Mode::kReplyAndHold) {
      char buf[256];
      while (wait_readable(c) && platform::socket_recv(c, buf, sizeof buf) > 0) {
      }
    }
    while (mode_ == Mode::kTrickle && !stop_) {
      if (platform::socket_send(c, "x", 1) != 1) break;
      platform::sleep_ms(5);
    }
    platform::socket_close(c);
  }

  std::string reply_;
  Mode mode_;
  platform::Socket listener_ = platform::kInvalidSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::string request_;  // written by the peer thread, read after join
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int closed_loopback_port() {
  const platform::Socket s = platform::tcp_socket();
  platform::socket_bind(s, {platform::kIpv4Loopback, 0});
  platform::Ipv4Endpoint local;
  platform::socket_local_endpoint(s, &local);
  platform::socket_close(s);
  return local.port;
}
