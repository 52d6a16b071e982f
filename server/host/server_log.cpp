// Server log level gating and plug-in lines, on top of the common log writer.
#include "server/host/server_log.h"

#include <atomic>
#include <string>

#include "common/log.h"
#include "common/text.h"
#include "platform/system.h"

// Written once at start, before the other threads exist; read unlocked afterwards.
static std::atomic<int> server_log_level{1};

void set_log_level(int level, bool on) {
  server_log_level.store(level, std::memory_order_relaxed);
  // The lines of the code shared with the renderer follow the same level.
  set_lowest_log_level(level > 1 ? LOG_DEBUG : level > 0 ? LOG_INFO : LOG_WARN);
  set_logging(on);  // under the writer's mutex
}

bool log_info_on() { return server_log_level.load(std::memory_order_relaxed) > 0; }

bool log_debug_on() { return server_log_level.load(std::memory_order_relaxed) > 1; }

bool clear_log_file() { return clear_log(); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[hh:mm:ss.mmm..." : a bracketed time of day with no date in front.
bool starts_with_bare_time(std::string_view line) {
  return line.size() >= 10 && line[0] == '[' && is_digit(line[1]) && is_digit(line[2]) &&
         line[3] == ':' && line[6] == ':' && line[9] == '.';
}

// Whether a line with this level token is written at the current level.
bool plugin_line_wanted(std::string_view line) {
  std::string_view token;
  bool has_token = false;
  if (line.size() >= 3) {
    const size_t open = line.find("] [");
    if (open != std::string_view::npos) {
      const size_t start = open + 3;
      const size_t close = line.find(']', start);
      if (close != std::string_view::npos) {
        token = line.substr(start, close - start);
        has_token = true;
      }
    }
  }
  if (has_token && token == "DEBUG") return log_debug_on();
  if (has_token && (token == "WARN" || token == "ERROR")) return true;
  return log_info_on();
}

}  // namespace

void log_plugin_line(std::string_view line) {
  if (!logging_on() || !plugin_line_wanted(line)) return;
  if (!starts_with_bare_time(line)) {
    log_raw(line);
    return;
  }
  const platform::LocalTime t = platform::local_time_now();
  char date[16];
  format_text(date, sizeof date, "[%04d-%02d-%02d ", t.year, t.month, t.day);
  std::string dated(date);
  dated.append(line.substr(1));
  log_raw(dated);
}
