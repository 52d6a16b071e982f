// The media server's library records: one immutable `library::Index` of folder and track
// entries under 64-bit ids made from their paths, with albums and tag views. An index is
// built by one thread and never changed once published; readers share it by pointer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace library {

// Format code of a track file, from its lower-case extension.
enum AudioFormat : uint32_t {
  kFormatNone = 0,
  kFormatWav = 1,   // also RF64 and BW64 with the "wav" extension
  kFormatFlac = 2,
  kFormatAiff = 3,  // AIFF and AIFC
  kFormatDsf = 4,
  kFormatDff = 5,   // DSDIFF
  kFormatMp3 = 6,
  kFormatMp4 = 7,   // "m4a"
};

// "wav" 1, "flac" 2, "aif"/"aiff"/"aifc" 3, "dsf" 4, "dff" 5, "mp3" 6, "m4a" 7, anything
// else 0 (not a track). The extension is already lower case, without the dot; exact match.
AudioFormat audio_format_of_extension(std::string_view extension);

// Stream properties of a track, written by probe_audio_file.
struct AudioProps {
  uint32_t sampleRate = 0;     // samples per second per channel (1-bit rate for DSD)
  uint16_t bitsPerSample = 0;  // 1 for DSD formats, 0 for AAC
  uint16_t channels = 0;
  double duration = 0;         // seconds
  uint32_t bitrate = 0;        // bytes per second, not bits
  std::string codec;           // MP4 only: "ALAC", "AAC" or the sample entry type
};

// Tags of a track, UTF-8. Lists keep distinct values in the order met.
struct Tags {
  std::string title, album, date;
  std::vector<std::string> artists, albumArtists, genres, composers;
  uint32_t track = 0;  // 0 = none
  uint32_t disc = 0;   // 0 = none
  uint64_t pictureOffset = 0;  // byte offset of the embedded image inside the audio file
  uint32_t pictureLength = 0;  // 0 = no embedded picture
  std::string pictureType;     // "jpg" or "png"
  std::vector<std::string> conductors, orchestras, soloists, ensembles, choirs, producers,
      engineers, involvedPeople, instruments;
  std::string work, movement, movementName, discSubtitle, style, period, label, publisher,
      recordingDate, recordingLocation;

  bool operator==(const Tags&) const = default;
};

// Bits of Entry::filledMask: fields whose value came from the enrichment store or from
// folder and file names, not from the file itself.
enum FilledField : uint16_t {
  kFilledTitle = 0x1,
  kFilledAlbum = 0x2,
  kFilledArtists = 0x4,
  kFilledAlbumArtists = 0x8,
  kFilledTrack = 0x10,
  kFilledDate = 0x20,
  kFilledDisc = 0x40,
  kFilledGenres = 0x80,
  kFilledComposers = 0x100,
};

// One folder or one track. Strings are UTF-8 except the wide (UTF-16) paths.
struct Entry {
  uint64_t id = 0;        // path_id(path); never 0
  uint64_t parentId = 0;  // 0 for the folder of a configured music folder
  bool isFolder = false;
  std::u16string path;    // full path, no trailing separator
  std::string name;       // folder: its name; track: file name without its last extension
  std::string extension;  // track: lower case, without the dot; folder: empty
  AudioFormat format = kFormatNone;
  uint64_t fileSize = 0;  // track: bytes, from the directory listing
  uint64_t modified = 0;  // track: last-write time as a Windows file time (100 ns since 1601)
  AudioProps props;
  Tags tags;
  std::vector<uint64_t> childIds;  // folder: subfolders in walk order, then tracks
  std::u16string coverPath;        // folder: chosen cover image; empty when none
  std::string coverType;           // folder: "jpg", "jpeg" or "png"; empty when none
  uint16_t filledMask = 0;         // FilledField bits
  std::string titleSuffix;         // appended to the shown title; never cached
};

// One album; its id is the key in Index::albums.
struct Album {
  std::string title;
  std::string artist;
  std::string year;
  std::vector<uint64_t> trackIds;  // play order
  std::string folderPath;
  std::string folderName;
  std::string formatText;
  std::string label;  // tells copies of one album apart; empty without copies
};

struct ViewValue {
  std::string name;               // the value as shown
  std::vector<uint64_t> albumIds;
};

struct View {
  std::unordered_map<uint64_t, ViewValue> values;  // by value id
  std::vector<uint64_t> order;                     // display order
};

// View numbers.
enum ViewNumber : uint32_t {
  kViewArtists = 0,
  kViewAlbumArtists = 1,
  kViewGenres = 2,
  kViewComposers = 3,
  kViewYears = 4,
  kViewConductors = 5,
  kViewOrchestras = 6,
  kViewSoloists = 7,
  kViewEnsembles = 8,
  kViewChoirs = 9,
  kViewWorks = 10,
};
inline constexpr size_t kViewCount = 11;

// What the readers of one snapshot derive from it and keep with it (the search index): made
// once, by the first thread that asks, and shared by the others. A copied, moved or
// assigned index starts without it, as it may differ from the one it was derived from.
class SnapshotCache {
 public:
  SnapshotCache() = default;
  SnapshotCache(const SnapshotCache&) {}
  SnapshotCache& operator=(const SnapshotCache&) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.store(nullptr, std::memory_order_release);
    value_.reset();
    return *this;
  }

  // The value, made by make() (returning a shared_ptr<const T>) on the first call.
  template <class T, class Make>
  const T& get(Make make) const {
    if (const void* v = ready_.load(std::memory_order_acquire)) return *static_cast<const T*>(v);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_) {
      std::shared_ptr<const T> made = make();
      value_ = made;
      ready_.store(made.get(), std::memory_order_release);
    }
    return *static_cast<const T*>(value_.get());
  }

 private:
  mutable std::mutex mutex_;  // held while the value is made
  mutable std::shared_ptr<const void> value_;
  mutable std::atomic<const void*> ready_{nullptr};
};

// The library snapshot: built by one thread, read without locks once published.
struct Index {
  std::unordered_map<uint64_t, Entry> entries;  // folders and tracks by id
  std::unordered_map<uint64_t, Album> albums;   // by album id
  std::vector<uint64_t> albumOrder;             // album ids in display order
  std::array<View, kViewCount> views;
  std::vector<uint64_t> rootFolderIds;  // configured music folders that hold music
  uint64_t trackCount = 0;
  uint64_t folderCount = 0;
  SnapshotCache searchCache;  // the ContentDirectory's search index of this snapshot

  Index() = default;
  // The entry with that id, or nullptr. No lock: the caller holds a snapshot.
  const Entry* entry_by_id(uint64_t id) const;
};

// Start value of every library hash (entry, album and tag-view value ids); not the usual
// FNV-1a offset basis.
inline constexpr uint64_t library_id_seed = 0x14650fb0739d0383ull;

// FNV-1a 64 over the UTF-16LE bytes of text (low byte of each unit first), from `seed`.
uint64_t fnv1a_64(std::u16string_view text, uint64_t seed = library_id_seed);

// A hash as a library id: 0 is reserved, so it becomes 1.
inline constexpr uint64_t nonzero_id(uint64_t hash) { return hash == 0 ? 1 : hash; }

// Id of an entry: FNV-1a 64 of its exact path from library_id_seed, 0 turned into 1.
// Paths are case-sensitive here, so "A.flac" and "a.flac" are two tracks with two ids.
uint64_t path_id(std::u16string_view path);

// The generation counter's start: the low 32 bits of (unix_seconds - 1767225600), the
// seconds since 2026-01-01 00:00:00 UTC.
uint32_t library_generation_start(int64_t unix_seconds);

// The published index; read and replaced only under library_mutex (never held during disk
// work). Starts as an empty index made before main runs.
extern std::mutex library_mutex;  // guards current_library
extern std::shared_ptr<const Index> current_library;
// The ContentDirectory SystemUpdateID; atomic operations only.
extern std::atomic<uint32_t> library_generation;

}  // namespace library
