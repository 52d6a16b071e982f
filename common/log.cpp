// Log writer: single formatted write per line under one lock.
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/stdio.h"
#include "platform/system.h"

static std::mutex log_mutex;            // guards every write and the flag change
static std::atomic<bool> log_on{true};  // written once at start-up, then read

const char* log_level_text(int level) {
  switch (level) {
    case LOG_DEBUG: return "DEBUG";
    case LOG_INFO: return "INFO";
    case LOG_WARN: return "WARN";
    default: return "ERROR";
  }
}

void log_line(int level, std::string_view category, std::string_view message) {
  const platform::LocalTime t = platform::local_time_now();
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fprintf(stderr, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [%s] [%.*s] %.*s\n", t.year, t.month,
               t.day, t.hour, t.minute, t.second, t.millisecond, log_level_text(level),
               static_cast<int>(category.size()), category.data(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

bool logging_on() { return log_on.load(std::memory_order_relaxed); }

void set_logging(bool on) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_on.store(on);
}

void log_raw(std::string_view line) {
  if (!logging_on()) return;
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

bool clear_log() {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fflush(stderr);
  return platform::truncate_stream(stderr);
}
