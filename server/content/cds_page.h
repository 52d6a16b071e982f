// The window of one ContentDirectory answer (Browse and Search alike), the tracks of an
// album under a view value, and the log lines of what an answer wrote. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/library/library.h"

// The window of one answer and the DIDL-Lite being built.
struct BrowsePage {
  uint64_t totalMatches = 0;
  uint32_t startingIndex = 0;
  uint32_t requestedCount = 0;  // 0: no limit
  uint64_t numberReturned = 0;
  std::string result;
};

// Appends pieces StartingIndex.. of total until the window is full; an empty piece is
// skipped and not counted. Only pieces inside the window are made.
void page_results(BrowsePage& page, uint64_t total, const std::function<std::string(uint64_t)>& piece);
// The same with each piece appended to the result by append(i, out), which says whether
// it wrote one.
void page_appended(BrowsePage& page, uint64_t total, const std::function<bool(uint64_t, std::string&)>& append);

// The album's tracks carrying the value under the view (all of them for view -1).
std::vector<uint64_t> album_tracks_with_value(const library::Index& index, const library::Album& album,
                                              int32_t view, uint64_t value_id);
// " addresses=..." of the log lines; clears this thread's counters.
std::string address_summary();
// At DEBUG level, one line per object of the DIDL-Lite (at most 200).
void log_didl_items(const std::string& result);
