/*
 * Keeps parsed tracks in a fixed array of slots, so a seek in time becomes table arithmetic
 * instead of a new parse. Storing a track hands out an id, and a lookup with that id fails once
 * the slot has been reused. Lookups share the lock while storing and clearing take it alone; the
 * stamps are atomic so that a shared holder can still refresh one. A stored slot answers no seek
 * until its output rate has been filled in.
 */
#include "engine/decode/mp4_index.h"

#include <algorithm>

#include <mutex>

static std::shared_mutex index_lock;   // guards the slots and the two counters below
static Mp4IndexSlot slots[kMp4IndexSlots];
static int32_t next_id = 1;
static std::atomic<uint32_t> next_stamp{1};
static Mp4TrackFacts facts;            // under the decoder lock

std::shared_mutex& mp4_index_lock() { return index_lock; }
Mp4TrackFacts& mp4_track_facts() { return facts; }

// An empty slot wins; otherwise the smallest stamp is evicted, and its id stops resolving.
int32_t mp4_index_put(Mp4Track* track, uint64_t mdat_end) {
  std::unique_lock lock(index_lock);
  Mp4IndexSlot* chosen = nullptr;
  for (Mp4IndexSlot& s : slots)
    if (s.id == 0) {
      chosen = &s;
      break;
    }
  if (!chosen) {
    chosen = &slots[0];
    for (Mp4IndexSlot& s : slots)
      if (s.stamp.load(std::memory_order_relaxed) < chosen->stamp.load(std::memory_order_relaxed)) chosen = &s;
  }
  free_track_tables(chosen->track);
  chosen->track = std::move(*track);
  *track = Mp4Track{};
  chosen->id = next_id++;
  if (next_id <= 0) next_id = 1;  // ids stay positive when the counter wraps
  chosen->stamp.store(next_stamp++, std::memory_order_relaxed);
  chosen->mdat_end = mdat_end;
  // Zero makes mp4_seek_lookup refuse this slot until the real rate is written.
  chosen->output_rate = 0;
  chosen->skip = chosen->length = 0;
  return chosen->id;
}

// Takes no lock itself, because mp4_seek_lookup calls it with the lock already held. The pointer
// is good only while the caller keeps that lock.
Mp4IndexSlot* mp4_index_find(int32_t id) {
  // Empty slots carry id 0, so without this test the search would return one of them.
  if (id == 0) return nullptr;
  for (Mp4IndexSlot& s : slots)
    if (s.id == id) return &s;
  return nullptr;
}

void mp4_index_touch(Mp4IndexSlot* slot) {
  slot->stamp.store(next_stamp++, std::memory_order_relaxed);
}

void mp4_index_clear() {
  std::unique_lock lock(index_lock);
  for (Mp4IndexSlot& s : slots) {
    free_track_tables(s.track);
    s.track = Mp4Track{};
    s.id = 0;
    s.stamp = 0;
  }
}

bool mp4_seek_lookup(int32_t id, uint64_t ms, uint64_t* offset, uint64_t* range_end,
                     uint32_t* first_sample, uint64_t* start_ms, uint64_t* lead) {
  std::shared_lock lock(index_lock);
  Mp4IndexSlot* slot = mp4_index_find(id);
  if (!slot) return false;
  const Mp4Track& t = slot->track;
  const uint64_t rate = slot->output_rate, scale = t.media_timescale;
  if (t.sample_count == 0 || scale == 0 || rate == 0) return false;
  // Positions count from the decoder's first output frame, so the dropped frames are added. With
  // skip 1024, 44100 Hz and ms 1000, target is 45124; at 1024 frames per sample that is sample 44,
  // starting at 45056, and start_ms becomes 998.
  const uint64_t target = slot->skip + ms * rate / 1000;
  uint64_t start = 0, first = 0;
  for (uint32_t e = 0; e < t.stts_count; ++e) {
    const Mp4TimeToSample& entry = t.stts[e];
    const uint64_t end = start + uint64_t{entry.count} * entry.delta * rate / scale;
    if (target < end) {
      const uint64_t step = uint64_t{entry.delta} * rate / scale;
      if (step != 0) first += (target - start) / step;
      break;
    }
    first += entry.count;
    start = end;
  }
  if (first >= t.sample_count) return false;
  const uint64_t at = mp4_sample_time(t, first) * rate / scale;
  *start_ms = at > slot->skip ? (at - slot->skip) * 1000 / rate : 0;
  if (lead) *lead = target - std::max(at, slot->skip);
  // Done after start_ms and lead are set, so both still describe the sample holding the target,
  // not the earlier one.
  if (t.codec == kMp4CodecAac && first > 0) --first;  // pre-roll: the packet before decodes first
  *offset = t.sample_offsets[first];
  *range_end = slot->mdat_end ? slot->mdat_end - 1 : 0;
  *first_sample = static_cast<uint32_t>(first);
  return true;
}
