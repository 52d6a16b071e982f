// Load on GENA eventing: many RenderingControl subscribers on loopback, some of which
// never answer their NOTIFYs, and a long run of volume changes. Every answering
// subscriber must receive every event, in SEQ order, with the volume of that change;
// resident memory must stay bounded. Prints the delivery latency (change to arrival).
// Fails (exit 1) otherwise.
//   gena_load [--subscribers N] [--silent N] [--changes N]
// All subscribers are on one host, which keeps at most kMaxSubscriptionsPerHost: the oldest
// give way to newer ones and are counted as such (a full table would answer 503).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/system.h"
#include "common/config/config.h"
#include "renderer/host/engine_client.h"
#include "renderer/upnp/gena.h"

namespace {

// The address sanitizer's quarantine holds freed memory back, so resident memory says
// little there; the bound only means something in a plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMaxGrowthMb = 4096;
#else
constexpr double kMaxGrowthMb = 64;
#endif

constexpr uint32_t kLoopback = 0x7f000001;

struct Arrival {
  uint32_t seq = 0;
  int volume = -1;
  uint64_t at_us = 0;
};

// Reads one request head and its Content-Length body; false when none came whole.
bool read_notify(Socket s, std::string* head, std::string* body) {
  std::string data;
  char buf[8192];
  for (;;) {
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      const GenaRequest r = parse_gena_request(std::string_view(data).substr(0, end + 4));
      const auto it = r.headers.find("content-length");
      const size_t length = it == r.headers.end() ? 0 : std::strtoul(it->second.c_str(), nullptr, 10);
      if (data.size() >= end + 4 + length) {
        *head = data.substr(0, end + 4);
        *body = data.substr(end + 4, length);
        return true;
      }
    }
    const long n = platform::socket_recv(s, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
}

// The Volume value in a RenderingControl LastChange body; -1 without one.
int volume_of(const std::string& body) {
  const std::string key = "Volume channel=&quot;Master&quot; val=&quot;";
  const size_t at = body.find(key);
  return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + key.size());
}

// One subscriber's event callback server on 127.0.0.1. An answering one records each
// NOTIFY and answers 200; a silent one reads it and never answers (the socket is kept
// open until the end, so the sender waits out its time-out).
class Subscriber {
 public:
  explicit Subscriber(bool answers) : answers_(answers) {
    listener_ = platform::tcp_socket();
    platform::socket_bind(listener_, {kLoopback, 0});
    platform::socket_listen(listener_, 16);
    platform::Ipv4Endpoint at;
    platform::socket_local_endpoint(listener_, &at);
    port_ = at.port;
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Subscriber() {
    platform::socket_shutdown(listener_, platform::kShutdownBoth);
    thread_.join();
    platform::socket_close(listener_);
    for (const Socket s : held_) close_socket(s);
  }
  std::string callback() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cb"; }
  bool answers() const { return answers_; }
  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size();
  }

 private:
  void accept_loop() {
    for (;;) {
      const Socket c = platform::socket_accept(listener_, nullptr);
      if (c == kInvalidSocket) return;
      platform::socket_set_recv_timeout(c, 10000);
      std::string head, body;
      const bool whole = read_notify(c, &head, &body);
      const uint64_t now = platform::monotonic_us();
      if (!answers_) {
        if (held_.size() < 64) {
          held_.push_back(c);
        } else {
          close_socket(c);
        }
        continue;
      }
      if (whole) {
        const GenaRequest r = parse_gena_request(head);
        const auto seq = r.headers.find("seq");
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back({seq == r.headers.end()
                                 ? UINT32_MAX
                                 : static_cast<uint32_t>(std::strtoul(seq->second.c_str(), nullptr, 10)),
                             volume_of(body), now});
      }
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      close_socket(c);
    }
  }

  bool answers_;
  Socket listener_ = kInvalidSocket;
  int port_ = 0;
  std::thread thread_;
  std::vector<Socket> held_;  // accept thread only
  std::mutex mutex_;          // guards arrivals_
  std::vector<Arrival> arrivals_;
};

std::string subscribe(int gena_port, const std::string& callback) {
  const Socket s = platform::tcp_socket();
  if (platform::socket_connect(s, {kLoopback, static_cast<uint16_t>(gena_port)}) != 0) {
    platform::socket_close(s);
    return "no connection";
  }
  platform::socket_set_timeouts(s, 10000, 10000);
  send_all(s, "SUBSCRIBE /renderer/RenderingControl/event HTTP/1.1\r\nHOST: 127.0.0.1\r\n"
              "CALLBACK: <" + callback + ">\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n");
  std::string reply = recv_all(s, 10000);
  close_socket(s);
  return reply;
}

std::string sid_of(const std::string& reply) {
  const size_t at = reply.find("\r\nSID: ");
  if (at == std::string::npos) return "";
  return reply.substr(at + 7, reply.find("\r\n", at + 7) - at - 7);
}

// The most bodies waiting in the queue of any of the given subscriptions.
size_t deepest_queue(const std::vector<std::string>& sids) {
  std::lock_guard<std::mutex> lock(subscription_mutex());
  size_t deepest = 0;
  for (const std::string& sid : sids) {
    const auto it = subscription_table().find(sid);
    if (it != subscription_table().end()) deepest = std::max(deepest, it->second.pending.size());
  }
  return deepest;
}

double percentile(std::vector<uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  int subscribers = 100;
  int silent = 20;
  int changes = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--subscribers") == 0) subscribers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--silent") == 0) silent = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--changes") == 0) changes = std::atoi(argv[i + 1]);
  }

  const Config config;
  const Socket listener = open_gena_listener(0);
  if (listener == kInvalidSocket) return 1;
  platform::Ipv4Endpoint at;
  platform::socket_local_endpoint(listener, &at);
  const int gena_port = at.port;
  std::thread gena([&] { serve_gena_listener(config, listener); });

  engine_set_volume(0);
  // The silent ones subscribe last, so they are certain to hold places in the table.
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::string> answering_sids;
  std::vector<Subscriber*> answering;
  int refused = 0;
  for (int i = 0; i < subscribers; ++i) {
    auto sub = std::make_unique<Subscriber>(i < subscribers - silent);
    const std::string reply = subscribe(gena_port, sub->callback());
    const std::string sid = sid_of(reply);
    if (sid.empty()) {
      if (reply.rfind("HTTP/1.1 503", 0) != 0) {
        std::printf("gena_load: FAIL subscribe answered %s\n", reply.substr(0, 80).c_str());
        return 1;
      }
      ++refused;
      continue;
    }
    if (sub->answers()) {
      answering_sids.push_back(sid);
      answering.push_back(sub.get());
    }
    subs.push_back(std::move(sub));
  }
  size_t gave_way = 0;  // the oldest of the host's subscriptions, past its share
  {
    std::lock_guard<std::mutex> lock(subscription_mutex());
    gave_way = subs.size() - subscription_table().size();
    for (size_t k = answering.size(); k-- > 0;) {
      if (subscription_table().count(answering_sids[k]) == 0) {
        answering.erase(answering.begin() + static_cast<std::ptrdiff_t>(k));
        answering_sids.erase(answering_sids.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
  std::printf("gena_load: %d subscribe requests, %zu kept (%zu answering, %zu silent), "
              "%zu gave way to newer ones of their host, %d refused 503 (table full)\n",
              subscribers, subs.size() - gave_way, answering.size(),
              subs.size() - gave_way - answering.size(), gave_way, refused);

  // The initial events first.
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (Subscriber* s : answering) all = all && s->count() >= 1;
    if (all) break;
    platform::sleep_ms(10);
  }

  const uint64_t rss_start = platform::process_resident_bytes();
  uint64_t rss_peak = rss_start;
  std::vector<uint64_t> sent_at(static_cast<size_t>(changes));
  const uint64_t t0 = platform::monotonic_us();
  for (int i = 0; i < changes; ++i) {
    // Changes come as fast as the answering subscribers take them: their queues are kept
    // short of the limit where the oldest bodies would give way.
    for (int spin = 0; spin < 5000 && deepest_queue(answering_sids) >= kMaxPendingBodies / 2;
         ++spin) {
      platform::sleep_ms(1);
    }
    engine_set_volume(1 + i % 100);
    sent_at[static_cast<size_t>(i)] = platform::monotonic_us();
    notify_subscribers(config, 1);
    if (i % 100 == 0) rss_peak = std::max(rss_peak, platform::process_resident_bytes());
  }
  for (int i = 0; i < 3000; ++i) {
    bool all = true;
    for (Subscriber* s : answering) all = all && s->count() >= static_cast<size_t>(changes) + 1;
    if (all) break;
    platform::sleep_ms(10);
  }
  const double seconds = static_cast<double>(platform::monotonic_us() - t0) / 1e6;
  rss_peak = std::max(rss_peak, platform::process_resident_bytes());

  bool ok = true;
  std::vector<uint64_t> latencies;
  for (size_t k = 0; k < answering.size(); ++k) {
    const std::vector<Arrival> got = answering[k]->arrivals();
    if (got.size() != static_cast<size_t>(changes) + 1) {
      std::printf("gena_load: FAIL subscriber %zu received %zu of %d events\n", k, got.size(),
                  changes + 1);
      ok = false;
    }
    for (size_t e = 0; e < got.size(); ++e) {
      if (got[e].seq != e) {
        std::printf("gena_load: FAIL subscriber %zu event %zu has SEQ %u\n", k, e, got[e].seq);
        ok = false;
        break;
      }
      if (e == 0) continue;
      const int change = static_cast<int>(e) - 1;
      if (change >= changes || got[e].volume != 1 + change % 100) {
        std::printf("gena_load: FAIL subscriber %zu event %zu has volume %d\n", k, e,
                    got[e].volume);
        ok = false;
        break;
      }
      latencies.push_back(got[e].at_us - sent_at[static_cast<size_t>(change)]);
    }
  }
  const double growth_mb =
      (static_cast<double>(rss_peak) - static_cast<double>(rss_start)) / (1 << 20);
  std::printf("gena_load: %d changes in %.1f s, %zu NOTIFYs delivered to answering subscribers\n",
              changes, seconds, latencies.size());
  std::printf("gena_load: delivery latency median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              percentile(latencies, 0.5), percentile(latencies, 0.99),
              percentile(latencies, 1.0));
  std::printf("gena_load: resident memory %.1f MB at start, peak %+.1f MB\n",
              static_cast<double>(rss_start) / (1 << 20), growth_mb);
  if (growth_mb > kMaxGrowthMb) {
    std::printf("gena_load: FAIL resident memory grew %.1f MB\n", growth_mb);
    ok = false;
  }
  {
    // Silent subscribers' queues stay within their limit.
    std::lock_guard<std::mutex> lock(subscription_mutex());
    for (const auto& [sid, sub] : subscription_table()) {
      if (sub.pending.size() > kMaxPendingBodies) ok = false;
    }
  }

  platform::socket_shutdown(listener, platform::kShutdownBoth);
  gena.join();
  platform::socket_close(listener);
  {
    std::lock_guard<std::mutex> lock(subscription_mutex());
    subscription_table().clear();  // senders still waiting on silent ones then stop
  }
  subs.clear();
  wait_notify_idle(15000);
  std::printf("gena_load: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
