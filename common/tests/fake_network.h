// A scripted stand-in for the system's adapter list and internet answer, installed for
// the life of the object; and builders for adapters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/netif.h"
#include "platform/system.h"

inline uint32_t ipv4(const std::string& text) {
  uint32_t a = 0;
  platform::parse_ipv4(text, &a);
  return a;
}

// An Ethernet adapter that is up, with one preferred address and a default gateway.
inline platform::Adapter lan_adapter(const std::string& name, const std::string& address,
                                     const std::string& gateway = "192.168.1.1") {
  platform::Adapter a;
  a.name = name;
  a.up = true;
  a.multicast = true;
  a.ipv4.push_back({ipv4(address), 24, true});
  a.gateways.push_back(ipv4(gateway));
  return a;
}

inline platform::Adapter loopback_adapter() {
  platform::Adapter a = lan_adapter("lo", "127.0.0.1", "127.0.0.1");
  a.loopback = true;
  a.multicast = false;
  return a;
}

struct NetworkState {
  std::vector<platform::Adapter> adapters;
  bool internet = false;
  bool listing_fails = false;
};

class FakeNetwork : public platform::NetworkProvider {
 public:
  explicit FakeNetwork(NetworkState state = {}) : state_(std::move(state)) {
    platform::set_network_provider(this);
  }
  ~FakeNetwork() override { platform::set_network_provider(nullptr); }

  // Replaces the state; the next look at the network sees it.
  void set(NetworkState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = std::move(state);
  }
  // Chooses the state for each adapter listing by its number (1 = first).
  void script(std::function<NetworkState(int)> by_call) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(by_call);
  }
  // Blocks until the adapters have been listed at least n times.
  void wait_for_listings(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return listings_ >= n; });
  }
  int listings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listings_;
  }
  // Monotonic time of each listing, in order.
  std::vector<uint64_t> listing_times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

  bool list_adapters(std::vector<platform::Adapter>* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++listings_;
    times_.push_back(platform::monotonic_ms());
    if (script_) state_ = script_(listings_);
    changed_.notify_all();
    if (state_.listing_fails) return false;
    *out = state_.adapters;
    return true;
  }
  bool internet_connectivity() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.internet;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  NetworkState state_;
  std::function<NetworkState(int)> script_;
  int listings_ = 0;
  std::vector<uint64_t> times_;
};
