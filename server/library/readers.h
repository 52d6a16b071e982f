// How the rest of the media server reaches the library: a shared snapshot of the published
// index, the cover of a folder or track, the library generation (the ContentDirectory's
// SystemUpdateID), a status record for the setup page, and requests for a new pass.
// Any thread; none of these waits for a pass, and none holds library_mutex for longer
// than a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/library/library.h"

namespace library {

// The published index; never null. Read it without a lock while the pointer is held.
std::shared_ptr<const Index> library_snapshot();

// The library generation; lock-free.
uint32_t system_update_id();

// The entry whose image is the cover: a folder means the file at its coverPath, a track
// the picture embedded in its file; type is the cover's extension word.
struct CoverSource {
  const Entry* owner = nullptr;
  std::string type;
};
CoverSource cover_source(const Index& index, const Entry& entry);

// True when the track's embedded picture lies inside its file as last listed (its offset
// and length may come from an old or damaged library.cache). The server checks again
// against the file it opens.
bool embedded_picture_fits(const Entry& track);

struct LibraryStatus {
  bool scanning = false;
  bool full = false;
  double scanSec = 0;
  bool lastScanFull = false;
  uint64_t filesSeen = 0;
  uint64_t tracks = 0;
  uint64_t folders = 0;
  uint64_t albums = 0;
  uint64_t artists = 0;
  uint64_t tagged = 0;
  uint64_t embeddedArt = 0;
  std::string lastScan;
  double lastScanSec = 0;
  uint64_t lastScanRead = 0;
  bool fromCache = false;
  uint32_t updateId = 0;
  std::vector<std::string> problems;
};
// A copy of the scan state and the published index's counts, taken under library_mutex
// (the tagged and picture counts were made when the index was built).
LibraryStatus library_status();

// Asks for a pass over folders; full true asks for a full one (a false never clears a
// pending full request).
void request_rescan(const std::vector<std::string>& folders, bool full);
// Asks for an incremental pass over the folders of the last request.
void request_incremental_scan();
// Raises the generation by one and calls the change callback on this thread, without a
// new library (settings that change what control points are shown).
void bump_system_update_id();

// Tracks with a title, album, artist or track number, and tracks with an embedded picture
// that fits their file: counted once per built index.
void count_tagged_tracks(const Index& index, uint64_t* tagged, uint64_t* embeddedArt);

}  // namespace library
