// Decode thread and the decode state machine: runs the selected decoder's step, chooses the
// output rate, resamples, applies the EQ and commits frames into the output ring. The
// controller drives the state; the decoders call the writers on the decode thread.
#include "engine/decode/decode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/output/output_ring.h"
#include "engine/decode/resample.h"
#include "platform/rt_thread.h"

// Runs one background thread that calls the selected decoder's step while the state is
// DECODE_RUNNING and sleeps on wake_event otherwise. Within a step, samples enter through dec_emit
// or dec_write, lose any seek lead-in, pass the resampler and then the EQ where these are in use,
// and reach the output ring through ring_write. decode_start_track comes before them, because it
// decides which of those stages apply. Stopping is cooperative: the state leaves DECODE_RUNNING,
// the generation rises and the event is set, after which the writers return false and the step can
// end.
static std::mutex decoder_mutex;  // the decoder lock: guards the six values below
static std::condition_variable step_done;  // signalled when in_step goes false
static std::atomic<int32_t> decode_state{DECODE_IDLE};
// Raised by a select, a stop and a shutdown, so work begun earlier is recognised as stale even if
// the state is DECODE_RUNNING again.
static std::atomic<uint32_t> decoder_generation{0};
static std::atomic<bool> format_pending{true};
static const DecoderOps* current = nullptr;
static bool in_step = false;  // the decode thread is inside current->step
static const TrackFormat kNoFormat{};

// Set at engine start, before the decode thread runs.
static DecodeHooks hooks;
static int verbosity = 1;
static std::atomic<bool> resampling_enabled{false};
static std::atomic<bool> running{false};
static platform::RtThread* decode_thread = nullptr;
static platform::RtEvent wake_event;  // auto-reset

// Decode thread only.
static StereoResampler* resampler = nullptr;
static bool eq_active = false;
static constexpr uint32_t kEqBlock = 2048;
static constexpr uint32_t kResampleBlock = 4096;
static int32_t eq_staging[2 * kEqBlock];
static int32_t resample_staging[2 * kResampleBlock];
static uint64_t leading_drop = 0;  // decode thread (and dec_select with the decoder stopped)

void dec_set_hooks(const DecodeHooks& h) { hooks = h; }
const DecodeHooks& dec_hooks() { return hooks; }
std::mutex& dec_lock() { return decoder_mutex; }
int32_t dec_state() { return decode_state.load(); }
void dec_set_state(int32_t state) { decode_state.store(state); }
bool dec_decoding() { return decode_state.load() == DECODE_RUNNING; }
bool dec_format_pending() { return format_pending.load(); }
uint32_t dec_generation() { return decoder_generation.load(); }
const DecoderOps* dec_current() { return current; }
int dec_verbosity() { return verbosity; }
void dec_wake() { wake_event.set(); }
void dec_wait() { wake_event.wait(-1); }

static void wake_controller() {
  if (hooks.controller_wake) hooks.controller_wake();
}

static void free_resampler() {
  resampler_free(resampler);
  resampler = nullptr;
}

// in_step is raised under the same lock hold that checks the state, so dec_select either sees a
// step in progress or keeps a new one from beginning. The step itself runs without the lock,
// because decode_start_track takes it.
static void decode_thread_main(void*) {
  while (running.load()) {
    const DecoderOps* ops = nullptr;
    uint32_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(decoder_mutex);
      if (decode_state.load() == DECODE_RUNNING && current) {
        ops = current;
        generation = decoder_generation.load();
        in_step = true;
      }
    }
    if (!ops) {
      wake_event.wait(-1);
      continue;
    }
    const int32_t result = ops->step();
    // The resampler can still hold the track's tail when the input ends; it is drained until it
    // gives nothing more or a write is refused.
    if (result == DEC_FINISHED && resampler) {
      for (;;) {
        const int32_t* out = nullptr;
        const uint32_t n = resampler_flush(resampler, &out);
        if (n == 0 || !dec_store_eq(out, n)) break;
      }
    }
    const bool ended = result == DEC_FINISHED || result == DEC_FAILED;
    // Released while in_step is still true, so a waiting dec_select cannot go on before the old
    // track's resampler is gone.
    if (ended) free_resampler();
    {
      std::lock_guard<std::mutex> lock(decoder_mutex);
      in_step = false;
      // A stop or a new select in the meantime owns the state now.
      if (ended && decode_state.load() == DECODE_RUNNING &&
          decoder_generation.load() == generation)
        decode_state.store(result == DEC_FINISHED ? DECODE_FINISHED : DECODE_FAILED);
    }
    step_done.notify_all();
    if (ended) wake_controller();
  }
}

int dec_init(int v) {
  verbosity = v;
  resampling_enabled.store(false);  // dec_enable_resampling follows when it is on
  {
    std::lock_guard<std::mutex> lock(decoder_mutex);
    decode_state.store(DECODE_IDLE);
    format_pending.store(true);
  }
  decoders_register();
  running.store(true);
  decode_thread = platform::rt_thread_start(decode_thread_main, nullptr, 0);
  if (!decode_thread) {
    running.store(false);
    return -1;
  }
  return 0;
}

void dec_enable_resampling() {
  resampling_enabled.store(true);
  ENGINE_LOG(verbosity, 2,
             "resampling enabled (libsoxr, linear phase, 193 dB) for rates the device can't "
             "play or above the cap");
}

// Retires the old decoder before starting the new one. Setting DECODE_IDLE and raising the
// generation first makes a running step's writes give up, so the wait for in_step can end. start
// is called with the decoder lock held and must not take it again. An unknown letter leaves the
// state at DECODE_IDLE.
void dec_select(char letter, const TrackFormat* format) {
  ENGINE_LOG(verbosity, 2, "decoder: '%c'", letter);
  std::unique_lock<std::mutex> lock(decoder_mutex);
  decoder_generation.fetch_add(1);
  format_pending.store(true);
  decode_state.store(DECODE_IDLE);
  // A step still running belongs to the old stream: let it see the stop and leave before
  // its decoder is restarted under it.
  if (in_step) {
    lock.unlock();
    wake_event.set();
    lock.lock();
    step_done.wait(lock, [] { return !in_step; });
  }
  // With an unchanged letter stop is not called, so a decoder's start has to cope with what its
  // own last run left behind.
  if (current && current->letter != letter) {
    current->stop();
    current = nullptr;
  }
  const DecoderOps* ops = decoders_find(letter);
  if (!ops) {
    ENGINE_LOG(verbosity, 0, "no decoder '%c'", letter);
    return;
  }
  current = ops;
  leading_drop = 0;
  ops->start(format ? format : &kNoFormat, ops);
  decode_state.store(DECODE_SELECTED);
}

// Does not wait for a running step, only makes it stale. The event is set last, so a woken thread
// finds the new state and leaves its wait.
void dec_stop() {
  {
    std::lock_guard<std::mutex> lock(decoder_mutex);
    decode_state.store(DECODE_IDLE);
    decoder_generation.fetch_add(1);
  }
  if (hooks.eq_request_reset) hooks.eq_request_reset();
  wake_event.set();
}

// After a time-out the thread may still be inside the decoder, so current and the resampler are
// left alone. Once the join has succeeded, the resampler can be freed from this thread.
bool dec_shutdown() {
  running.store(false);
  {
    std::lock_guard<std::mutex> lock(decoder_mutex);
    decode_state.store(DECODE_IDLE);
    decoder_generation.fetch_add(1);
  }
  if (hooks.eq_request_reset) hooks.eq_request_reset();
  wake_event.set();
  wake_event.set();
  if (decode_thread) {
    if (!platform::rt_thread_join(decode_thread, 15000)) return false;
    decode_thread = nullptr;
  }
  std::lock_guard<std::mutex> lock(decoder_mutex);
  if (current) current->stop();
  current = nullptr;
  free_resampler();
  return true;
}

// --- input ---

uint64_t dec_read_some(void* dst, uint64_t n, bool* at_end) {
  *at_end = false;
  if (!hooks.read_some) {
    *at_end = true;
    return 0;
  }
  return hooks.read_some(dst, n, at_end);
}

// Loops because a read may return fewer bytes than asked. False covers both the end of input and a
// stop; a caller that must tell them apart checks dec_decoding.
bool dec_read_exact(void* dst, uint64_t n) {
  auto* p = static_cast<uint8_t*>(dst);
  while (n > 0) {
    bool at_end = false;
    const uint64_t got = dec_read_some(p, n, &at_end);
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool dec_skip(uint64_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    bool at_end = false;
    const uint64_t got = dec_read_some(scratch, std::min<uint64_t>(n, sizeof scratch), &at_end);
    if (got == 0) return false;
    n -= got;
  }
  return true;
}

// --- format announcement ---

uint32_t dec_output_rate(uint32_t rate, const uint32_t* list) {
  // dec_emit and dec_write resample whenever a resampler exists, so the last track's one must go
  // before any of the early returns.
  free_resampler();
  int count = 0;
  bool listed = false;
  while (list && count < 20 && list[count] != 0) {
    if (list[count] == rate) listed = true;
    ++count;
  }
  if (count == 0 || listed) return rate;
  if (!resampling_enabled.load()) {
    ENGINE_LOG(verbosity, 1, "%u Hz is not one this device plays and resampling is off - trying it anyway",
               rate);
    return rate;
  }
  // Rates divisible by 11025 form one family, the others a second. The highest listed rate of the
  // source's family wins: 88200 with {96000, 48000, 44100} gives 44100. Without a family match the
  // highest rate of all is taken: 44100 with {96000, 48000} gives 96000.
  const bool family = rate % 11025 == 0;
  uint32_t same = 0, highest = 0;
  for (int i = 0; i < count; ++i) {
    highest = std::max(highest, list[i]);
    if ((list[i] % 11025 == 0) == family) same = std::max(same, list[i]);
  }
  const uint32_t target = same ? same : highest;
  resampler = resampler_create(static_cast<int32_t>(rate), static_cast<int32_t>(target),
                               kResampleBlock);
  if (!resampler) {
    ENGINE_LOG(verbosity, 1, "could not set up resampling %u -> %u Hz", rate, target);
    return rate;
  }
  ENGINE_LOG(verbosity, 2, "resampling from %u -> %u", rate, target);
  return target;
}

// Must run before the track's first frames are written, since the ring's current write position
// becomes the track's boundary. The ring lock and the decoder lock are taken one after the other,
// not nested.
void decode_start_track(uint32_t rate, uint32_t bits, int dop) {
  if (!dec_decoding()) return;
  uint32_t out_rate = rate;
  // DoP words carry DSD bits, not sample values, so converting their rate would ruin them.
  if (dop) {
    free_resampler();
  } else {
    uint32_t rates[20];
    {
      std::lock_guard<RingLock> lock(g_out_ring.lock);
      std::memcpy(rates, g_sink.rates, sizeof rates);
    }
    out_rate = dec_output_rate(rate, rates);
    // Resampling yields values finer than a short source's own bits: 16 becomes 24, while 0
    // (unknown) stays 0.
    if (resampler && bits >= 1 && bits <= 23) bits = 24;
  }
  bool is_dsd = false;
  {
    std::lock_guard<std::mutex> lock(decoder_mutex);
    is_dsd = current && current->letter == 'd';
  }
  eq_active = hooks.eq_start_track && hooks.eq_start_track(out_rate, dop != 0, is_dsd);
  if (eq_active) bits = 24;
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    if (dec_decoding()) {
      g_sink.boundary = g_out_ring.write;
      g_sink.pend_rate = out_rate;
      g_sink.pend_bits = bits;
      g_sink.pend_dop = dop;
    }
  }
  {
    std::lock_guard<std::mutex> lock(decoder_mutex);
    format_pending.store(false);
  }
  sink_signal_format();
  if (bits != 0)
    ENGINE_LOG(verbosity, 2, "new track: %u Hz, %u bits%s", rate, bits, dop == 1 ? ", DoP" : "");
  else
    ENGINE_LOG(verbosity, 2, "new track: %u Hz%s", rate, dop == 1 ? ", DoP" : "");
}

// --- writing frames ---

// Copies frames from a plain buffer (dec_store's fill).
static void copy_fill(int32_t* dst, uint32_t first, uint32_t count, void* context, bool) {
  stream_copy(dst, static_cast<const int32_t*>(context) + 2 * size_t{first},
              size_t{count} * kFrameBytes);
}

// The Buffer2 commit protocol: take free space under the lock, fill it without the lock,
// commit only when nothing moved meanwhile. wait_after_partial: dec_store's variant, which
// sleeps once less than the rest fitted.
static bool ring_write(uint32_t frames, DecodeFill fill, void* context, bool wait_after_partial) {
  uint32_t done = 0;
  // Makes the next pass treat the ring as full once, so the thread sleeps before looking for space
  // again.
  bool wait_first = false;
  while (done < frames) {
    g_out_ring.lock.lock();
    uint64_t run = 0;
    for (;;) {
      if (!dec_decoding() || !g_out_ring.base) {
        g_sink.decoder_waits = false;
        g_out_ring.lock.unlock();
        return false;
      }
      run = wait_first ? 0 : ring_writable_run(&g_out_ring) / kFrameBytes;
      wait_first = false;
      if (run > 0) break;
      // Set under the ring lock before sleeping. The event keeps a signal until a wait takes it,
      // so one sent between the unlock and the wait is not lost.
      g_sink.decoder_waits = true;
      g_out_ring.lock.unlock();
      if (!dec_decoding()) return false;
      wake_event.wait(-1);
      g_out_ring.lock.lock();
    }
    // Snapshot of what may change during the unlocked fill. After a reset, a new generation or a
    // moved write pointer, the frames just filled belong to a position that no longer counts, so
    // they are left uncommitted.
    const uint32_t resets = g_sink.reset_count;
    const uint32_t generation = decoder_generation.load();
    uint8_t* const at = g_out_ring.write;
    g_sink.decoder_waits = false;
    g_out_ring.lock.unlock();

    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames - done, run));
    fill(reinterpret_cast<int32_t*>(at), done, n, context, true);
    std::atomic_thread_fence(std::memory_order_seq_cst);

    std::lock_guard<RingLock> lock(g_out_ring.lock);
    if (!dec_decoding() || g_sink.reset_count != resets ||
        decoder_generation.load() != generation || g_out_ring.write != at) {
      g_sink.decoder_waits = false;
      return false;
    }
    ring_commit_write(&g_out_ring, uint64_t{n} * kFrameBytes);
    done += n;
    if (wait_after_partial && done < frames) wait_first = true;
  }
  return true;
}

bool dec_store(const int32_t* frames, uint32_t count) {
  return ring_write(count, copy_fill, const_cast<int32_t*>(frames), true);
}

// The EQ works in place and the caller's frames are const, so each block is copied first: 5000
// frames go as 2048, 2048 and 904.
bool dec_store_eq(const int32_t* frames, uint32_t count) {
  if (!eq_active || !hooks.eq_process) return dec_store(frames, count);
  while (count > 0) {
    const uint32_t n = std::min(count, kEqBlock);
    std::memcpy(eq_staging, frames, size_t{n} * kFrameBytes);
    hooks.eq_process(eq_staging, n);
    if (!dec_store(eq_staging, n)) return false;
    frames += 2 * size_t{n};
    count -= n;
  }
  return true;
}

void dec_drop_leading(uint64_t count) { leading_drop = count; }

namespace {
struct OffsetFill {
  DecodeFill fill;
  void* context;
  uint32_t offset;
};
void offset_fill(int32_t* dst, uint32_t first, uint32_t count, void* context, bool direct) {
  const auto* o = static_cast<const OffsetFill*>(context);
  o->fill(dst, o->offset + first, count, o->context, direct);
}
}  // namespace

// With 1000 frames to drop, a first piece of 600 vanishes whole and leaves 400; a second piece of
// 600 then writes 200 frames, starting at its frame 400. After that, fill writes into a staging
// buffer when the resampler or the EQ follows, otherwise straight into the ring.
bool dec_emit(uint32_t frames, DecodeFill fill, void* context) {
  OffsetFill skipped{fill, context, 0};
  if (leading_drop > 0) {
    skipped.offset = static_cast<uint32_t>(std::min<uint64_t>(leading_drop, frames));
    leading_drop -= skipped.offset;
    frames -= skipped.offset;
    if (frames == 0) return dec_decoding();
    fill = offset_fill;
    context = &skipped;
  }
  if (resampler) {
    for (uint32_t first = 0; first < frames;) {
      if (!dec_decoding()) return false;
      const uint32_t n = std::min(frames - first, kResampleBlock);
      fill(resample_staging, first, n, context, false);
      const int32_t* out = nullptr;
      const uint32_t produced = resampler_process(resampler, resample_staging, n, &out);
      if (produced && !dec_store_eq(out, produced)) return false;
      first += n;
    }
    return true;
  }
  if (eq_active && hooks.eq_process) {
    for (uint32_t first = 0; first < frames;) {
      const uint32_t n = std::min(frames - first, kEqBlock);
      fill(eq_staging, first, n, context, false);
      hooks.eq_process(eq_staging, n);
      // This is dec_store and not dec_store_eq, since the block has already been through the EQ.
      if (!dec_store(eq_staging, n)) return false;
      first += n;
    }
    return true;
  }
  return ring_write(frames, fill, context, false);
}

bool dec_write(const int32_t* frames, uint32_t count) {
  if (leading_drop > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(leading_drop, count));
    leading_drop -= n;
    frames += 2 * size_t{n};
    count -= n;
    if (count == 0) return dec_decoding();
  }
  if (!resampler) return dec_store_eq(frames, count);
  while (count > 0) {
    if (!dec_decoding()) return false;
    const uint32_t n = std::min(count, kResampleBlock);
    const int32_t* out = nullptr;
    const uint32_t produced = resampler_process(resampler, frames, n, &out);
    if (produced && !dec_store_eq(out, produced)) return false;
    frames += 2 * size_t{n};
    count -= n;
  }
  return true;
}

// Both sides of a frame must carry the same marker, and it must alternate between 0x05 and 0xFA:
// 05 05, FA FA, 05 05 fits, while 05 05, 05 05 fails at the second frame. One mismatch rejects the
// whole run.
bool dop_markers_found(uint32_t rate, const uint8_t* markers, uint32_t count) {
  if (rate < 176400 || count < 32) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t left = markers[2 * i], right = markers[2 * i + 1];
    if (left != right || (left != 0x05 && left != 0xFA)) return false;
    if (i > 0 && left == markers[2 * i - 2]) return false;
  }
  return true;
}
