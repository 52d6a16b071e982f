// Clocks, randomness and host facts over POSIX calls.
#include "platform/system.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace platform {

LocalTime local_time_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          static_cast<int>(ts.tv_nsec / 1000000)};
}

uint64_t monotonic_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t monotonic_ms() { return monotonic_us() / 1000u; }

bool system_random_bytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may fill only part of the request, so each pass moves on by what it got; a len of 0
  // succeeds at once.
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

uint32_t system_random_u32() {
  uint32_t v = 0;
  if (!system_random_bytes(&v, sizeof v)) v = std::random_device{}();
  return v;
}

uint32_t current_user_id() { return static_cast<uint32_t>(geteuid()); }

std::string computer_name() {
  char buf[256] = {};
  // The last byte stays zero, so a name cut to fit is still terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf, strnlen(buf, sizeof buf));
  // Without a dot, find gives npos and min keeps the whole name; "studio.lan" becomes "studio".
  name.resize(std::min(name.find('.'), name.size()));
  if (name.size() > kComputerNameMax) name.resize(kComputerNameMax);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

OsRelease os_release() {
  struct utsname u;
  if (uname(&u) != 0) return {"Linux", "unknown"};
  return {u.sysname, u.release};
}

double test_wait_scale() {
  const char* text = std::getenv("ORVEL_TEST_WAIT_SCALE");
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Rejects trailing text, a value with no number in it, and NaN, which fails v > 0.0: "0.25"
  // gives 0.25, while "0.5x" and "2" give 1.0.
  if (*end != '\0' || !(v > 0.0) || v > 1.0) return 1.0;
  return v;
}

size_t open_files_limit() {
  rlimit limit{};
  // A failed query and an unlimited setting both report 1048576.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

void sleep_ms(uint32_t ms) {
  // 1500 ms splits into 1 s and 500000000 ns, since tv_nsec must stay below one second.
  struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // On a signal, nanosleep stores the time left in ts, so the loop sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
