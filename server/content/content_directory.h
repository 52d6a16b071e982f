// The media server's ContentDirectory:1 actions over the current library snapshot.
// Any number of worker threads at once; no lock is held while an answer is built (only
// for the moment it takes to find the snapshot's kept texts), and only the objects inside
// the requested window are written, from texts kept with the snapshot where it has them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/content/object_ids.h"
#include "server/content/soap.h"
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

// Browse, Search, GetSystemUpdateID, GetSearchCapabilities, GetSortCapabilities; fault 401 for an
// action it does not know.
SoapAnswer content_directory_action(const std::string& action, const SoapArguments& in,
                                    const SoapRequestContext& context);

// Browse over the given snapshot: Result, NumberReturned, TotalMatches, UpdateID. With
// `prepared` the objects' texts are kept with the snapshot for later pages, so the index
// must never change again (a published one).
SoapAnswer cds_browse(const library::Index& index, const SoapArguments& in,
                      const SoapRequestContext& context, bool prepared = false);

// Entry ids listed under Folders: the library folders, or the one folder's children.
const std::vector<uint64_t>& top_folder_ids(const library::Index& index);
// The view rows offered at the root (albums and views 0-4 always; the classical views
// when their tag is enabled and they hold a value).
std::vector<const ViewRow*> enabled_tag_views(const library::Index& index);
// The album's tracks carrying the value under the view (all of them for view -1).
std::vector<uint64_t> album_tracks_with_value(const library::Index& index, const library::Album& album,
                                              int32_t view, uint64_t value_id);
// " addresses=..." of the log lines; clears this thread's counters.
std::string address_summary();
// At DEBUG level, one line per object of the DIDL-Lite (at most 200).
void log_didl_items(const std::string& result);
