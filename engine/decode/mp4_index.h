// The MP4 index cache: the last six parsed sample tables, so that a seek by time re-opens
// the stream at a sample's byte offset and the MP4 decoder resumes there from the kept
// index; and the facts the MP4 decoder publishes for the controller.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "engine/decode/mp4_box.h"

inline constexpr int kMp4IndexSlots = 6;

struct Mp4IndexSlot {
  int32_t id = 0;  // 0 = empty
  std::atomic<uint32_t> stamp{0};  // larger = used more recently
  Mp4Track track;
  uint64_t mdat_end = 0;  // just past the first mdat of known size; 0 = unknown
  uint32_t output_rate = 0;
  uint64_t skip = 0;    // frames at the output rate dropped at the start
  uint64_t length = 0;  // frames to play; 0 = no limit
};

// Guards every slot: shared to find and read, exclusive to store or change one.
std::shared_mutex& mp4_index_lock();
// Stores the track (moved in; the caller's is cleared) in the first empty slot or the
// least recently used one; returns its id. Takes the lock exclusively.
int32_t mp4_index_put(Mp4Track* track, uint64_t mdat_end);
// The slot with this id, or null; the caller holds the lock.
Mp4IndexSlot* mp4_index_find(int32_t id);
// Marks a slot just used (the lock held shared is enough).
void mp4_index_touch(Mp4IndexSlot* slot);
// Tests only: empties every slot.
void mp4_index_clear();

// For a seek to ms into the kept index id: the byte offset to re-open at, the range end
// (0 = to the end), the first sample to decode and the position reached in ms. False
// when the index is gone or the time lies past its samples. Any thread. *lead (when given):
// the output frames from that position to the one ms names.
bool mp4_seek_lookup(int32_t id, uint64_t ms, uint64_t* offset, uint64_t* range_end,
                     uint32_t* first_sample, uint64_t* start_ms, uint64_t* lead = nullptr);

// Written under the decoder lock by the MP4 decoder, read there by the controller.
struct Mp4TrackFacts {
  uint8_t valid = 0;
  int32_t index_id = 0;
  uint32_t duration_ms = 0;
  char codec[8] = {};  // "ALAC" or "AAC"
  uint32_t rate = 0;
  uint32_t bits = 0;  // ALAC bit depth; 0 for AAC
};
Mp4TrackFacts& mp4_track_facts();
