// Library readers and requests (see readers.h).
#include "server/library/readers.h"

#include <mutex>

#include "server/library/library_changed.h"
#include "server/library/scan_state.h"

namespace library {

// Gives other threads the published index, its covers and counts, and takes their requests for new
// passes. Snapshot readers copy the shared pointer under library_mutex and then work without a
// lock, since the copy keeps that index alive. Requests set flags in scan_state under the same
// mutex and wake the waiting side through scan_wakeup.
std::shared_ptr<const Index> library_snapshot() {
  std::lock_guard<std::mutex> lock(library_mutex);
  return current_library;
}

uint32_t system_update_id() { return library_generation.load(); }

bool embedded_picture_fits(const Entry& track) {
  const Tags& t = track.tags;
  // The offset is tested first so that the subtraction cannot wrap. With a 1000-byte file and
  // offset 900, a length of 200 fails against the 100 bytes left.
  return t.pictureLength != 0 && t.pictureOffset <= track.fileSize &&
         t.pictureLength <= track.fileSize - t.pictureOffset;
}

CoverSource cover_source(const Index& index, const Entry& entry) {
  if (entry.isFolder) {
    if (!entry.coverPath.empty()) return {&entry, entry.coverType};
    // Subfolders are skipped, not searched, so the first direct track with a fitting picture
    // supplies the cover. The returned owner points into index and is valid while the caller holds
    // the snapshot.
    for (const uint64_t id : entry.childIds) {
      const Entry* child = index.entry_by_id(id);
      if (child && !child->isFolder && embedded_picture_fits(*child))
        return {child, child->tags.pictureType};
    }
    return {};
  }
  const Entry* parent = index.entry_by_id(entry.parentId);
  // The folder's image wins over the track's own picture.
  if (parent && parent->isFolder && !parent->coverPath.empty()) return {parent, parent->coverType};
  if (embedded_picture_fits(entry)) return {&entry, entry.tags.pictureType};
  return {};
}

void count_tagged_tracks(const Index& index, uint64_t* tagged, uint64_t* embeddedArt) {
  *tagged = 0;
  *embeddedArt = 0;
  for (const auto& [id, e] : index.entries) {
    if (e.isFolder) continue;
    const Tags& t = e.tags;
    if (!t.title.empty() || !t.album.empty() || !t.artists.empty() || t.track != 0) ++*tagged;
    if (embedded_picture_fits(e)) ++*embeddedArt;
  }
}

LibraryStatus library_status() {
  LibraryStatus s;
  std::lock_guard<std::mutex> lock(library_mutex);
  const ScanState& st = scan_state;
  // A request not yet picked up already counts as scanning, with scanSec still 0.
  s.scanning = st.scan_running || st.rescan_requested;
  s.full = s.scanning && ((st.scan_running && st.scan_running_full) ||
                          (st.rescan_requested && st.full_rescan_requested));
  if (st.scan_running) s.scanSec = static_cast<double>(steady_now_ns() - st.scan_started_at) / 1e9;
  s.lastScanFull = st.last_scan_full;
  s.filesSeen = st.files_seen.load();
  s.lastScan = st.last_scan_text;
  s.lastScanSec = st.last_scan_sec;
  s.lastScanRead = st.last_scan_read;
  s.fromCache = st.loaded_from_cache;
  s.problems = st.scan_problems;
  s.updateId = library_generation.load();
  const Index& index = *current_library;
  s.tracks = index.trackCount;
  s.folders = index.folderCount;
  s.albums = index.albums.size();
  s.artists = index.views[kViewArtists].values.size();
  // Stored counts are used because walking all entries here would hold the mutex too long.
  s.tagged = st.published_tagged;
  s.embeddedArt = st.published_embedded_art;
  return s;
}

void request_rescan(const std::vector<std::string>& folders, bool full) {
  std::lock_guard<std::mutex> lock(library_mutex);
  scan_state.scan_folders = folders;
  // Set but not cleared, so an incremental request cannot downgrade a pending full one.
  if (full) scan_state.full_rescan_requested = true;
  scan_state.rescan_requested = true;
  scan_state.scan_wakeup.notify_all();
}

void request_incremental_scan() {
  std::lock_guard<std::mutex> lock(library_mutex);
  scan_state.rescan_requested = true;
  scan_state.scan_wakeup.notify_all();
}

void bump_system_update_id() {
  LibraryChanged callback;
  {
    std::lock_guard<std::mutex> lock(library_mutex);
    // Copied and called after the unlock: a callback that takes library_mutex, as library_snapshot
    // does, would otherwise deadlock on this thread.
    callback = scan_state.change_callback;
  }
  // Raised before the call, so the callback already reads the new number.
  library_generation.fetch_add(1);
  if (callback) callback();
}

}  // namespace library
