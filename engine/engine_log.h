// The engine's own log lines on its standard error (the log pipe in the engine process),
// and the small helpers every engine module shares: the millisecond tick, the streaming
// copy into the big buffers and a case-insensitive search. Any engine thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Quiet (no engine log at all) is one process-wide switch; each module keeps its own copy
// of the verbosity (1 to 4).
void engine_log_set_quiet(bool quiet);
bool engine_log_quiet();
// Verbosity of a configured log level: 3 and above -> 4, 2 -> 3, 1 -> 2, else 1.
int engine_verbosity_of(int log_level);

inline constexpr size_t kEngineLogLineBytes = 2048;
// Formats one line into line: at most 2047 characters; a longer one is cut to its first
// 2046 and ended with "\n". Control characters other than TAB become "?" (a final "\n"
// stays). Returns the length.
size_t engine_log_format(char (&line)[kEngineLogLineBytes], const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Formats one line as engine_log_format does (control characters replaced) and writes it
// to standard error. Callers test the quiet flag and the verbosity.
void engine_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The current local time as "[YYYY-MM-DD hh:mm:ss.mmm]", in a buffer of the calling
// thread (valid until its next call).
const char* log_timestamp();
// Writes "<time stamp> <func>:<line> <text>\n" when the log is not quiet; the writer the
// other engine modules are given.
void engine_log_text(const char* func, int line, const char* text);

// Writes a message of the class level (0: whenever not quiet, 1 errors and warnings,
// 2 details) when the module's verbosity reaches it. The name is the writing operation.
#define ENGINE_LOG_AS(name, verbosity, level, fmt, ...)                                   \
  do {                                                                                     \
    if (!engine_log_quiet() && (verbosity) >= (level))                                     \
      engine_log("%s %s:%d " fmt "\n", log_timestamp(), name, __LINE__ __VA_OPT__(, )      \
                     __VA_ARGS__);                                                         \
  } while (0)
#define ENGINE_LOG(verbosity, level, fmt, ...) \
  ENGINE_LOG_AS(__func__, verbosity, level, fmt __VA_OPT__(, ) __VA_ARGS__)

// The 64-bit millisecond tick, and its low 32 bits on which the engine measures time.
uint64_t engine_tick_ms();
uint32_t engine_tick();
// now - then on the 32-bit tick, read as signed; 0 when not positive.
uint32_t tick_elapsed(uint32_t now, uint32_t then);

// One step of the 32-bit xorshift generator (13, 17, 5) the dither sources share.
inline uint32_t xorshift32(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Copies n bytes; large copies bypass the caches (non-temporal stores) and end with a
// store fence, so the bytes are visible before the caller publishes a new write position.
void stream_copy(void* destination, const void* source, size_t n);

// First place of word in text, letters compared case-insensitively; text itself when
// word is empty; nullptr when either is missing or there is no match.
const char* find_nocase(const char* text, const char* word);
