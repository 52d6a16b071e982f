// The enrichment store: what the untagged-albums workflow has learned (one lookup record
// per album key) and the filled-in tags the library shows in place of missing file tags,
// held in memory under enrich_mutex and mirrored whole into enrich.dat in the data folder
// after every change. Lock order: library_mutex before enrich_mutex; enrich_mutex may be
// held while the job queue's mutex is taken, never the other way round.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/tag_write_jobs.h"
#include "server/library/tag_writers.h"

namespace enrich {

using library::TagRecord;
using library::TagWriteBatch;

// A release offered for an album.
struct ReleaseCandidate {
  std::string id, title, artist, year, country, label;
  std::string how;  // how it was found
  int32_t trackCount = 0;
  std::string barcode;
};

// A release as read from a MusicBrainz answer.
struct MusicBrainzTrack {
  std::string title, artist;
  int32_t lengthMs = 0;
  int32_t position = 0;  // on its medium
  int32_t medium = 0;    // the medium's position
  std::vector<std::string> composers;
};
struct MusicBrainzRelease {
  std::string id, title, artist, year, country, label, date, barcode;
  uint64_t mediumCount = 0;
  std::vector<MusicBrainzTrack> tracks;
};

// Album states; album_state_name gives their names.
enum AlbumState : int32_t {
  kAlbumNone = 0,
  kAlbumQueued = 1,  // stored as 0
  kAlbumBusy = 2,    // stored as 0
  kAlbumChoose = 3,
  kAlbumPreview = 4,
  kAlbumNotFound = 5,
  kAlbumFailed = 6,
  kAlbumUsed = 7,
  kAlbumWritten = 8,
  kAlbumDiscarded = 9,
};

// Keys of the filled-in tags and of planned maps: full paths lower-cased (lower_case_wide).
using PathKey = std::u16string;

// The lookup record of one album.
struct EnrichAlbum {
  int32_t state = kAlbumNone;
  std::string message;
  std::vector<ReleaseCandidate> candidates;
  std::string chosen;  // a release id, or "lib:" + the key of a tagged copy
  bool lengthsAgree = false;
  std::map<PathKey, TagRecord> planned;
  bool coverDismissed = false;
  bool genreDismissed = false;
};

// The store. Every read and write of these goes under enrich_mutex (plain, not recursive).
extern std::mutex enrich_mutex;
extern std::map<std::string, EnrichAlbum> enrich_albums;  // by album key; never removed
extern std::map<PathKey, TagRecord> filled_in_tags;
extern uint64_t filled_in_gen;          // raised on every change that must reach the library
extern std::string enrich_store_path;  // <data folder>/enrich.dat

inline constexpr int kStoreRevision = 3;

// Start-up, before the library is built: reads <dataFolder>/enrich.dat (a missing or
// unreadable file gives an empty store), migrates an older revision and logs what it read.
// Takes enrich_mutex for its whole run.
void load_enrich_store(const std::string& dataFolder);
// Writes the whole store through enrich.dat.tmp and a replacing move with write-through.
// The caller holds enrich_mutex. A failure is logged (WARN); memory keeps the change.
void save_enrich_store();
// Sets the album's state and message and saves; takes enrich_mutex.
void set_album_state(const std::string& key, int32_t state, const std::string& message);
// "none", "queued", ... "discarded"; "none" outside 0..9.
const char* album_state_name(int32_t state);
// The filled-in generation, under enrich_mutex; any thread.
uint64_t filled_in_generation();

// The file's text for the store as it is now (the caller holds enrich_mutex).
std::string enrich_store_text();
// Reads a file's text into the store (the caller holds enrich_mutex); returns the revision
// it named (0 without an R line).
int64_t read_enrich_store_text(std::string_view text);

// Tests only: empties the store and forgets its path.
void reset_enrich_store_for_tests();

}  // namespace enrich
