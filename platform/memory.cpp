/*
 * Turns kernel text files into memory figures and manages heap retention and RAM-locked blocks.
 * The system figures come from one meminfo text, read once per call so that total and available
 * belong to the same snapshot; sysfs is consulted only for the installed size. The path override
 * is the only state shared between calls here, and a mutex guards it. A locked block lives in the
 * caller's record, which the allocation fills and the matching free clears.
 */
#include "platform/memory.h"

#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fs.h"

namespace platform {

namespace {

std::mutex meminfo_mutex;  // guards the value below
std::string meminfo_override;

// The test override wins over the environment variable, and a variable set to empty counts as
// unset. The path is returned as a copy, so the lock is not held while the file is read.
std::string meminfo_path() {
  {
    std::lock_guard<std::mutex> lock(meminfo_mutex);
    if (!meminfo_override.empty()) return meminfo_override;
  }
  if (const char* env = std::getenv("ORVEL_MEMINFO"); env && *env) return env;
  return "/proc/meminfo";
}

// Value in kB of a "Name: N kB" line; false when the line is missing.
bool meminfo_value(const std::string& text, const char* name, uint64_t* kb) {
  const std::string key = std::string(name) + ":";
  size_t at = 0;
  while (at < text.size()) {
    const size_t eol = text.find('\n', at);
    const size_t end = eol == std::string::npos ? text.size() : eol;
    // Compares only at the start of a line and with the colon included, so a longer name that
    // contains this one cannot match.
    if (text.compare(at, key.size(), key) == 0) {
      const std::string rest = text.substr(at + key.size(), end - at - key.size());
      char* stop = nullptr;
      const unsigned long long v = std::strtoull(rest.c_str(), &stop, 10);
      // No digits after the name counts as a missing line, and kb stays untouched.
      if (stop == rest.c_str()) return false;
      *kb = v;
      return true;
    }
    at = end + 1;
  }
  return false;
}

// Online memory blocks times the block size: what the firmware handed the kernel.
uint64_t installed_kb_from_sys() {
  const std::string dir = "/sys/devices/system/memory";
  const auto block_text = read_file(path_join(dir, "block_size_bytes"));
  if (!block_text) return 0;
  // The kernel writes this size in hex without a prefix: "8000000" is 134217728 bytes, so 16
  // online blocks give 2097152 kB.
  const uint64_t block = std::strtoull(block_text->c_str(), nullptr, 16);
  if (block == 0) return 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  uint64_t blocks = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, "memory", 6) != 0) continue;
    const auto state = read_file(path_join(path_join(dir, e->d_name), "state"));
    // The file's text ends in a newline, hence the prefix test; "offline" does not pass it.
    if (state && state->rfind("online", 0) == 0) ++blocks;
  }
  ::closedir(d);
  return blocks * block / 1024;
}

}  // namespace

PhysicalMemory physical_memory() {
  PhysicalMemory m;
  const std::string path = meminfo_path();
  const auto text = read_file(path);
  if (!text) return m;
  uint64_t total_kb = 0, avail_kb = 0;
  if (!meminfo_value(*text, "MemTotal", &total_kb)) return m;
  // Kernels before 3.14 have no MemAvailable line, so MemFree stands in, a lower figure because it
  // leaves out reclaimable cache.
  if (!meminfo_value(*text, "MemAvailable", &avail_kb) &&
      !meminfo_value(*text, "MemFree", &avail_kb))
    return m;
  m.ok = true;
  m.total_bytes = total_kb * 1024;
  m.available_bytes = avail_kb * 1024;
  uint64_t installed = 0;
  if (meminfo_value(*text, "Installed", &installed))
    m.installed_kb = installed;
  else if (path == "/proc/meminfo")
    m.installed_kb = installed_kb_from_sys();
  return m;
}

void set_meminfo_path_for_tests(const std::string& path) {
  std::lock_guard<std::mutex> lock(meminfo_mutex);
  meminfo_override = path;
}

size_t memory_page_size() {
  const long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096;
}

uint64_t process_resident_bytes() {
  const std::optional<std::string> statm = read_file("/proc/self/statm");
  if (!statm) return 0;
  unsigned long long size_pages = 0, resident_pages = 0;
  if (std::sscanf(statm->c_str(), "%llu %llu", &size_pages, &resident_pages) != 2) return 0;
  return static_cast<uint64_t>(resident_pages) * memory_page_size();
}

void release_free_memory() { ::malloc_trim(0); }

void limit_heap_retention() {
  // Setting either limit keeps the library from moving both after each large free.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  ::mallopt(M_ARENA_MAX, 8);
}

// Overwrites the record without releasing what it held, so a block still in use must be freed
// first.
int memory_alloc_locked(size_t bytes, LockedMemory* out) {
  *out = LockedMemory{};
  if (bytes == 0) {
    out->lock_error = win_error_from_errno(EINVAL);
    return -1;
  }
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    out->lock_error = win_error_from_errno(errno);
    return -1;
  }
  // Touch every page so the memory is really there before playback relies on it.
  const size_t page = memory_page_size();
  auto* bytes_p = static_cast<volatile unsigned char*>(p);
  // One write backs a whole page: 10000 bytes with 4096-byte pages takes writes at 0, 4096 and
  // 8192. Volatile keeps the compiler from dropping them.
  for (size_t at = 0; at < bytes; at += page) bytes_p[at] = 0;
  out->base = p;
  out->size = bytes;
  if (::mlock(p, bytes) == 0) {
    out->locked = true;
  } else {
    out->lock_error = win_error_from_errno(errno);
  }
  return 0;
}

void memory_free_locked(LockedMemory* block) {
  if (!block->base) {
    *block = LockedMemory{};
    return;
  }
  if (block->locked) ::munlock(block->base, block->size);
  ::munmap(block->base, block->size);
  *block = LockedMemory{};
}

}  // namespace platform
