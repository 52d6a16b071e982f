// Clocks, local time, randomness and the computer's name. Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
// The local wall-clock time with milliseconds.
LocalTime local_time_now();

// Milliseconds of a monotonic clock (CLOCK_MONOTONIC); never goes backwards.
uint64_t monotonic_ms();
// Microseconds of the same clock.
uint64_t monotonic_us();

// One 32-bit value from the system's random source (getrandom).
uint32_t system_random_u32();
// Fills buf with cryptographically random bytes; false when the source failed.
bool system_random_bytes(void* buf, size_t len);

// The user id this process runs as (its effective user).
uint32_t current_user_id();

// The computer's short name as Windows networking shows it: the host name up to its first
// dot, in upper case, at most kComputerNameMax characters; empty when there is none.
inline constexpr size_t kComputerNameMax = 15;
std::string computer_name();

// The operating system's name and release, as uname reports them ("Linux", "6.8.0-45").
struct OsRelease {
  std::string name;
  std::string release;
};
OsRelease os_release();

// The one test setting that shortens the suite's long waits: the environment variable
// ORVEL_TEST_WAIT_SCALE, a factor above 0 and at most 1; 1 when unset or not such a factor.
// Defaults never change: callers multiply their nominal wait by it.
double test_wait_scale();

// How many descriptors (files, sockets, pipes) the process may hold open at once.
size_t open_files_limit();

// Sleeps the calling thread for ms milliseconds.
void sleep_ms(uint32_t ms);

}  // namespace platform
