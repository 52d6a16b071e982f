// Helpers of the renderer's GENA tests: the loopback control point of
// common/testing/gena_control_point.h, the event listener on a free port and a log
// captured in a file.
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
#include "common/testing/log_capture.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "common/config/config.h"
#include "common/testing/gena_control_point.h"
#include "renderer/upnp/gena.h"
#include "renderer/playback/player_events.h"

namespace genatest {

// The control point notes the player's holds as each request arrives.
inline const bool kArrivalProbeSet = (arrival_probe() = playerevents::hold_count, true);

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

using testsupport::LogCapture;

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
