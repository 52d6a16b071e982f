// Log writer: single formatted write per line under one lock.
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/text.h"
#include "platform/stdio.h"
#include "platform/system.h"

static std::mutex log_mutex;            // guards every write and the flag change
static std::atomic<bool> log_on{true};  // written once at start-up, then read
static std::atomic<int> lowest_level{LOG_DEBUG};  // the same

const char* log_level_text(int level) {
  switch (level) {
    case LOG_DEBUG: return "DEBUG";
    case LOG_INFO: return "INFO";
    case LOG_WARN: return "WARN";
    default: return "ERROR";
  }
}

// Every line passes here: control characters replaced (no text can forge or colour a
// line), a line break added, one write under the lock.
static void write_line(std::string& line) {
  replace_control_characters(line.data(), line.size());
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The part of text a line carries, and the note of what was cut.
static std::string_view within_cap(std::string_view text, std::string* note) {
  if (text.size() <= kLogLineMaxBytes) return text;
  size_t keep = kLogLineMaxBytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  *note = " [... " + std::to_string(text.size() - keep) + " more bytes]";
  return text.substr(0, keep);
}

void log_line(int level, std::string_view category, std::string_view message) {
  std::string note;
  message = within_cap(message, &note);
  const platform::LocalTime t = platform::local_time_now();
  char stamp[64];
  format_text(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [%s] [", t.year, t.month,
              t.day, t.hour, t.minute, t.second, t.millisecond, log_level_text(level));
  std::string line;
  line.reserve(64 + category.size() + message.size() + note.size());
  line.append(stamp).append(category).append("] ").append(message).append(note);
  write_line(line);
}

bool logging_on() { return log_on.load(std::memory_order_relaxed); }

void set_logging(bool on) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_on.store(on);
}

void set_lowest_log_level(int level) { lowest_level.store(level, std::memory_order_relaxed); }

bool log_wanted(int level) {
  return logging_on() && level >= lowest_level.load(std::memory_order_relaxed);
}

void log_raw(std::string_view line) {
  if (!logging_on()) return;
  std::string note;
  std::string copy(within_cap(line, &note));
  copy += note;
  write_line(copy);
}

bool clear_log() {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fflush(stderr);
  return platform::truncate_stream(stderr);
}
