// Request handlers on the engine's main thread.
#include "engine/requests.h"

#include <cstring>

#include "engine/controller.h"
#include "engine/decode/decode.h"
#include "engine/engine_log.h"
#include "engine/decode/eq.h"
#include "engine/input/net_input.h"
#include "engine/input/stream_open.h"
#include "engine/seek.h"
#include "engine/output/output_ring.h"

namespace {

// Carries out the playback requests by changing the shared state in g_ctl under g_ctl_lock, with
// the output ring's lock taken inside it where the sink or ring is touched. Handlers don't open a
// track themselves: they set openCurrent, plus the seek fields when reopening in the middle, and
// wake the controller. Most end in finish(), called after their lock scope has closed. A seek
// first tries to move within the output ring and otherwise plans a reopen; switching the EQ uses
// that same seek to have the current track decoded again.
int verbosity() { return engine_verbosity(); }

const char* on_off(bool on) { return on ? "on" : "off"; }

// Ends a handler that changed the state: the controller has work, the events go out.
void finish(bool wake) {
  // Without a wake, pending events are still flushed, as when a skip finds nothing to skip to.
  if (wake) controller_wake();
  flush_events();
}

bool caps_known() {
  std::lock_guard<RingLock> lock(g_out_ring.lock);
  return g_sink.caps_known;
}

// The frames of the queued track already in the output ring are cut away.
void cut_queued_from_ring() {
  std::lock_guard<RingLock> lock(g_out_ring.lock);
  // The boundary marks where the queued track begins in the ring. Pulling the write pointer back
  // to it drops that track's frames and keeps those of the current one.
  if (g_sink.boundary) {
    g_out_ring.write = g_sink.boundary;
    g_sink.boundary = nullptr;
    g_sink.drain_armed_at = nullptr;
  }
  // Done even without a boundary: the pending format must again be the current track's, not that
  // of the removed one.
  g_sink.pend_rate = g_sink.cur_rate;
  g_sink.pend_bits = g_sink.cur_bits;
  g_sink.pend_dop = g_sink.cur_dop;
}

}  // namespace

void engine_local_play_now(const char* address, const char* content_type, uint32_t duration_ms) {
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    // Read before the teardown, because the choice below depends on the state the request found.
    const int32_t old = g_ctl.transport;
    close_pipeline();
    g_ctl.seekReopen = false;
    g_ctl.positionBase = 0;
    slot_assign(&g_ctl.current, address, content_type, duration_ms);
    slot_clear(&g_ctl.next);
    // Status reports the failure flag, so clearing it raises the event by itself, whatever
    // set_transport does.
    if (g_ctl.trackFailed) {
      g_ctl.trackFailed = false;
      g_ctl.pendingEvents |= kEventStateChanged;
    }
    // From stopped or paused the track is only loaded: transport becomes stopped, and a later
    // engine_local_play opens it.
    if (g_ctl.current.present && (old == kTransitioning || old == kPlaying)) {
      g_ctl.openCurrent = true;
      set_transport(kTransitioning);  // the new track replaces the playing one at once
    } else {
      set_transport(kStopped);
    }
  }
  finish(true);
}

void engine_local_set_next(const char* address, const char* content_type, uint32_t duration_ms) {
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    check_track_started();
    // A queued track that is open, or due to be opened, has to be undone before its slot is
    // overwritten. One that was merely stored is just replaced.
    if (g_ctl.next.present && (g_ctl.nextOpened || g_ctl.openNext)) {
      ++g_ctl.generation;
      g_ctl.openNext = false;
      // Slot 2 means the input stream belongs to the queued track; slot 1 is the current one,
      // whose stream must go on. The decoder stops before the ring is cut, so that it can't add
      // old frames behind the cut.
      if (g_ctl.streamSlot == 2) {
        dec_stop();
        net_close();
        net_empty_buffer();
        g_ctl.streamSlot = 0;
        g_ctl.streamPhase = kPhaseNone;
        g_ctl.inputEnded = g_ctl.inputBroken = false;
        g_ctl.decodeStarted = false;
      }
      // Needed whichever slot is streaming: a queued track that is fully decoded may have no
      // stream left but still have frames in the ring.
      cut_queued_from_ring();
      g_ctl.nextOpened = false;
      g_ctl.nextDecoded = false;
    }
    slot_assign(&g_ctl.next, address, content_type, duration_ms);
  }
  finish(true);
}

int engine_local_play() {
  if (!caps_known()) return -1;  // the DAC was not found
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    switch (g_ctl.transport) {
      case kPaused: {
        {
          std::lock_guard<RingLock> ring(g_out_ring.lock);
          set_output_state(2, "resume");
        }
        // A track paused before its first sound was out goes back to transitioning, not to
        // playing.
        set_transport(g_ctl.currentStarted ? kPlaying : kTransitioning);
        break;
      }
      case kTransitioning:
      case kPlaying:
        break;
      // Stopped: opens the current track from its beginning, so the reopen flag and position base
      // of an earlier seek must not carry over.
      default:
        if (!g_ctl.current.present) {
          result = -1;
          break;
        }
        g_ctl.trackFailed = false;
        g_ctl.redirects = 0;
        g_ctl.seekReopen = false;
        g_ctl.positionBase = 0;
        g_ctl.openCurrent = true;
        set_transport(kTransitioning);
        break;
    }
  }
  finish(true);
  return result;
}

int engine_local_pause() {
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    if (g_ctl.transport == kTransitioning || g_ctl.transport == kPlaying) {
      const uint32_t now = engine_tick();
      {
        std::lock_guard<RingLock> ring(g_out_ring.lock);
        // position_ms works from the copied output values, so the copy has to come first. One tick
        // serves both the position and the reset.
        copy_output_values();
        g_ctl.pausedPosition = position_ms(now);
        if (g_sink.state != -1) {
          g_sink.state = 0;  // the DAC gets silence; stream and decoder go on filling
          g_sink.reset_tick = now;
        }
        // A requested pause replaces an automatic one, whatever stage that had reached.
        g_sink.auto_pause_started = false;
        g_sink.auto_pause_over = false;
        g_sink.auto_pause_pending = false;
      }
      set_transport(kPaused);
    } else if (g_ctl.transport == kStopped) {
      result = -1;
    }
  }
  finish(true);
  return result;
}

int engine_local_stop() {
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    // The slots survive the teardown, so a later play can open the current track again.
    close_pipeline();
    if (g_ctl.trackFailed) {
      g_ctl.trackFailed = false;
      g_ctl.pendingEvents |= kEventStateChanged;
    }
    set_transport(kStopped);
  }
  finish(true);
  return 0;
}

int engine_local_advance() {
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    check_track_started();
    if (g_ctl.next.present) {
      // Unlike engine_local_play_now, this starts the track from any transport state, stopped and
      // paused included.
      close_pipeline();
      g_ctl.current = g_ctl.next;
      slot_clear(&g_ctl.next);
      g_ctl.trackFailed = false;
      g_ctl.seekReopen = false;
      g_ctl.positionBase = 0;
      g_ctl.openCurrent = true;
      set_transport(kTransitioning);
      result = 1;
    }
  }
  finish(true);
  return result;
}

namespace {

// Reopens the current track at the target from its saved facts; the seek's result.
// Controller lock held.
int seek_reopen(uint32_t target) {
  // The facts of a track still in its first read are saved now.
  if (g_ctl.streamSlot == 1) save_decoder_facts(&g_ctl.current);
  SeekPlan plan;
  const int planned = seek_plan(g_ctl.current, target, verbosity(), &plan);
  // Planning comes before the teardown, so a refused seek leaves the running playback as it was.
  if (planned != 0) return planned;
  ENGINE_LOG_AS("engine_local_seek", verbosity(), 2, "seek to %u ms: reopening at byte %llu",
                plan.target, static_cast<unsigned long long>(plan.start));
  const int32_t old = g_ctl.transport;
  close_pipeline();
  g_ctl.seekReopen = true;
  g_ctl.seekStart = plan.start;
  g_ctl.seekEnd = plan.end;
  g_ctl.trackFailed = false;
  std::memcpy(g_choice.seekHeader, plan.header, plan.header_len);
  g_choice.seekHeaderLen = plan.header_len;
  g_choice.forcedFormat = plan.forced;
  // The plan's target may differ from the requested one: PCM rounds down to a whole frame, so 1001
  // ms at 44100 Hz becomes frame 44144 and is reported as 1000 ms.
  g_ctl.positionBase = plan.target;
  g_ctl.openCurrent = true;
  // A paused track stays paused and is reopened at the new place; only its shown position changes.
  if (old == kPaused) {
    g_ctl.pausedPosition = plan.target;
  } else {
    set_transport(kTransitioning);
  }
  g_ctl.pendingEvents |= kEventStateChanged;  // the position moved, whatever the state
  return 0;
}

}  // namespace

int engine_local_seek(uint32_t value) {
  const uint32_t target = value & kSeekPositionMask;
  int result = -1;
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    check_track_started();
    if (!g_ctl.current.present || g_ctl.transport == kStopped) {
      // The ring can serve the seek only when its sound is the started track's and no open is
      // pending. Decode-again skips this, since the ring holds sound that is already decoded.
      result = -2;
    } else if (!(value & kSeekDecodeAgain) && g_ctl.currentStarted && !g_ctl.openCurrent &&
               !g_ctl.seekReopen &&
               (g_ctl.transport == kPlaying || g_ctl.transport == kPaused)) {
      // Buffered seek: move inside what the output ring holds.
      bool moved = false;
      {
        std::lock_guard<RingLock> ring(g_out_ring.lock);
        const uint64_t rate = g_sink.cur_rate;
        if (rate != 0) {
          // Signed distance from the frame now playing. At 48000 Hz with base 0, target 30000 ms
          // and 960000 frames played, it is 1440000 - 960000 = 480000, ten seconds forward; a
          // negative value goes back.
          const int64_t frames = static_cast<int64_t>(uint64_t{target} * rate / 1000) -
                                 static_cast<int64_t>(uint64_t{g_ctl.positionBase} * rate / 1000) -
                                 static_cast<int64_t>(g_sink.frames_played);
          if (sink_jump(frames)) {
            // Position is the base plus the frames played, so the count restarts at 0 as the base
            // becomes the target. Changing one without the other would count the jump twice or
            // lose it.
            g_sink.frames_played = 0;
            g_sink.snap_frames = 0;
            g_sink.track_started_tick = engine_tick();
            copy_output_values();
            g_ctl.positionBase = target;
            moved = true;
          }
        }
      }
      if (moved) {
        ENGINE_LOG_AS("buffered_seek", verbosity(), 2, "seek to %u ms", target);
        if (g_ctl.transport == kPaused) g_ctl.pausedPosition = target;
        g_ctl.pendingEvents |= kEventStateChanged;
        result = 0;
      }
    }
    // Still -1 here means the ring could not serve the seek. Buffer-only requests end with -4, the
    // others reopen the track and return the plan's own code on refusal.
    if (result != 0 && result != -2) {
      if (value & kSeekBufferOnly) {
        result = -4;
      } else {
        result = seek_reopen(target);
      }
    }
  }
  if (result == 0) finish(true);
  return result;
}

void engine_local_set_volume(uint32_t value) {
  const int32_t v = static_cast<int32_t>(value);
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  // The signed reading makes 4294967295 count as -1 and give 0, while 250 gives 100.
  g_ctl.volume = static_cast<uint32_t>(v < 0 ? 0 : (v > 100 ? 100 : v));
  apply_volume();
}

void engine_local_set_mute(uint32_t value) {
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  g_ctl.mute = value != 0;
  apply_volume();
}

void engine_local_status(EngineStatus* s) {
  *s = EngineStatus{};
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  const uint32_t now = engine_tick();
  uint32_t open_bits = 0;
  bool dac_present = false;
  {
    std::lock_guard<RingLock> ring(g_out_ring.lock);
    // Takes a snapshot under the ring lock; the position and format fields below are read from it
    // after that lock is released.
    copy_output_values();
    open_bits = sink_open_bits();
    dac_present = g_sink.caps_known;
  }
  s->state = static_cast<uint32_t>(g_ctl.transport);
  s->failed = g_ctl.trackFailed ? 1 : 0;
  s->positionMs = position_ms(now);
  s->volume = g_ctl.volume;
  s->mute = g_ctl.mute ? 1 : 0;
  s->nextQueued = g_ctl.next.present ? 1 : 0;
  s->dacPresent = dac_present ? 1 : 0;
  s->eqActive = eq_active() ? 1 : 0;
  s->clippedSamples = eq_clip_count();
  // Until the track has started these fields keep the zeros set at the top.
  if (g_ctl.currentStarted) {
    s->rate = g_ctl.out.curRate;
    s->sourceBits = g_ctl.out.curBits;
    s->dop = g_ctl.out.curDop != 0 ? 1 : 0;
    s->deviceBits = open_bits;
  }
  // A control point's metadata may carry no duration: the stream's own header tells it as
  // soon as the decoder has read it, long before the whole track has been decoded.
  s->durationMs = g_ctl.current.present ? known_duration_ms(g_ctl.current) : 0;
  if (g_ctl.current.present && g_ctl.transport != kStopped) {
    const size_t n = strnlen(g_ctl.current.formatName, sizeof s->format - 1);
    std::memcpy(s->format, g_ctl.current.formatName, n);
    s->format[n] = '\0';
  }
}

void engine_local_current_uri(char* buffer, size_t size) {
  // A size of 0 would make size - 1 below wrap to a huge limit.
  if (!buffer || size == 0) return;
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  const char* address = g_ctl.current.present ? g_ctl.current.address : "";
  size_t n = std::strlen(address);
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, address, n);
  buffer[n] = '\0';
}

int engine_local_skip_to_next() {
  bool skipped = false;
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    check_track_started();
    if (g_ctl.next.present && g_ctl.nextOpened && g_ctl.currentStarted && !g_ctl.openCurrent &&
        !g_ctl.seekReopen && (g_ctl.transport == kPlaying || g_ctl.transport == kPaused)) {
      std::lock_guard<RingLock> ring(g_out_ring.lock);
      if (g_sink.boundary && g_out_ring.size != 0) {
        const uint8_t* read = g_out_ring.read;
        const uint8_t* boundary = g_sink.boundary;
        // The boundary may lie behind the read pointer once the ring has wrapped. With size 1000,
        // read at 900 and boundary at 100, the difference is -800, and adding the size gives 200
        // bytes.
        const uint64_t distance = boundary >= read
                                      ? static_cast<uint64_t>(boundary - read)
                                      : static_cast<uint64_t>(boundary - read) + g_out_ring.size;
        // A boundary beyond the unread bytes can't be reached by moving the read pointer, so the
        // skip is refused.
        if (distance <= ring_unread(&g_out_ring)) {
          ring_advance_read(&g_out_ring, distance);
          skipped = true;
        }
      }
    }
    if (skipped)
      ENGINE_LOG(verbosity(), 2, "skip to the queued next track (already in the output buffer): %s",
                 g_ctl.next.openAddress);
  }
  finish(skipped);
  return skipped ? 1 : 0;
}

int engine_local_set_eq(uint32_t value) {
  const bool on = value != 0;
  // Only switching on needs a configured EQ.
  if (on && !eq_is_configured()) return -1;
  if (eq_is_on() == on) return 0;
  eq_set_on(on);
  int32_t transport = kStopped;
  uint32_t position = 0;
  bool dop = false;
  // The state is copied out because engine_local_seek takes g_ctl_lock itself; calling it with
  // this non-recursive mutex held would deadlock.
  char format[kFormatNameBytes] = {};
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    transport = g_ctl.transport;
    {
      std::lock_guard<RingLock> ring(g_out_ring.lock);
      copy_output_values();
    }
    position = position_ms(engine_tick());
    dop = g_ctl.currentStarted && g_ctl.out.curDop != 0;
    std::memcpy(format, g_ctl.current.formatName, sizeof format);
  }
  if (transport == kPlaying || transport == kPaused) {
    if (!dop && std::strcmp(format, "DSD") != 0) {
      // Seeks to the present position with decode-again set, since the sound in the ring was made
      // with the old EQ setting.
      const int seek = engine_local_seek(position | kSeekDecodeAgain);
      if (seek == 0) {
        ENGINE_LOG(verbosity(), 2, "EQ switched %s - decoding again from %u ms", on_off(on),
                   position);
        return 0;
      }
      ENGINE_LOG(verbosity(), 2,
                 "EQ switched %s - this track can't be decoded again (seek %d): applies from "
                 "the next track",
                 on_off(on), seek);
      // The switch itself stays in force although the seek failed.
      return 1;
    }
    ENGINE_LOG(verbosity(), 2, "EQ switched %s (this DSD track is never EQ'd)", on_off(on));
    return 0;
  }
  ENGINE_LOG(verbosity(), 2, "EQ switched %s", on_off(on));
  return 0;
}
