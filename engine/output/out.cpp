// The steps every output back end shares: bit-depth candidates and format negotiation,
// the format checks around an open and per period, scheduler registration and the
// end-of-session report. Only one back end runs per engine process.
#include "engine/output/out.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/output/hotplug.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"
#include "platform/rt_thread.h"
#include "platform/system.h"

namespace {

int s_verbosity = 1;
PlaceRenderThreadFn s_place = nullptr;

constexpr uint32_t kFormatWaitMs = 500;

// Turns a difference of two counter readings into microseconds: 25000 ticks at 10000000 Hz give
// 2500. A rate of 0 gives 0 instead of a division by zero.
uint64_t counter_us(int64_t ticks, uint64_t hz) {
  return hz ? uint64_t(ticks) * 1000000ULL / hz : 0;
}

// The policy of the back end that runs, for predicting the valid bits of a source depth.
BitDepthPolicy s_active_policy;
// False until out_start_policy has stored a policy; out_predicted_valid_bits answers 0 until then.
bool s_active_policy_set = false;

// Opens in a row that came quicker than this apart are paced.
constexpr uint32_t kQuickOpenMs = 1000;
constexpr int kQuickOpens = 5;
constexpr uint32_t kOpenPauseMs = 200;
// A ring of the last five open times. s_open_next points at the slot to overwrite next, which is
// also the oldest one, and 0 marks a slot not used yet.
uint32_t s_open_ticks[kQuickOpens] = {};
int s_open_next = 0;

// The first 3 distinct depths the table holds at rate; the sink's depths when it is empty.
void known_depths(uint32_t rate, const ProbeTable& table, const uint32_t sink_bits[4], uint32_t known[4]) {
  // The caller passes known zeroed with four slots. At most three are written, so a zero always
  // ends the list for out_bit_candidates.
  int n = 0;
  // The sink's depths stand in only when the whole table is empty. A filled table without an entry
  // at this rate leaves known empty, which out_bit_candidates takes as no restriction. Entries
  // count here whatever their packed and padded results are.
  if (table.count > 0) {
    for (int i = 0; i < table.count && i < 36 && n < 3; ++i) {
      if (table.entry_rate[i] != rate) continue;
      if (std::find(known, known + n, table.entry_bits[i]) != known + n) continue;
      known[n++] = table.entry_bits[i];
    }
  } else {
    for (int i = 0; i < 3 && sink_bits[i] != 0; ++i) known[n++] = sink_bits[i];
  }
}

}  // namespace

void out_set_log_level(int level) { s_verbosity = level; }
int out_log_level() { return s_verbosity; }

BitDepthPolicy out_policy_from(const OutputOptions& options) {
  BitDepthPolicy p;
  const uint32_t cap = options.max_valid_bits;
  // A cap that is not one of the three depths, 20 for example, becomes 0 and so means automatic.
  p.max_valid_bits = (cap == 16 || cap == 24 || cap == 32) ? cap : 0;
  p.native = options.native_bits;
  return p;
}

void out_init_format(platform::WaveFormat* fmt, uint32_t rate, uint32_t bits, bool packed) {
  // The container sets the frame size, while bits only sets the valid bits. For 24 bits at 48000
  // Hz, packed gives 6 bytes a frame and 288000 bytes a second; padded gives 8 and 384000.
  const uint16_t container = uint16_t(packed ? bits : 32);
  *fmt = platform::WaveFormat{};
  fmt->format_tag = platform::kWaveFormatExtensible;
  fmt->channels = 2;
  fmt->samples_per_sec = rate;
  fmt->block_align = uint16_t(2 * container / 8);
  fmt->avg_bytes_per_sec = rate * fmt->block_align;
  fmt->bits_per_sample = container;
  // The size of the extensible part after the base header: 2 bytes of valid bits, 4 of channel
  // mask and 16 of sub-format.
  fmt->cb_size = 22;
  fmt->valid_bits_per_sample = uint16_t(bits);
  fmt->channel_mask = 3;
  std::memcpy(fmt->sub_format, platform::kSubFormatPcm, 16);
}

int out_bit_candidates(uint32_t cap, bool native, uint32_t source_bits, const uint32_t* known,
                       uint32_t out[3]) {
  if (cap == 0) cap = 32;
  uint32_t list[3];
  int n = 0;
  // A cap under 16 would leave the list empty, so it becomes the only candidate itself.
  if (cap < 16) {
    list[n++] = cap;
  } else {
    for (uint32_t v : {16u, 24u, 32u}) {
      if (cap >= v) list[n++] = v;
    }
  }
  // Narrows the list to the known depths and keeps it ascending, as the reversal further down
  // needs. If no depth matches, the full list stays, so this step never leaves the caller without
  // a candidate.
  if (known && known[0] != 0) {
    uint32_t kept[3];
    int k = 0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; known[j] != 0; ++j) {
        if (known[j] == list[i]) {
          kept[k++] = list[i];
          break;
        }
      }
    }
    if (k > 0) {
      std::copy(kept, kept + k, list);
      n = k;
    }
  }
  // insertion sort keeps equal keys in order: stable
  auto sort_by = [&](auto before) {
    for (int i = 1; i < n; ++i) {
      for (int j = i; j > 0 && before(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
    }
  };
  // Native mode orders by distance from the source depth. For a 24-bit source the reversed list
  // 32, 24, 16 has distances 8, 0, 8 and ends as 24, 32, 16; a 16-bit source gives 16, 24, 32.
  if (native && source_bits != 0) {
    // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping.
    auto dist = [&](uint32_t v) { return v > source_bits ? v - source_bits : source_bits - v; };
    // the base list is ascending: from the top, equal distances put the larger depth first
    std::reverse(list, list + n);
    sort_by([&](uint32_t a, uint32_t b) { return dist(a) < dist(b); });
  } else {
    // Without native mode, or with an unknown source depth, the deepest comes first: 32, 24, 16.
    sort_by([](uint32_t a, uint32_t b) { return a > b; });
  }
  std::copy(list, list + n, out);
  return n;
}

bool out_negotiate(uint32_t rate, const BitDepthPolicy& policy, const ProbeTable& table,
                   FormatOkFn format_ok, const char* device_name,
                   platform::WaveFormat* format_out, uint32_t* valid_bits_out) {
  int32_t dop;
  uint32_t pend_bits;
  uint32_t sink_bits[4];
  {
    // What the choice needs from the sink is copied in one hold of the lock. The format tests
    // further down run after it is released.
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    dop = sink_next_dop();
    // Recorded before any format is tried and left in place if all of them fail. out_format_moved
    // and out_format_changed later compare against it to see whether the device was opened for the
    // right kind of stream.
    g_sink.dev_dop = dop;
    pend_bits = g_sink.pend_bits;
    std::memcpy(sink_bits, g_sink.bits, sizeof sink_bits);
  }
  // DoP overrides the configured policy, since its marker and data bits fill 24-bit samples that
  // must arrive unchanged. A source depth of 24 under a cap of 32 gives the order 24, 32, 16, from
  // which 16 is then removed.
  const bool native = dop ? true : policy.native;
  const uint32_t cap = dop ? 32 : policy.max_valid_bits;
  const uint32_t source_bits = dop ? 24 : pend_bits;

  uint32_t known[4] = {};
  known_depths(rate, table, sink_bits, known);
  uint32_t cand[3] = {};
  int n = out_bit_candidates(cap, native, source_bits, known, cand);
  if (dop) {
    // DoP needs 24 or 32 valid bits
    n = int(std::remove(cand, cand + n, 16u) - cand);
    // std::remove leaves old values behind the new end; they are zeroed so that the log line shows
    // only real candidates. If 16 was the only known depth, n is now 0 and the negotiation fails
    // below.
    for (int i = n; i < 3; ++i) cand[i] = 0;
  }

  char cap_text[16];
  if (policy.max_valid_bits == 16 || policy.max_valid_bits == 24 || policy.max_valid_bits == 32)
    snprintf(cap_text, sizeof cap_text, "%u", policy.max_valid_bits);
  else
    snprintf(cap_text, sizeof cap_text, "auto");
  char native_text[16];
  if (dop)
    snprintf(native_text, sizeof native_text, "DSD");
  else
    snprintf(native_text, sizeof native_text, "%u", pend_bits);
  ENGINE_LOG(s_verbosity, 2,
             "bit depth decision: mode=%s cap=%s native=%s rate=%u known-at-rate=%u,%u,%u -> trying %u,%u,%u",
             native ? "native" : "always-max", cap_text, native_text, rate, known[0], known[1],
             known[2], cand[0], cand[1], cand[2]);
  if (n == 0) return false;

  for (int c = 0; c < n; ++c) {
    const uint32_t v = cand[c];
    bool try_packed = true, try_padded = true;
    if (v == 32) {
      try_padded = false;  // 32 in 32 is both
    } else {
      // The first entry for this rate and depth decides. If just one of packed and padded worked
      // in the probe, only that one is tried. If both results are equal, even both negative, the
      // device is asked about both.
      for (int i = 0; i < table.count && i < 36; ++i) {
        if (table.entry_rate[i] != rate || table.entry_bits[i] != v) continue;
        if (table.packed_ok[i] != table.padded_ok[i]) {
          try_packed = table.packed_ok[i];
          try_padded = table.padded_ok[i];
        }
        break;
      }
    }
    // Packed goes first: a 24-bit depth is tried in a 24-bit container, then in a 32-bit one. The
    // first accepted format ends the search, and the outputs stay untouched when none is accepted.
    for (bool packed : {true, false}) {
      if ((packed && !try_packed) || (!packed && !try_padded)) continue;
      platform::WaveFormat fmt;
      out_init_format(&fmt, rate, v, packed);
      if (!format_ok(fmt)) continue;
      *format_out = fmt;
      *valid_bits_out = v;
      // A later candidate won, so the log names the depth that was wanted first.
      if (c != 0) {
        ENGINE_LOG(s_verbosity, 1, "%u valid bits requested but not supported on %s - using %u instead",
                   cand[0], device_name ? device_name : "", v);
      }
      return true;
    }
  }
  return false;
}

void out_wait_for_format(platform::RtEvent* format_event) {
  const uint32_t t0 = engine_tick();
  const SinkHooks& hooks = sink_hooks();
  // The hook is asked again after each wake, so an event set for another reason does not end the
  // wait early. Without a hook there is nothing to wait for.
  while (hooks.format_pending && hooks.format_pending()) {
    const uint32_t spent = tick_elapsed(engine_tick(), t0);
    if (spent >= kFormatWaitMs) break;
    // With no event to sleep on, the state is polled every millisecond under the same time limit.
    if (!format_event) {
      platform::sleep_ms(1);
      continue;
    }
    // Only the rest of the limit is waited for: after 120 ms spent, at most 380 ms more.
    format_event->wait(int(kFormatWaitMs - spent));
  }
  ENGINE_LOG(s_verbosity, 2, "pre-open new_stream wait: %u ms (event-driven)", tick_elapsed(engine_tick(), t0));
}

void out_next_format(uint32_t* rate, uint32_t* source_bits) {
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  int32_t dop;
  sink_next_format(rate, source_bits, &dop);
}

uint32_t out_predicted_valid_bits(uint32_t rate, uint32_t source_bits) {
  // Repeats the choice of out_negotiate from the stored policy and the probe table, without asking
  // the device. It reads g_sink.bits, hence the lock the caller must hold.
  const ProbeTable* table = probe_active_table();
  if (!s_active_policy_set || !table) return 0;
  uint32_t known[4] = {};
  known_depths(rate, *table, g_sink.bits, known);
  uint32_t cand[3] = {};
  const int n = out_bit_candidates(s_active_policy.max_valid_bits, s_active_policy.native, source_bits, known, cand);
  // An empty table has no results to check against, so the first candidate is the prediction. With
  // entries, the first candidate that worked packed or padded at this rate is taken.
  if (table->count <= 0) return n > 0 ? cand[0] : 0;
  for (int c = 0; c < n; ++c) {
    for (int i = 0; i < table->count && i < 36; ++i) {
      if (table->entry_rate[i] == rate && table->entry_bits[i] == cand[c] &&
          (table->packed_ok[i] || table->padded_ok[i]))
        return cand[c];
    }
  }
  return 0;
}

bool out_depth_forces_reopen(bool native, int32_t dop, uint32_t bits, uint32_t open_rate, uint32_t open_src_bits,
                             uint32_t open_valid_bits) {
  // Outside native mode the source depth does not steer the choice, and DoP has its own checks. A
  // depth of 0 is not known yet, so it cannot ask for a reopen.
  if (!native || dop || bits == 0 || bits == open_src_bits) return false;
  // the same valid bits for the new depth: the device format stays, so does the device
  const uint32_t predicted = open_valid_bits ? out_predicted_valid_bits(open_rate, bits) : 0;
  // On a device that takes only 24 bits at this rate, a 16-bit and a 24-bit source both predict
  // 24, so the device stays open. A prediction of 0 counts as a change.
  return predicted == 0 || predicted != open_valid_bits;
}

void out_open_format_current(uint32_t rate) {
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  // Without frames of the current format still ahead, the format just opened for is the
  // one about to play: made current now, so the per-period check agrees with the open.
  const bool current_ahead = g_sink.boundary && g_sink.boundary != g_out_ring.read;
  if (!current_ahead) {
    g_sink.cur_bits = g_sink.pend_bits;
    g_sink.cur_dop = g_sink.pend_dop;
  }
  // The rate is set even with old frames ahead, because out_format_changed ends the session as
  // soon as cur_rate differs from the rate of the open.
  g_sink.cur_rate = rate;
}

void out_format_refused() {
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    g_sink.format_refused = true;
  }
  // Woken after the flag is set and the lock released, so the controller finds the refusal when it
  // looks.
  if (sink_hooks().controller_wake) sink_hooks().controller_wake();
}

void out_pace_opens(const RenderControl& c) {
  const uint32_t now = engine_tick();
  // The slot about to be overwritten holds the fifth-last open. With opens at 100, 200, 300, 400
  // and 500 ms, a sixth at 600 finds 100, only 500 ms back, and is paused.
  const uint32_t oldest = s_open_ticks[s_open_next];
  if (oldest != 0 && tick_elapsed(now, oldest) < kQuickOpenMs) {
    ENGINE_LOG(s_verbosity, 1, "%d device opens within %u ms - pausing %u ms before the next", kQuickOpens,
               kQuickOpenMs, kOpenPauseMs);
    // Waiting on the stop event lets a stop cut the pause short.
    if (c.stop_event) c.stop_event->wait(int(kOpenPauseMs));
  }
  // Taken after the pause, so the recorded time is close to the real open. A tick of 0 is stored
  // as 1, since 0 means an unused slot.
  s_open_ticks[s_open_next] = engine_tick() ? engine_tick() : 1;
  s_open_next = (s_open_next + 1) % kQuickOpens;
}

bool out_format_moved(uint32_t open_rate, bool native, uint32_t open_bits, const char* when) {
  uint32_t expected, pend_bits;
  int32_t next_dop, dev_dop, state;
  bool depth_moved;
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    sink_next_format(&expected, &pend_bits, &next_dop);
    dev_dop = g_sink.dev_dop;
    state = g_sink.state;
    // Evaluated while the lock is held, because the prediction behind it reads the sink's depths.
    // The logging below works on the copies.
    depth_moved = out_depth_forces_reopen(native, next_dop, pend_bits, open_rate, open_bits, g_sink.dev_valid_bits);
  }
  // A closed output is not a format change here, whereas out_format_changed ends the session for
  // it.
  if (state == -1) return false;
  if (expected != open_rate) {
    ENGINE_LOG(s_verbosity, 2, "decoder reports %u Hz, opened at %u Hz - closing before %s and retrying immediately",
               expected, open_rate, when);
    return true;
  }
  // Only the switch between DoP and PCM counts here; two different nonzero DoP values at the same
  // rate do not close the device.
  if ((next_dop != 0) != (dev_dop != 0)) {
    ENGINE_LOG(s_verbosity, 2, "decoder reports %s, opened for %s - closing before %s and retrying immediately",
               next_dop ? "DoP" : "PCM", dev_dop ? "DoP" : "PCM", when);
    return true;
  }
  if (depth_moved) {
    ENGINE_LOG(s_verbosity, 2,
               "decoder reports %u-bit native, opened for %u-bit - closing before %s and retrying immediately",
               pend_bits, open_bits, when);
    return true;
  }
  return false;
}

bool out_format_changed(uint32_t open_rate, bool native, uint32_t open_bits) {
  const SinkState& s = g_sink;
  if (s.state == -1 || open_rate != s.cur_rate) return true;
  // Matching either value is enough: with old frames still ahead, out_open_format_current leaves
  // cur_dop alone although the device was already opened for the pending track.
  if (s.dev_dop != s.cur_dop && s.dev_dop != s.pend_dop) return true;
  return out_depth_forces_reopen(native, s.cur_dop, s.cur_bits, open_rate, open_bits, s.dev_valid_bits);
}

void* out_mmcss_begin() {
  uint32_t register_error = 0, priority_error = 0;
  uint64_t handle = platform::rt_pro_audio_begin(&register_error, &priority_error);
  if (handle == 0) {
    ENGINE_LOG(s_verbosity, 1, "could not register render thread with MMCSS (error %lu) - running at normal priority",
               (unsigned long)register_error);
    return nullptr;
  }
  // The handle carries the task index above its low 8 bits. A refused priority is only logged; the
  // registration stands and its handle must still go to out_mmcss_end.
  const unsigned long index = (unsigned long)(handle >> 8);
  if (priority_error == 0) {
    ENGINE_LOG(s_verbosity, 2, "render thread registered as MMCSS \"Pro Audio\" task (index %lu), priority critical",
               index);
  } else {
    ENGINE_LOG(s_verbosity, 2,
               "render thread registered as MMCSS \"Pro Audio\" task (index %lu); critical priority refused (error %lu)",
               index, (unsigned long)priority_error);
  }
  return reinterpret_cast<void*>(uintptr_t(handle));
}

void out_mmcss_end(void* handle) {
  if (handle) platform::rt_pro_audio_end(uint64_t(reinterpret_cast<uintptr_t>(handle)));
}

void out_session_stats_init(SessionStats* stats, uint64_t period_us, bool packet_mode) {
  *stats = SessionStats{};
  stats->period_us = period_us;
  stats->packet_mode = packet_mode;
  const uint64_t hz = platform::rt_counter_hz();
  // Timing needs both a log that is not quiet and a working counter. When it is off, the
  // statistics calls return at once and no session report is written.
  stats->timing_on = !engine_log_quiet() && hz != 0;
  stats->counter_hz = stats->timing_on ? hz : 1;
}

void out_stats_period(SessionStats* stats) {
  if (!stats->timing_on) return;
  const int64_t now = platform::rt_counter();
  // The first period has no predecessor, so it is counted but gives no gap.
  if (stats->last_event != 0) {
    const uint64_t gap = counter_us(now - stats->last_event, stats->counter_hz);
    stats->longest_gap_us = std::max(stats->longest_gap_us, gap);
    // Integer form of a gap over 1.5 periods: with a 10000 us period, a gap of 15000 is still on
    // time and 15001 is late.
    if (gap * 2 > stats->period_us * 3) stats->late += 1;
  }
  stats->periods += 1;
  stats->last_event = now;
}

void out_stats_buffer_taken(SessionStats* stats) {
  if (stats->timing_on) stats->buffer_taken = platform::rt_counter();
}

void out_stats_lock_taken(SessionStats* stats) {
  // A zero buffer_taken means out_stats_buffer_taken has not run yet, so there is no start to
  // measure from.
  if (!stats->timing_on || stats->buffer_taken == 0) return;
  const uint64_t wait = counter_us(platform::rt_counter() - stats->buffer_taken, stats->counter_hz);
  stats->longest_lock_wait_us = std::max(stats->longest_lock_wait_us, wait);
}

void out_reset_underruns() {
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  g_sink.underruns = 0;
}

void out_period_snapshot() {
  // The frame count and the tick belong together: the tick says when the count was taken.
  g_sink.snap_frames = g_sink.frames_played;
  g_sink.snap_tick = engine_tick();
  // Clearing start_pending makes the wake happen once for each start rather than in every period.
  if (g_sink.start_pending) {
    // the device took the buffer that began the track: it is being heard now
    g_sink.start_pending = false;
    g_sink.start_heard = true;
    if (sink_hooks().controller_wake) sink_hooks().controller_wake();
  }
}

void out_session_end(const char* backend_name, const char* error_text, uint32_t error_code,
                     uint32_t error_packets, const SessionStats& stats) {
  uint32_t underruns, rate;
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    // Read and cleared in one hold of the lock, so no underrun is lost between the two and the
    // next session counts from 0.
    underruns = g_sink.underruns;
    g_sink.underruns = 0;
    rate = g_sink.cur_rate;
  }
  if (error_text) {
    ENGINE_LOG(s_verbosity, 1, "%s: %s (0x%lx) - closing device, will retry", backend_name, error_text,
               (unsigned long)error_code);
  } else {
    ENGINE_LOG(s_verbosity, 2, "%s: output stopped or the next track needs %u Hz - closing device",
               backend_name, rate);
  }
  if (stats.timing_on && stats.periods > 0) {
    // Times are cut to tenths, not rounded: a period of 10667 us prints as 10.6 ms.
    ENGINE_LOG(s_verbosity, 0,
               "%s session report: %u %s of %llu.%01llu ms, %u late (%s), longest %s %llu.%01llu ms, "
               "longest output-lock wait %llu us, %u underrun(s)%s%s",
               backend_name, stats.periods, stats.packet_mode ? "packets" : "periods",
               (unsigned long long)(stats.period_us / 1000), (unsigned long long)(stats.period_us % 1000 / 100),
               stats.late,
               stats.packet_mode ? "sent over half a packet behind schedule" : "over 1.5 periods since the previous one",
               stats.packet_mode ? "delay" : "gap", (unsigned long long)(stats.longest_gap_us / 1000),
               (unsigned long long)(stats.longest_gap_us % 1000 / 100),
               (unsigned long long)stats.longest_lock_wait_us, underruns, stats.extra ? " - " : "",
               stats.extra ? stats.extra : "");
  } else if (underruns > 0) {
    ENGINE_LOG(s_verbosity, 0,
               "%s: %u device periods ran out of audio while decoding was still running (padded with silence)",
               backend_name, underruns);
  }
  if (error_packets > 0) {
    ENGINE_LOG(s_verbosity, 1, "%s: %u packets completed with an error", backend_name, error_packets);
  }
}

void out_set_render_placement(PlaceRenderThreadFn place) { s_place = place; }

void out_place_render_thread(const char* caller) {
  if (!s_place) return;
  std::string words, reason;
  if (s_place(&words, &reason)) {
    ENGINE_LOG_AS(caller, s_verbosity, 2, "render thread placed on %s", words.c_str());
  } else {
    ENGINE_LOG_AS(caller, s_verbosity, 1, "render thread not placed on a core: %s",
                  reason.empty() ? "unknown" : reason.c_str());
  }
}

bool out_render_start(RenderControl* c, void (*fn)(void*)) {
  c->stop_event = new platform::RtEvent(true);
  c->wake_event = new platform::RtEvent(false);
  c->format_event = new platform::RtEvent(false);
  // The sink gets the events before the thread starts, so they are in place when the thread first
  // waits.
  sink_set_backend_events(c->wake_event, c->format_event);
  c->thread = platform::rt_thread_start(fn, nullptr, platform::kRenderStackBytes);
  if (c->thread) return true;
  // The sink must let go of the events before they are deleted, or it would keep pointers to freed
  // memory. The cleared control then makes a later out_render_stop return at once.
  sink_set_backend_events(nullptr, nullptr);
  delete c->stop_event;
  delete c->wake_event;
  delete c->format_event;
  *c = RenderControl{};
  return false;
}

bool out_render_stop(RenderControl* c, const char* caller) {
  // Never started or already stopped: a repeated call does nothing and reports success.
  if (!c->stop_event) return true;
  c->stop_event->set();
  const bool ended = platform::rt_thread_join(c->thread, 15000);
  if (!ended) {
    ENGINE_LOG_AS(caller, s_verbosity, 1, "the render thread did not end within 15 s");
    platform::rt_thread_abandon(c->thread);
  }
  sink_set_backend_events(nullptr, nullptr);
  if (ended) {
    // a thread still running may wait on them; left to the process end otherwise
    delete c->stop_event;
    delete c->wake_event;
    delete c->format_event;
  }
  *c = RenderControl{};
  return ended;
}

bool out_backend_start(const ProbeBackend& backend, const char* name, const std::string& device,
                       const OutputOptions& options, RenderControl* control, void (*fn)(void*),
                       std::atomic<bool>* running) {
  probe_set_backend(backend);
  // The ring comes before the render thread, whose start hands its events to the sink.
  if (!sink_init(s_verbosity, device.c_str(), options.buffer2_bytes, options.rates, options.idle_close_ms))
    return false;
  *running = true;
  // With running still false, out_wait_while_closed would return false at once and the new thread
  // would have nothing to do.
  if (!out_render_start(control, fn)) {
    ENGINE_LOG(s_verbosity, 0, "unable to start the %s render thread", name);
    *running = false;
    return false;
  }
  hotplug_set_backend(backend.letter);
  // A watch that cannot start does not fail the back end: playback works without it, so only a log
  // line follows.
  if (!wasapi_notify_init(device.c_str(), s_verbosity))
    ENGINE_LOG(s_verbosity, 1, "hot-plug monitoring unavailable - falling back to manual restart on device change");
  return true;
}

bool out_wait_while_closed(const RenderControl& c, const std::atomic<bool>& running) {
  platform::RtEvent* sleeps[2] = {c.stop_event, c.wake_event};
  for (;;) {
    int32_t state;
    {
      std::lock_guard<RingLock> lk(g_out_ring.lock);
      state = g_sink.state;
    }
    // Checked before the first sleep and after each wake. The sleep has no time limit, so clearing
    // running takes effect only once one of the two events is set.
    if (!running || state != -1) return running;
    platform::rt_wait_any(sleeps, 2, -1);
  }
}

void out_original_text(char* out, size_t size) {
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  if (g_sink.pend_dop)
    snprintf(out, size, "DSD");
  else if (g_sink.pend_bits)
    snprintf(out, size, "%u-bit", g_sink.pend_bits);
  else
    snprintf(out, size, "n/a");
}

void out_retry_wait(const RenderControl& c, uint32_t ms) {
  platform::RtEvent* waits[2] = {c.stop_event, c.wake_event};
  const uint32_t t0 = engine_tick();
  for (;;) {
    {
      std::lock_guard<RingLock> lk(g_out_ring.lock);
      if (g_sink.state == -1) return;
    }
    const uint32_t spent = tick_elapsed(engine_tick(), t0);
    if (spent >= ms) return;
    // short slices: the controller closes the output without waking this thread
    const int w = platform::rt_wait_any(waits, 2, int(std::min<uint32_t>(ms - spent, 50)));
    // Index 0 is the stop event. A wake or a timeout only leads to another look at the state and
    // the time left.
    if (w == 0) return;
  }
}

bool out_take_reopen(bool SinkState::*flag) {
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  // Reading and clearing under one lock keeps a request made in between from being lost; it is
  // either returned now or left for the next call.
  const bool value = g_sink.*flag;
  g_sink.*flag = false;
  return value;
}

void out_device_lost() {
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    // Closed state and reason are set in the same hold, so the controller cannot see the output
    // closed without device_lost.
    g_sink.state = -1;
    g_sink.device_lost = true;
  }
  if (sink_hooks().controller_wake) sink_hooks().controller_wake();
}

BitDepthPolicy out_start_policy(const OutputOptions& options, const char* caller) {
  if (options.latency_ms) ENGINE_LOG_AS(caller, s_verbosity, 2, "target latency: %u ms", options.latency_ms);
  const BitDepthPolicy policy = out_policy_from(options);
  // Kept for out_predicted_valid_bits, which has no policy argument.
  s_active_policy = policy;
  s_active_policy_set = true;
  // Opens from an earlier start must not pace this one. With all slots at 0, the position of
  // s_open_next does not matter.
  for (uint32_t& t : s_open_ticks) t = 0;
  if (policy.max_valid_bits)
    ENGINE_LOG_AS(caller, s_verbosity, 2, "max bit depth: %u valid bits", policy.max_valid_bits);
  ENGINE_LOG_AS(caller, s_verbosity, 2, "bit depth playback option: %s", policy.native ? "native" : "always max");
  return policy;
}
