// The scan state shared by the scanner (scan.cpp) and the readers and requests
// (readers.cpp). Everything is guarded by library_mutex unless marked atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

#include "server/library/library_changed.h"

namespace library {

struct ScanState {
  std::condition_variable scan_wakeup;  // the scanner waits on it with library_mutex
  std::vector<std::string> scan_folders;
  bool rescan_requested = false;
  bool full_rescan_requested = false;
  bool scan_running = false;
  bool scan_running_full = false;
  uint64_t scan_started_at = 0;  // steady clock, ns
  uint64_t last_fingerprint = 0;
  std::string last_scan_text;
  double last_scan_sec = 0;
  uint64_t last_scan_read = 0;
  bool last_scan_full = false;
  bool loaded_from_cache = false;
  std::vector<std::string> scan_problems;
  std::atomic<uint64_t> files_seen{0};
  std::string library_cache_path;
  LibraryChanged change_callback;
  // Counted when the published index was built, so the status never walks the entries.
  uint64_t published_tagged = 0;
  uint64_t published_embedded_art = 0;
};

extern ScanState scan_state;

// Steady-clock nanoseconds.
uint64_t steady_now_ns();

}  // namespace library
