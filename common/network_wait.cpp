// wait_for_network: passes over find_lan_address and has_internet_access, between them a
// wait on the network change watch of platform/netif.
#include "common/network_wait.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/net.h"
#include "platform/fs.h"
#include "platform/netif.h"
#include "platform/system.h"

// Holds the caller until a LAN address and internet access are there, or until the time allowed
// for internet access has run out. Each pass looks at both, logs a changed status and then sleeps
// on a watch that on_network_change can signal from another thread. The watch lives on the waiting
// thread's stack, and this mutex and pointer are how the signalling thread reaches it.
static std::mutex change_mutex;                       // guards change_watch
static platform::NetChangeWatch* change_watch = nullptr;  // set only while a wait runs

namespace {

constexpr uint32_t kPassMs = 15000;  // the longest pause between two looks at the network

double wait_scale() { return platform::test_wait_scale(); }

void log_network(int level, const std::string& message) {
  if (log_wanted(level)) log_line(level, "network", message);
}

// An empty result means nothing is left to wait for; the loop then logs the ready line instead.
std::string progress_text(const std::string& wanted, const std::string& lan, bool internet) {
  if (lan.empty() && !wanted.empty()) return "waiting for the network: address " + wanted + " not up yet";
  if (lan.empty()) return "waiting for the network: no LAN address yet";
  if (internet) return {};
  return "waiting for internet access (LAN address " + lan + ")";
}

}  // namespace

void on_network_change() {
  // The lock is held during the signal, so the waiting thread can't close the watch in the middle
  // of it.
  std::lock_guard<std::mutex> lock(change_mutex);
  if (change_watch) platform::net_change_watch_signal(change_watch);
}

void wait_for_network(const std::string& wanted, uint32_t internet_wait_sec) {
  std::string lan = find_lan_address(wanted);
  if (!lan.empty() && has_internet_access()) {
    log_network(LOG_INFO, "network ready: " + lan + ", internet access");
    return;
  }

  const double scale = wait_scale();
  // The lower bound of 1 ms keeps a very small scale from giving a zero pause. A scale of 0.01
  // turns the 15000 ms into 150 ms.
  const int pass_ms = std::max(1, static_cast<int>(kPassMs * scale));
  const auto budget_ms = static_cast<uint64_t>(internet_wait_sec * 1000.0 * scale);

  platform::NetChangeWatch watch;
  platform::net_change_watch_open(&watch);  // without it the passes still find the network
  {
    std::lock_guard<std::mutex> lock(change_mutex);
    change_watch = &watch;
  }
  if (logging_on()) {
    std::fputs("Waiting for the network (LAN address and internet access)...\n", stdout);
    std::fflush(stdout);
  }

  std::string last_status;
  bool counting = false;  // an internet wait is running since internet_wait_start
  uint64_t internet_wait_start = 0;
  for (;;) {
    // Looking again after the watch is published catches a change that came between the first look
    // and the publishing.
    lan = find_lan_address(wanted);
    const bool internet = !lan.empty() && has_internet_access();
    if (log_wanted(LOG_INFO)) {
      const std::string status = progress_text(wanted, lan, internet);
      if (!status.empty() && status != last_status) {
        log_line(LOG_INFO, "network", status);
        last_status = status;
      }
    }
    if (internet) {
      log_network(LOG_INFO, "network ready: " + lan + ", internet access");
      break;
    }
    if (lan.empty()) {
      counting = false;  // the count starts again when the address comes back
    } else {
      const uint64_t now = platform::monotonic_ms();
      if (!counting) {
        counting = true;
        internet_wait_start = now;
      }
      // The budget is tested after the look at the network, so access found in this pass wins over
      // an expired count. With a wait of 0 seconds the first pass that has a LAN address but no
      // internet ends the wait.
      if (now - internet_wait_start >= budget_ms) {
        log_network(LOG_WARN, "no internet access after " + std::to_string(internet_wait_sec) +
                                  " s on " + lan +
                                  " - starting anyway (servers on the LAN still play; "
                                  "streaming services need internet)");
        break;
      }
    }
    // When the watch can't be waited on, the sleep takes its place; without it the loop would
    // spin.
    if (platform::net_change_watch_wait(&watch, pass_ms) < 0) platform::sleep_ms(pass_ms);
  }

  {
    // The pointer is cleared under the lock before the watch is closed, so a later
    // on_network_change finds null and not a closed watch.
    std::lock_guard<std::mutex> lock(change_mutex);
    change_watch = nullptr;
  }
  platform::net_change_watch_close(&watch);
}
