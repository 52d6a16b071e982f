// The locked ring, the output sink and the render pull. The render thread holds the
// output ring's lock for each whole pull; the decode thread only to take space and commit;
// the controller and the request handlers for short updates.
#include "engine/output/output_ring.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/output/out.h"
#include "engine/output/pack.h"
#include "engine/output/probe_cache.h"
#include "platform/memory.h"
#include "platform/rt_thread.h"

// Carries stereo frames from the decoder to the device's sample container and decides at each pull
// whether to prefill, play, drain or hold at a format change. A writer fills free space and
// publishes it with ring_commit_write; sink_fill packs frames from the read position and moves
// them into the history, which sink_jump can return to. Hooks and the Buffer3 size must be set
// first, because sink_init uses that size to allocate the ring before it resolves the device. News
// for the controller travels as flags in g_sink, followed by a wake.
LockedRing g_out_ring;
SinkState g_sink;

namespace {

int s_verbosity = 1;
SinkHooks s_hooks;
uint64_t s_buffer3_bytes = 0;
// Atomic because a back end sets and clears these pointers while other threads may be signalling
// through them.
std::atomic<platform::RtEvent*> s_wake_event{nullptr};
std::atomic<platform::RtEvent*> s_format_event{nullptr};

// Written by ring_alloc (engine start) and ring_free only.
std::atomic<uint64_t> s_locked_total{0};
std::atomic<uint32_t> s_last_lock_error{0};

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kDefaultBuffer2 = 1073741824;
constexpr uint64_t kDecoderWakeCap = 67108864;

// Bytes from a forward to b around the ring. When b lies below a, adding the size wraps the
// negative difference back: with size 80, a at 64 and b at 16, -48 + 80 gives 32. Equal pointers
// give 0, so a completely full ring would look empty.
uint64_t distance(const LockedRing* r, const uint8_t* a, const uint8_t* b) {
  return b >= a ? uint64_t(b - a) : uint64_t(b - a) + r->size;
}

// Subtracts the size at most once, so n must not exceed it. A position that lands exactly on end
// becomes base, which keeps positions below end.
uint8_t* wrap_forward(const LockedRing* r, uint8_t* p, uint64_t n) {
  p += n;
  if (p >= r->end) p -= r->size;
  return p;
}

void wake_controller() {
  if (s_hooks.controller_wake) s_hooks.controller_wake();
}

void wake_decoder() {
  if (s_hooks.decoder_wake) s_hooks.decoder_wake();
}

bool decoding() { return s_hooks.decoding && s_hooks.decoding(); }

// Built afresh for each pack or silence call, so a format switch in the middle of a pull applies
// to the very next chunk.
PackControls controls() {
  PackControls c;
  c.dop = g_sink.cur_dop;
  c.gain_left = g_sink.gain_left;
  c.gain_right = g_sink.gain_right;
  c.invert = g_sink.invert;
  c.valid_bits = g_sink.dev_valid_bits;
  return c;
}

// Leaves the dev_* fields alone: they describe the open device, and sink_fill compares the pending
// format with them to see whether a reopen is needed.
void make_pending_current() {
  g_sink.cur_rate = g_sink.pend_rate;
  g_sink.cur_bits = g_sink.pend_bits;
  g_sink.cur_dop = g_sink.pend_dop;
}

}  // namespace

// Tries 4000 times without sleeping, then blocks. The mutex is not recursive, so a thread that
// holds the lock must not call a function that takes it again.
void RingLock::lock() {
  for (uint32_t i = 0; i < kSpinCount; ++i) {
    if (mutex_.try_lock()) return;
  }
  mutex_.lock();
}

// ---------------------------------------------------------------- ring

void ring_alloc(LockedRing* ring, uint64_t bytes) {
  // Rounds down to whole frames, so 1001 becomes 1000. The minimum of 16 bytes gives one usable
  // frame beside the one that stays free.
  uint64_t size = bytes & ~(kFrameBytes - 1);
  if (size < 16) size = 16;
  platform::LockedMemory block;
  int rc = platform::memory_alloc_locked(size_t(size), &block);
  // Taken after the allocation, so a slow allocation does not keep other threads waiting. Storage
  // the ring already owns is not freed here; the caller frees it first, as sink_init does.
  std::lock_guard<RingLock> lk(ring->lock);
  if (rc != 0 || !block.base) {
    ring->base = ring->read = ring->write = ring->end = ring->hist_start = nullptr;
    ring->size = 0;
    ring->mem_locked = false;
    if (block.lock_error) s_last_lock_error = block.lock_error;
  } else {
    ring->base = static_cast<uint8_t*>(block.base);
    ring->size = size;
    ring->end = ring->base + size;
    ring->read = ring->write = ring->hist_start = ring->base;
    ring->mem_locked = block.locked;
    // Memory that could not be locked into RAM still serves as a ring; its bytes just stay out of
    // the total.
    if (block.locked) {
      s_locked_total += size;
    } else {
      // The recorded code must be nonzero even when the platform reports none, because 0 means
      // that no lock failed.
      s_last_lock_error = block.lock_error ? block.lock_error : 1453u;
    }
  }
  ring->hist_cap = 0;
}

void ring_free(LockedRing* ring) {
  std::lock_guard<RingLock> lk(ring->lock);
  if (ring->base) {
    // Rebuilds the descriptor from the ring's own fields, so base, size and mem_locked must still
    // be as ring_alloc left them. They are cleared only afterwards, which also makes a second call
    // harmless to the total.
    platform::LockedMemory block;
    block.base = ring->base;
    block.size = size_t(ring->size);
    block.locked = ring->mem_locked;
    if (ring->mem_locked) s_locked_total -= ring->size;
    platform::memory_free_locked(&block);
  }
  ring->base = ring->read = ring->write = ring->end = ring->hist_start = nullptr;
  ring->size = 0;
  ring->hist_cap = 0;
  ring->mem_locked = false;
}

void ring_reset(LockedRing* ring) {
  std::lock_guard<RingLock> lk(ring->lock);
  ring->read = ring->write = ring->hist_start = ring->base;
}

void ring_set_history(LockedRing* ring, uint64_t bytes) {
  std::lock_guard<RingLock> lk(ring->lock);
  bytes &= ~(kFrameBytes - 1);
  // Leaves at least two frames outside the history, one to play and one that stays free. A ring of
  // 1024 bytes asked for 2000 keeps 1008.
  if (ring->size < bytes + 16) bytes = ring->size > 16 ? ring->size - 16 : 0;
  // The history starts empty, since the bytes behind the play position were not tracked under the
  // new cap.
  ring->hist_start = ring->read;
  ring->hist_cap = bytes;
}

uint64_t ring_unread(const LockedRing* ring) {
  if (!ring->base) return 0;
  return distance(ring, ring->read, ring->write);
}

// The unread bytes that lie in one piece. With size 80, read at 64 and write at 16, 32 bytes are
// unread but the run is 16; the rest begins at base.
uint64_t ring_readable_run(const LockedRing* ring) {
  if (!ring->base) return 0;
  if (ring->write >= ring->read) return uint64_t(ring->write - ring->read);
  return uint64_t(ring->end - ring->read);
}

uint64_t ring_history(const LockedRing* ring) {
  if (!ring->base || ring->hist_cap == 0) return 0;
  return distance(ring, ring->hist_start, ring->read);
}

// Cannot underflow while writers commit no more than this, since unread bytes plus history then
// stay at or below size - 8. With size 80, 32 unread and 24 of history, 16 bytes are free.
uint64_t ring_free_space(const LockedRing* ring) {
  if (!ring->base) return 0;
  return ring->size - ring_unread(ring) - ring_history(ring) - kFrameBytes;
}

uint64_t ring_writable_run(const LockedRing* ring) {
  if (!ring->base) return 0;
  return std::min(ring_free_space(ring), uint64_t(ring->end - ring->write));
}

// Checks nothing: committing more than the free space would run the write position into the
// history or past the reader.
void ring_commit_write(LockedRing* ring, uint64_t n) {
  ring->write = wrap_forward(ring, ring->write, n);
}

// n must not exceed the unread bytes. Played bytes join the history, and its oldest end moves up
// once the cap is passed: with a cap of 80, 72 kept and an advance of 24, 96 would be kept, so
// hist_start moves by 16.
void ring_advance_read(LockedRing* ring, uint64_t n) {
  ring->read = wrap_forward(ring, ring->read, n);
  if (ring->hist_cap > 0) {
    uint64_t kept = distance(ring, ring->hist_start, ring->read);
    if (kept > ring->hist_cap) ring->hist_start = wrap_forward(ring, ring->hist_start, kept - ring->hist_cap);
  } else {
    ring->hist_start = ring->read;
  }
}

void ring_restart_history(LockedRing* ring) { ring->hist_start = ring->read; }

// Clamps to the kept history, then wraps below base if needed: with size 1000, read at offset 16
// and n of 40, read becomes offset 976. Unread bytes grow by what the history loses, so the free
// space does not change.
void ring_move_back(LockedRing* ring, uint64_t n) {
  n = std::min(n, ring_history(ring));
  if (uint64_t(ring->read - ring->base) >= n) {
    ring->read -= n;
  } else {
    ring->read = ring->end - (n - uint64_t(ring->read - ring->base));
  }
}

uint64_t ring_locked_total() { return s_locked_total; }
uint32_t ring_last_lock_error() { return s_last_lock_error; }

// ---------------------------------------------------------------- sink

void sink_set_hooks(const SinkHooks& hooks) { s_hooks = hooks; }
const SinkHooks& sink_hooks() { return s_hooks; }
void sink_set_buffer3_bytes(uint64_t bytes) { s_buffer3_bytes = bytes; }

void sink_set_backend_events(platform::RtEvent* wake, platform::RtEvent* format) {
  s_wake_event = wake;
  s_format_event = format;
}

void log_list(const char* label, const uint32_t* values, int count) {
  if (engine_log_quiet() || s_verbosity < 2 || !values || count <= 0 || values[0] == 0) return;
  char text[256];
  size_t used = 0;
  text[0] = 0;
  for (int i = 0; i < count && values[i] != 0; ++i) {
    char one[16];
    int n = snprintf(one, sizeof one, "%u ", values[i]);
    // Stops before a number that would not fit whole, which leaves the text terminated after the
    // last complete one.
    if (n <= 0 || used + size_t(n) >= sizeof text) break;
    std::memcpy(text + used, one, size_t(n) + 1);
    used += size_t(n);
  }
  ENGINE_LOG(s_verbosity, 2, "%s: %s", label, text);
}

bool sink_init(int log_level, const char* device, uint64_t buffer2_bytes, const uint32_t* rates,
               uint32_t idle_close_ms) {
  s_verbosity = log_level;
  if (buffer2_bytes == 0) buffer2_bytes = kDefaultBuffer2;
  const uint64_t b3 = s_buffer3_bytes;
  if (g_out_ring.base) ring_free(&g_out_ring);
  uint32_t t0 = engine_tick();
  // Buffer3 is added on top, so keeping history does not shrink the room for audio ahead of the
  // play position.
  ring_alloc(&g_out_ring, buffer2_bytes + b3);
  uint32_t took = tick_elapsed(engine_tick(), t0);
  if (!g_out_ring.base) {
    ENGINE_LOG(s_verbosity, 0, "unable to allocate Buffer2 + Buffer3 (%llu MB)",
               (unsigned long long)((buffer2_bytes + b3) / kMiB));
    return false;
  }
  ring_set_history(&g_out_ring, b3);
  ENGINE_LOG(s_verbosity, 2, "Buffer2: %llu MB, allocated in %u ms",
             (unsigned long long)((buffer2_bytes + kMiB - 1) / kMiB), took);
  ENGINE_LOG(s_verbosity, 2, "Buffer3: %llu MB", (unsigned long long)((b3 + kMiB - 1) / kMiB));
  if (uint32_t err = ring_last_lock_error()) {
    ENGINE_LOG(s_verbosity, 1, "buffers total: %llu MB - a buffer could not be reserved (Windows error %lu)",
               (unsigned long long)(ring_locked_total() / kMiB), (unsigned long)err);
  } else {
    ENGINE_LOG(s_verbosity, 2, "buffers total: %llu MB", (unsigned long long)(ring_locked_total() / kMiB));
  }

  g_sink = SinkState{};
  // With an idle-close time the sink starts closed; without one it starts stopped.
  g_sink.state = idle_close_ms != 0 ? -1 : 0;
  g_sink.cur_rate = g_sink.pend_rate = 44100;
  g_sink.cur_dop = g_sink.pend_dop = 0;
  g_sink.gain_left = g_sink.gain_right = 65536;
  g_sink.dev_rate = 0;
  g_sink.idle_close_ms = idle_close_ms;
  // A non-null list must have 20 readable entries, as all of them are copied even after a 0.
  for (int i = 0; i < 20; ++i) g_sink.rates[i] = rates ? rates[i] : 0;
  pack_reset_state();

  // A configured rate list makes the resolution skip the cache and ask the back end for a deferred
  // probe. An unresolved device is only logged, so the start succeeds and sink_resolve_on_arrival
  // can fill in the capabilities later.
  bool defer = rates && rates[0] != 0;
  if (!sink_resolve_device(device, g_sink.rates, g_sink.bits, defer)) {
    ENGINE_LOG(s_verbosity, 0, "unable to open output device: %s", device ? device : "");
  }
  log_list("supported rates", g_sink.rates, 20);
  log_list("supported bit depths", g_sink.bits, 4);
  return true;
}

// First decides whether a prefill is complete, then copies frames in a loop; a prefill that
// completes here plays in this same pull. Each break in the loop leaves the remainder of the
// period to the silence fill at the end.
uint32_t sink_fill(uint8_t* out, uint32_t frames, uint32_t container_bytes, bool* hold) {
  SinkState& s = g_sink;
  LockedRing& r = g_out_ring;
  const uint32_t want = frames;
  uint32_t got = 0;
  bool held = false;
  uint8_t* p = out;

  if (s.state == 1) {
    uint32_t ref = s.boundary ? s.pend_rate : s.cur_rate;
    if (ref == 0) ref = 44100;
    // Tenths of a second at the rate about to play: 44100 Hz with 5 tenths needs 22050 frames.
    const uint64_t threshold = uint64_t(ref) * s.prefill_tenths / 10;
    const uint64_t avail = ring_unread(&r) / kFrameBytes;
    const bool running = decoding();
    // Once the whole stream is read, decoding outruns the device: a full period starts it.
    if (avail > 0 && (avail >= threshold || !running || (s.input_ended && avail >= want))) {
      s.state = 2;
      s.buffered_at_start = uint32_t(std::min<uint64_t>(avail, 0xFFFFFFFFu));
      if (s.auto_pause_pending) {
        s.auto_pause_pending = false;
        s.auto_pause_over = true;
        wake_controller();
      }
    } else if (avail == 0 && s.auto_pause_pending && !running) {
      // The ring is empty and the decoder has stopped, so waiting longer would bring nothing.
      // Entering state 2 ends the automatic pause and lets the loop below report the drained
      // stream.
      s.state = 2;
      s.auto_pause_pending = false;
      s.auto_pause_over = true;
      wake_controller();
    }
  }

  if (s.state == 2) {
    while (got < want) {
      uint64_t avail = ring_unread(&r) / kFrameBytes;
      if (avail == 0) {
        // Running dry while decoding is an underrun, and during a download it returns to prefill
        // with the reprefill amount (by default 50 tenths, so 5 seconds). With the decoder stopped
        // it is the end of the audio, reported once until frames flow again.
        if (decoding()) {
          s.underruns += 1;
          if (s.downloading) {
            s.prefill_tenths = s.reprefill_tenths;
            s.state = 1;
            s.auto_pause_pending = true;
            s.auto_pause_started = true;
            wake_controller();
          }
        } else if (!s.drained_signalled) {
          s.drained_signalled = true;
          wake_controller();
        }
        break;
      }
      s.drained_signalled = false;
      // A drain count belongs to one boundary position; when the boundary has moved, the count
      // must start anew.
      if (s.boundary && s.boundary != s.drain_armed_at) s.drain_armed_at = nullptr;
      if (s.boundary && s.boundary != r.read) {
        // a pull never crosses a boundary in one piece
        avail = std::min(avail, distance(&r, r.read, s.boundary) / kFrameBytes);
      } else if (s.boundary) {
        // Only an open device can need a reopen; with dev_rate 0 the boundary is simply passed.
        const bool reopen =
            s.dev_rate != 0 &&
            (s.pend_rate != s.dev_rate || s.pend_dop != s.dev_dop ||
             out_depth_forces_reopen(s.dev_native, s.pend_dop, s.pend_bits, s.dev_rate, s.dev_src_bits,
                                     s.dev_valid_bits));
        if (!reopen) {
          make_pending_current();
          s.boundary = nullptr;
          ring_restart_history(&r);  // a seek back can no longer reach the previous track
          s.track_started = true;
          s.track_started_tick = engine_tick();
          if (s.dev_rate != 0) {
            s.start_pending = true;
            s.start_heard = false;
          }
          s.frames_played = 0;
          wake_controller();
          continue;
        }
        if (s.drain_armed_at != s.boundary) {
          s.drain_armed_at = s.boundary;
          // Silent periods already delivered count towards the drain, but only if this pull has
          // produced no audio. With drain_periods 4 and 3 empty pulls, one more silent pull
          // remains before the hold.
          const uint32_t already = got == 0 ? s.empty_pulls : 0;
          s.drain_left = s.drain_periods > already ? s.drain_periods - already : 0;
        }
        if (s.drain_left > 0) {
          s.drain_left -= 1;
          break;
        }
        s.drain_armed_at = nullptr;
        // The boundary stays set on purpose: once the device is open in the new format, a later
        // pull finds no reopen needed, clears it and marks the track as started.
        make_pending_current();
        held = true;
        break;
      }
      // Limited by the boundary, the end of the storage and the room left in the period, since
      // pack_samples needs a run that does not wrap. A wrapped ring takes a second turn of the
      // loop.
      const uint64_t n = std::min({avail, ring_readable_run(&r) / kFrameBytes, uint64_t(want - got)});
      if (n == 0) break;
      p = pack_samples(p, r.read, uint32_t(n), container_bytes, controls());
      ring_advance_read(&r, n * kFrameBytes);
      s.frames_played += n;
      got += uint32_t(n);
      if (s.state != 2) break;
    }
  }

  fill_silence(p, want - got, container_bytes, controls());
  if (hold) *hold = held;

  // Nothing was taken, so no space was freed and the decoder check below can be skipped.
  if (got == 0) {
    if (s.empty_pulls < 1000) s.empty_pulls += 1;
    return 0;
  }
  s.empty_pulls = 0;
  if (s.decoder_waits) {
    // Waking the decoder for each freed frame would be wasteful, so it waits for a quarter of the
    // usable ring, at most 64 MiB. For 1 GiB usable the quarter is 256 MiB, so the cap applies; a
    // tiny ring falls back to one frame.
    uint64_t usable = r.size > r.hist_cap ? r.size - r.hist_cap : r.size;
    uint64_t threshold = std::min<uint64_t>(usable / 4, kDecoderWakeCap) & ~(kFrameBytes - 1);
    if (threshold == 0) threshold = kFrameBytes;
    if (ring_free_space(&r) >= threshold) {
      s.decoder_waits = false;
      wake_decoder();
    }
  }
  return got;
}

void sink_reset() {
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  SinkState& s = g_sink;
  s.reset_count += 1;
  // Set directly because ring_reset would take the lock already held here. The boundary and the
  // armed drain point into the discarded audio, so they must go in the same locked step.
  g_out_ring.read = g_out_ring.write = g_out_ring.hist_start = g_out_ring.base;
  s.boundary = nullptr;
  s.drain_armed_at = nullptr;
  s.frames_played = 0;
  s.auto_pause_pending = s.auto_pause_started = s.auto_pause_over = false;
  s.start_pending = s.start_heard = false;
  if (s.state != -1) {
    s.state = 0;
    s.reset_tick = engine_tick();
  }
}

// Moves only the read position and leaves frames_played to the caller. A refused jump changes
// nothing. A backward jump cannot reach the previous track, as its history was dropped at the
// boundary.
bool sink_jump(int64_t frames) {
  LockedRing& r = g_out_ring;
  if (g_sink.boundary && g_sink.boundary == r.read) return false;  // a track change waits here
  if (frames < 0) {
    const uint64_t back = uint64_t(-frames);
    if (ring_history(&r) / kFrameBytes < back) return false;
    ring_move_back(&r, back * kFrameBytes);
    return true;
  }
  if (frames > 0) {
    // The target must lie strictly before the boundary or the write position: with 1000 frames
    // ahead, 999 is accepted and 1000 refused.
    const uint64_t limit = g_sink.boundary ? distance(&r, r.read, g_sink.boundary) / kFrameBytes
                                           : ring_unread(&r) / kFrameBytes;
    if (uint64_t(frames) >= limit) return false;
    ring_advance_read(&r, uint64_t(frames) * kFrameBytes);
    wake_decoder();
  }
  return true;
}

void sink_set_gain(int32_t left, int32_t right) {
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  g_sink.gain_left = left;
  g_sink.gain_right = right;
}

void sink_set_dop_allowed(bool on) {
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  g_sink.dop_allowed = on;
}

void sink_free() { ring_free(&g_out_ring); }

int32_t sink_next_dop() {
  if (g_sink.boundary && g_sink.boundary != g_out_ring.read) return g_sink.cur_dop;
  return g_sink.pend_dop;
}

void sink_next_format(uint32_t* rate, uint32_t* bits, int32_t* dop) {
  const SinkState& s = g_sink;
  // With the boundary exactly at the read position, the next frame already belongs to the pending
  // format.
  if (s.boundary && s.boundary != g_out_ring.read) {
    *rate = s.cur_rate;
    *bits = s.cur_bits;
    *dop = s.cur_dop;
    return;
  }
  *rate = s.pend_rate ? s.pend_rate : s.cur_rate;
  *bits = s.pend_bits;
  *dop = s.pend_dop;
}

uint32_t sink_open_bits() { return g_sink.dev_rate != 0 ? g_sink.dev_valid_bits : 0; }

void sink_signal_format() {
  // Loaded once, so the null test and the call use the same pointer even if it is cleared in
  // between. The event itself must outlive the call.
  if (platform::RtEvent* e = s_format_event.load()) e->set();
}

void sink_wake_render() {
  if (platform::RtEvent* e = s_wake_event.load()) e->set();
}

bool sink_device_present() {
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  return g_sink.caps_known;
}
