// Physical memory figures and memory locked into RAM. Stands in for the global memory
// status, the physically installed memory and VirtualAlloc + VirtualLock. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct PhysicalMemory {
  bool ok = false;               // false: the figures could not be read (all 0)
  uint64_t total_bytes = 0;      // memory the system offers to programs (MemTotal)
  uint64_t available_bytes = 0;  // memory free for new allocations (MemAvailable)
  uint64_t installed_kb = 0;     // physically installed memory; 0 when unknown
};

// Reads the figures from /proc/meminfo and the memory blocks under /sys. When the
// environment variable ORVEL_MEMINFO names a file (or set_meminfo_path_for_tests did),
// that file is read instead, in the meminfo format ("MemTotal:", "MemAvailable:"), and
// an optional line "Installed: N kB" gives the installed memory.
PhysicalMemory physical_memory();

// Tests only: read this file in place of /proc/meminfo; empty restores the default.
void set_meminfo_path_for_tests(const std::string& path);

struct LockedMemory {
  void* base = nullptr;  // none when the memory could not be reserved
  size_t size = 0;
  bool locked = false;       // the pages are locked into RAM
  uint32_t lock_error = 0;   // Windows code of the failed lock (or reservation); 0 = none
};

// Reserves bytes of zeroed memory, touches every page so it is backed now, and tries to
// lock it into RAM. Returns 0 when the memory is usable (locked or not: a failed lock is
// kept in lock_error for the log), -1 when it could not be reserved (base none,
// lock_error set). bytes 0 gives -1.
int memory_alloc_locked(size_t bytes, LockedMemory* out);

// Unlocks and releases the memory; the record is zeroed. An empty record is ignored.
void memory_free_locked(LockedMemory* block);

// Size of a memory page in bytes.
size_t memory_page_size();

// This process's resident memory in bytes (the working set); 0 when it cannot be read.
uint64_t process_resident_bytes();

// Hands the heap's free pages back to the system (the C library keeps what it freed for
// reuse otherwise), after a large structure has been let go. Takes a few milliseconds per
// hundred megabytes of heap; any thread.
void release_free_memory();

// Keeps the heap from holding on to the room of large blocks once freed: a block of a
// megabyte or more gets pages of its own, handed back when it is freed (the C library
// otherwise raises that limit after each large block and keeps later ones in its pools),
// and all threads share at most eight pools (one per thread keeps each one's last
// answers). Call once at start, before the threads that allocate.
void limit_heap_retention();

}  // namespace platform
