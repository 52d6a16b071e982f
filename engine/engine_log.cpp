// Engine log lines and shared engine helpers.
#include "engine/engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "platform/system.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Formats log lines into fixed buffers, replaces control characters and writes each line to stderr
// in one call; it also holds the clock, copy and search helpers. Both formatting entry points go
// through format_line, so they share its length limit and cleaning. The quiet flag is checked by
// engine_log_text, not by engine_log itself. It guards no other data, so relaxed access is enough.
std::atomic<bool> quiet{false};

}  // namespace

void engine_log_set_quiet(bool on) { quiet.store(on, std::memory_order_relaxed); }

bool engine_log_quiet() { return quiet.load(std::memory_order_relaxed); }

// Levels 0 and below all give 1; silence for -1 comes from the separate quiet flag.
int engine_verbosity_of(int log_level) {
  if (log_level >= 3) return 4;
  if (log_level == 2) return 3;
  if (log_level == 1) return 2;
  return 1;
}

namespace {

size_t format_line(char (&line)[kEngineLogLineBytes], const char* format, va_list args) {
  const int n = std::vsnprintf(line, sizeof line, format, args);
  size_t len = static_cast<size_t>(n);
  // vsnprintf returns the length the full text would need, so a larger value means the text was
  // cut. The newline put at the end keeps the next line separate.
  if (n < 0 || n > 2047) {
    line[2046] = '\n';
    line[2047] = '\0';
    len = 2047;
  }
  // Every line is cleaned here, so no caller can let a text from outside forge one; the
  // line's own end stays.
  const bool ends_line = len > 0 && line[len - 1] == '\n';
  // A final newline is left out of the cleaning; newlines inside the text are not.
  replace_control_characters(line, ends_line ? len - 1 : len);
  return len;
}

}  // namespace

size_t engine_log_format(char (&line)[kEngineLogLineBytes], const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t len = format_line(line, format, args);
  va_end(args);
  return len;
}

void engine_log(const char* format, ...) {
  char line[kEngineLogLineBytes];
  va_list args;
  va_start(args, format);
  const size_t len = format_line(line, format, args);
  va_end(args);
  // One write per line on the unbuffered stream keeps lines of different threads whole.
  std::fwrite(line, 1, len, stderr);
  std::fflush(stderr);
}

// The buffer belongs to the calling thread and is overwritten by its next call. The remainders
// bound each field's width, so the stamp is always 25 characters and fits.
const char* log_timestamp() {
  thread_local char stamp[32];
  const platform::LocalTime t = platform::local_time_now();
  std::snprintf(stamp, sizeof stamp, "[%04u-%02u-%02u %02u:%02u:%02u.%03u]",
                static_cast<unsigned>(t.year) % 10000u, static_cast<unsigned>(t.month) % 100u,
                static_cast<unsigned>(t.day) % 100u, static_cast<unsigned>(t.hour) % 100u,
                static_cast<unsigned>(t.minute) % 100u, static_cast<unsigned>(t.second) % 100u,
                static_cast<unsigned>(t.millisecond) % 1000u);
  return stamp;
}

void engine_log_text(const char* func, int line, const char* text) {
  if (engine_log_quiet()) return;
  engine_log("%s %s:%d %s\n", log_timestamp(), func ? func : "?", line, text ? text : "");
}

uint64_t engine_tick_ms() { return platform::monotonic_ms(); }

uint32_t engine_tick() { return static_cast<uint32_t>(engine_tick_ms()); }

// The signed difference survives the 32-bit wrap: now = 5 and then = 0xFFFFFFFB give 10. A then
// slightly later than now gives 0 instead of a huge value.
uint32_t tick_elapsed(uint32_t now, uint32_t then) {
  const auto d = static_cast<int32_t>(now - then);
  return d > 0 ? static_cast<uint32_t>(d) : 0;
}

void stream_copy(void* destination, const void* source, size_t n) {
  auto* dst = static_cast<unsigned char*>(destination);
  const auto* src = static_cast<const unsigned char*>(source);
  const size_t misalign = reinterpret_cast<uintptr_t>(dst) & 15u;
  // Bytes to copy before dst reaches a 16-byte boundary, which the streaming stores require; an
  // address ending in 5 needs 11.
  const size_t a = misalign ? 16 - misalign : 0;
  if (n < a + 64) {
    std::memcpy(dst, src, n);
    return;
  }
  std::memcpy(dst, src, a);
  dst += a;
  src += a;
  n -= a;
#if defined(__SSE2__)
  for (size_t blocks = n / 64; blocks > 0; --blocks) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src);
    __m128i* d = reinterpret_cast<__m128i*>(dst);
    // Only dst was aligned, so the source needs unaligned loads.
    const __m128i v0 = _mm_loadu_si128(s), v1 = _mm_loadu_si128(s + 1);
    const __m128i v2 = _mm_loadu_si128(s + 2), v3 = _mm_loadu_si128(s + 3);
    _mm_stream_si128(d, v0);
    _mm_stream_si128(d + 1, v1);
    _mm_stream_si128(d + 2, v2);
    _mm_stream_si128(d + 3, v3);
    dst += 64;
    src += 64;
  }
  std::memcpy(dst, src, n % 64);
  // Streaming stores are weakly ordered; the fence makes them visible before any later store that
  // announces the data.
  _mm_sfence();
#else
  std::memcpy(dst, src, n);
  std::atomic_thread_fence(std::memory_order_release);
#endif
}

const char* find_nocase(const char* text, const char* word) {
  if (!text || !word) return nullptr;
  if (!*word) return text;
  const size_t wl = std::strlen(word);
  for (const char* p = text; *p; ++p) {
    size_t i = 0;
    while (i < wl && p[i] && ascii_lower(p[i]) == ascii_lower(word[i])) ++i;
    // The inner loop stops at the end of text, so a partial match there leaves i below wl and
    // nothing is read past the terminator.
    if (i == wl) return p;
  }
  return nullptr;
}
