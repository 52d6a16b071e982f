// Browse and Search request statistics (see browse_stats.h).
#include "server/content/browse_stats.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "common/log.h"
#include "server/content/media_streaming.h"
#include "server/host/server_log.h"

namespace {

// Keeps one tally per client in a map and turns it into a single log line once that client has
// been silent for the quiet time. No timer runs here: silence is noticed only when a request is
// counted or a flush is asked for. A counted request opens a tally, sent bytes only add to an open
// one, and writing the summary erases it, so the client's next request starts afresh. The mutex
// covers both the map and the choice of clock.
constexpr uint64_t kQuietNs = 30'000'000'000ull;

struct ClientStats {
  uint64_t browse = 0;
  uint64_t search = 0;
  uint64_t bytes = 0;
  platform::LocalTime first{};
  platform::LocalTime last{};
  uint64_t lastSteadyNs = 0;
};

class SystemClock : public StatsClock {
 public:
  uint64_t steady_ns() override { return platform::monotonic_us() * 1000u; }
  platform::LocalTime wall() override { return platform::local_time_now(); }
};

std::mutex stats_mutex;
std::map<std::string, ClientStats> stats;  // by address text, byte order
SystemClock system_clock;
StatsClock* clock_in_use = &system_clock;  // guarded by stats_mutex

uint64_t quiet_ns() { return static_cast<uint64_t>(static_cast<double>(kQuietNs) * platform::test_wait_scale()); }

// Under stats_mutex.
void log_idle_client_stats() {
  const uint64_t now = clock_in_use->steady_ns();
  const uint64_t quiet = quiet_ns();
  for (auto it = stats.begin(); it != stats.end();) {
    const ClientStats& s = it->second;
    // The first test keeps the unsigned difference from wrapping when the clock reads earlier than
    // the stored time, as after a change of clock; such a burst stays open.
    if (now < s.lastSteadyNs || now - s.lastSteadyNs < quiet) {
      ++it;
      continue;
    }
    if (logging_on() && log_info_on()) {
      const uint64_t total = s.browse + s.search;
      // 100 requests in all still count as browsing, 101 as a sync.
      std::string line = (total > 100 ? "sync from " : "browsing from ") + it->first + ": " + std::to_string(total) +
                         " requests (" + std::to_string(s.browse) + " Browse, " + std::to_string(s.search) +
                         " Search";
      if (log_debug_on()) line += ", " + group_thousands(s.bytes) + " bytes sent";
      line += ") " + clock_text(s.first) + " - " + clock_text(s.last);
      log_line(LOG_INFO, "cds", line);
    }
    it = stats.erase(it);
  }
}

}  // namespace

std::string clock_text(const platform::LocalTime& t) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return text;
}

void set_stats_clock(StatsClock* clock) {
  std::lock_guard<std::mutex> lock(stats_mutex);
  // The pointer is kept but not owned, so an installed clock must live until another replaces it.
  clock_in_use = clock != nullptr ? clock : &system_clock;
}

void count_client_request(const std::string& client, ClientRequestKind kind) {
  if (!logging_on() || !log_info_on()) return;
  std::lock_guard<std::mutex> lock(stats_mutex);
  // Runs before the lookup, so this client's own expired burst is written and erased first and the
  // request opens a new one.
  log_idle_client_stats();
  ClientStats& s = stats[client];
  const platform::LocalTime wall = clock_in_use->wall();
  if (s.browse + s.search == 0) s.first = wall;
  if (kind == kBrowseRequest) ++s.browse;
  else ++s.search;
  s.last = wall;
  s.lastSteadyNs = clock_in_use->steady_ns();
}

void add_client_bytes(const std::string& client, uint64_t bytes) {
  if (!logging_on() || !log_debug_on()) return;
  std::lock_guard<std::mutex> lock(stats_mutex);
  const auto it = stats.find(client);
  if (it != stats.end()) it->second.bytes += bytes;
}

void flush_client_stats() {
  std::lock_guard<std::mutex> lock(stats_mutex);
  log_idle_client_stats();
}
