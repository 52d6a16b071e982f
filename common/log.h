// The log writer shared by the renderer and the media server: one line per call on
// standard error, which the run routine points at the log file (or /dev/null).
// Any thread may log; one mutex keeps lines whole, and each line is flushed before return.
// Both writers replace control characters other than TAB with "?" (see
// replace_control_characters), so a text from outside can never forge a line.
#pragma once

#include <cstddef>
#include <string_view>

enum LogLevel : int { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3 };

// The most of a message (or of a raw line) one line carries: a longer one (a whole
// faulting request body at debug level) is cut at a character boundary and ends with
// " [... N more bytes]".
inline constexpr size_t kLogLineMaxBytes = size_t{64} << 10;

// "[YYYY-MM-DD HH:MM:SS.mmm] [LEVEL] [category] message\n". Writes whether or not logging
// is on; callers test logging_on() before they build a message.
void log_line(int level, std::string_view category, std::string_view message);
// The level's text: "DEBUG", "INFO", "WARN", anything else "ERROR".
const char* log_level_text(int level);
// True from process start until set_logging(false).
bool logging_on();
void set_logging(bool on);
// The lowest level written by the lines that ask log_wanted: DEBUG (everything) until a
// program with a log level of its own sets it, once at start.
void set_lowest_log_level(int level);
// True when logging is on and a line of this level is wanted; for code both programs share.
bool log_wanted(int level);
// Copies a line that carries its own time stamp (the engine's) unchanged; nothing when off.
void log_raw(std::string_view line);
// Flushes and truncates the file behind standard error; true on success.
bool clear_log();
