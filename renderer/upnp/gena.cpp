// What the three GENA files share: the subscription table, the clock, the host of a
// callback URL and the start of the normal-priority delivery threads.
#include "renderer/upnp/gena.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_priority.h"

namespace {

// Never freed: detached senders and connection threads may use them while the process ends.
struct GenaTable {
  std::mutex mutex;  // subscription_mutex: guards the table below
  SubscriptionTable table;
};

GenaTable& gena_table() {
  static GenaTable* t = new GenaTable;
  return *t;
}

std::atomic<int64_t (*)()> test_clock{nullptr};

}  // namespace

std::mutex& subscription_mutex() { return gena_table().mutex; }
SubscriptionTable& subscription_table() { return gena_table().table; }

int64_t gena_now() {
  if (int64_t (*clock)() = test_clock.load()) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_gena_clock_for_tests(int64_t (*clock)()) { test_clock.store(clock); }

std::string callback_host(std::string_view url) {
  std::string host, path;
  int port = 0;
  if (!parse_http_url(url, host, port, path)) return std::string();
  return host;
}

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
