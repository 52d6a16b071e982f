// The WDM-KS back end (see wdmks.h). The render thread alone opens, runs and closes the
// device and owns the stream record; it takes the output ring's lock for each fill
// together with the format check.
#include "engine/output/wdmks.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/engine_log.h"
#include "engine/output/devices.h"
#include "engine/output/hotplug.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"
#include "engine/output/wasapi.h"
#include "engine/output/wdmks_devices.h"
#include "platform/ks.h"
#include "platform/rt_thread.h"
#include "platform/system.h"

namespace {

// Streams the output ring to a kernel-streaming pin in one of two ways: a looping WaveRT buffer
// refilled one half at a time, or four WaveCyclic packets that are refilled as their writes
// complete. wdmks_open_device resolves the device, negotiates by creating pins, fills the buffers
// and leaves the pin paused; the render thread then sets it running, stays in the matching loop
// and closes the device when that ends. A device removal only raises a flag and signals the stop
// event, and the thread tells it from a real stop by s_running.
constexpr uint32_t kDefaultLatencyMs = 80;
constexpr uint32_t kSessionWaitMs = 10000;
constexpr int kLoopWaitMs = 2000;
constexpr int kRetryMs = 2000;
constexpr int kPackets = 4;
// Applies to each pending packet in turn, so a close can wait up to four times this long.
constexpr uint32_t kCancelWaitMs = 1000;

// One WaveCyclic packet: its data, its OVERLAPPED and the event of its completion.
struct KsPacket {
  // The driver works with these objects by address while a write is pending. Holding them by
  // pointer lets a packet be moved without changing those addresses.
  std::unique_ptr<uint8_t[]> data;
  uint32_t bytes = 0;
  std::unique_ptr<platform::KsIo> io;
  std::unique_ptr<platform::RtEvent> event;
};

// The record of one open device. The pin and rt_event are owned and released at close; rt_buffer
// and position_register come from the pin and are only forgotten there. half_frames and next_half
// serve WaveRT, packets serve WaveCyclic.
struct WdmksStream {
  platform::KsPin* pin = nullptr;
  bool is_open = false;
  uint32_t open_rate = 0, open_valid_bits = 0, open_src_bits = 0;
  uint32_t container_bytes = 0, block_align = 0;
  uint32_t period_frames = 0;
  uint8_t* rt_buffer = nullptr;
  uint32_t rt_buffer_bytes = 0;
  uint32_t half_frames[2] = {};
  uint32_t next_half = 0;
  platform::RtEvent* rt_event = nullptr;
  const volatile void* position_register = nullptr;
  uint32_t register_bits = 0;
  uint32_t half_source = 0;  // 0 alternate, 1 packet count, 2 play position
  bool position_ok = false;
  KsPacket packets[kPackets];
  // Raised by the removal callback, taken and cleared by the render thread.
  std::atomic<bool> device_gone{false};
  uint64_t removal_watch = 0;
  uint32_t last_write_error = 0;
};

int s_verbosity = 1;
uint32_t s_latency_ms = 0;
BitDepthPolicy s_policy;
std::atomic<bool> s_running{false};
RenderControl s_ctl;
WdmksStream s;
// Packets whose write was still pending when their device closed: the driver may still
// read their data and write their completion, so they live on until it has.
std::vector<KsPacket> s_parked;

void render_thread_entry(void*);

// Frees the parked packets whose I/O has completed meanwhile.
void sweep_parked() {
  // Runs at each close and after a stop whose render thread has ended, so the list is changed by
  // one thread at a time.
  std::erase_if(s_parked, [](const KsPacket& p) { return p.io->status.load() != platform::kKsStatusPending; });
}

// Now in 100 ns units.
uint64_t now_100ns() {
  const uint64_t hz = platform::rt_counter_hz();
  const uint64_t c = uint64_t(platform::rt_counter());
  if (hz == 0) return platform::monotonic_ms() * 10000;
  // Whole seconds and the remainder are scaled separately, because c * 10000000 would overflow 64
  // bits: with a 10 MHz counter after about 51 hours.
  return c / hz * 10000000 + c % hz * 10000000 / hz;
}

// False without a pin, so it can be called at any stage of an open or close.
bool ks_set_state(uint32_t state) { return s.pin && platform::ks_pin_set_state(s.pin, state) == platform::kKsOk; }

bool ks_play_position(uint64_t* out) {
  return s.pin && platform::ks_audio_position(s.pin, out) == platform::kKsOk;
}

// Other actions are ignored. The flag goes up before the event is signalled, so a thread woken by
// it finds the reason. No device work is done here; the render thread closes the pin itself.
void wdmks_device_event(uint32_t action, void*) {
  if (action != platform::kKsQueryRemove && action != platform::kKsRemovePending &&
      action != platform::kKsRemoveComplete)
    return;
  s.device_gone.exchange(true);
  if (s_ctl.stop_event) s_ctl.stop_event->set();
}

// Fills packet i from the output ring and writes it; end_out gets the format check made
// before the fill.
bool wdmks_submit_packet(int i, bool* end_out, SessionStats* stats) {
  // The packet's previous write must have completed, since its data and I/O record are reused
  // here. The priming in wdmks_open_device passes null for end_out and stats: s.open_rate is not
  // yet set for the new stream, so a format check would compare against an old value.
  KsPacket& p = s.packets[i];
  if (stats) out_stats_buffer_taken(stats);
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    if (stats) out_stats_lock_taken(stats);
    if (end_out) *end_out = out_format_changed(s.open_rate, s_policy.native, s.open_src_bits);
    out_period_snapshot();
    bool hold = false;
    sink_fill(p.data.get(), s.period_frames, s.container_bytes, &hold);
  }
  p.bytes = s.period_frames * s.block_align;
  const uint32_t err = platform::ks_write_stream(s.pin, p.data.get(), p.bytes, p.io.get());
  // A pending write is the normal case for queued I/O; completion arrives later through the
  // packet's event.
  if (err == platform::kKsOk || err == platform::kKsIoPending) return true;
  s.last_write_error = err;
  return false;
}

// Describes how the halves were kept in step, judged by the method in force when the session
// ended. A mode counts only once its phase was locked. The results are string literals, so the
// pointer stays valid.
const char* wdmks_rt_loop_extra(bool with_register, uint32_t mode, int32_t locked) {
  if (with_register) return "the driver's play-position register kept the buffer halves in step";
  if (mode == 1 && locked >= 0) return "late periods put right at the next period (driver packet count)";
  if (mode == 2 && locked >= 0) return "late periods put right at the next period (driver play position)";
  return "no usable play position from the driver, so the buffer halves may have been filled out of step until "
         "the device closed";
}

// Each notification means that one half can be refilled. By default the halves alternate, but a
// missed wake-up would leave that order one half off for good, so a driver position corrects it
// where there is one: the register directly, the packet count or play position through a learned
// phase. Ends on a stop, a removal, a timeout or a format change.
void wdmks_rt_loop() {
  SessionStats stats;
  out_session_stats_init(&stats, s.open_rate ? uint64_t(s.half_frames[0]) * 1000000 / s.open_rate : 0, false);
  out_reset_underruns();
  const bool with_register = s.position_register != nullptr;
  uint32_t mode = with_register ? 0 : s.half_source;
  // -1 until the phase is known, then 0 or 1: the fixed difference between the half the driver
  // names and the half whose turn it is.
  int32_t locked = -1;
  uint32_t first_offset = 0, streak = 0, last_count = 0, same_count = 0;
  const uint32_t half0_bytes = s.half_frames[0] * s.block_align;
  const char* error_text = nullptr;
  platform::RtEvent* waits[2] = {s_ctl.stop_event, s.rt_event};
  // Gives up the packet count for the play position if that worked at open, otherwise for plain
  // alternation, and forgets the learned phase.
  auto fall_back = [&] {
    mode = (mode == 1 && s.position_ok) ? 2 : 0;
    locked = -1;
    streak = 0;
  };
  for (;;) {
    const int w = platform::rt_wait_any(waits, 2, kLoopWaitMs);
    if (w == 0) break;
    if (w == platform::kWaitTimeout) {
      error_text = "notification wait timed out";
      break;
    }
    if (w != 1) continue;
    out_stats_period(&stats);
    uint32_t h = s.next_half;
    // the phase step: d is the half the driver says is free
    auto phase = [&](uint32_t d) {
      // The driver's numbering may be shifted against ours, so its answer is not used until the
      // shift x has been the same eight times running. From then on d decides: with locked = 1 and
      // d = 0, half 1 is filled even if it was half 0's turn. A different x before the lock shows
      // the source to be unreliable and moves on to the next method.
      const uint32_t x = d ^ h;
      if (locked >= 0) {
        h = d ^ uint32_t(locked);
      } else if (streak == 0) {
        first_offset = x;
        streak = 1;
      } else if (x == first_offset) {
        if (++streak == 8) locked = int32_t(first_offset);
      } else {
        mode = (mode == 1 && s.position_ok) ? 2 : 0;
        streak = 0;
      }
    };
    if (with_register) {
      const uint64_t value = s.register_bits == 64 ? *static_cast<const volatile uint64_t*>(s.position_register)
                                                   : *static_cast<const volatile uint32_t*>(s.position_register);
      // While the position is in the first half the second is filled, and the other way round. The
      // remainder allows for a value that runs on past the buffer: 4000 in a 3528-byte buffer is
      // offset 472, in the first half. The register is read every period, so no phase is needed.
      h = value % s.rt_buffer_bytes < half0_bytes ? 1 : 0;
    } else if (mode == 1) {
      uint32_t count = 0;
      if (platform::ks_rt_packet_count(s.pin, &count) != platform::kKsOk) {
        fall_back();
      } else {
        // Three repeats in a row mean that the counter is not advancing. As last_count starts at
        // 0, a first count of 0 already counts as a repeat.
        same_count = count == last_count ? same_count + 1 : 0;
        if (same_count >= 3) {
          fall_back();
        } else {
          last_count = count;
          // Only the parity matters: 1 gives 0, 2 gives 1, and 0 wraps round to give 1. Which half
          // a parity stands for is what the phase lock finds out.
          phase((count - 1) % 2);
        }
      }
    } else if (mode == 2) {
      uint64_t play = 0;
      if (!ks_play_position(&play)) {
        mode = 0;
      } else if (s.rt_buffer_bytes > half0_bytes && half0_bytes != 0) {
        const uint64_t off = play % s.rt_buffer_bytes;
        const bool first = off < half0_bytes;
        const uint64_t dist = first ? off : off - half0_bytes;
        const uint64_t len = first ? half0_bytes : s.rt_buffer_bytes - half0_bytes;
        // In the last tenth of a half the position is about to cross over and could name the wrong
        // half, so that period just alternates. With a half of 1000 bytes, offset 899 is used and
        // 900 is not.
        if (10 * dist < 9 * len) phase(first ? 1 : 0);
      }
    }
    // The second half begins after the first one's bytes and can be one frame longer, so its own
    // frame count goes to the fill.
    uint8_t* dest = s.rt_buffer + (h == 1 ? half0_bytes : 0);
    out_stats_buffer_taken(&stats);
    bool end;
    {
      std::lock_guard<RingLock> lk(g_out_ring.lock);
      out_stats_lock_taken(&stats);
      out_period_snapshot();
      bool hold = false;
      sink_fill(dest, s.half_frames[h], s.container_bytes, &hold);
      end = out_format_changed(s.open_rate, s_policy.native, s.open_src_bits);
    }
    // Follows the corrected half, not the planned one, so a correction carries over to the next
    // period.
    s.next_half = 1 - h;
    if (end) break;
  }
  if (stats.late > 0) stats.extra = wdmks_rt_loop_extra(with_register, mode, locked);
  out_session_end("WDM-KS WaveRT", error_text, 0, 0, stats);
}

// Refills whichever packet has completed, paced by the clock so that packets completed early do
// not drain the ring ahead of time. Packets still queued when the loop ends are cancelled by
// wdmks_close_device.
void wdmks_cyclic_loop() {
  platform::RtEvent* waits[kPackets + 1];
  for (int i = 0; i < kPackets; ++i) waits[i] = s.packets[i].event.get();
  // The stop event comes last, so the index of a packet's event is also the index of the packet.
  waits[kPackets] = s_ctl.stop_event;
  uint64_t anchor = now_100ns(), sent = 0;
  // The length of a packet in 100 ns units: 441 frames at 44100 Hz give 100000, or 10 ms.
  const uint64_t duration = s.open_rate ? uint64_t(s.period_frames) * 10000000 / s.open_rate : 0;
  SessionStats stats;
  out_session_stats_init(&stats, duration / 10, true);
  out_reset_underruns();
  uint32_t errors = 0, error_code = 0;
  const char* error_text = nullptr;
  for (;;) {
    const int w = platform::rt_wait_any(waits, kPackets + 1, kLoopWaitMs);
    if (w == kPackets) break;
    if (w == platform::kWaitTimeout) {
      error_text = "wait timed out";
      break;
    }
    if (w < 0 || w >= kPackets) continue;
    KsPacket& p = s.packets[w];
    uint32_t done = 0;
    const uint32_t result = platform::ks_io_result(p.io.get(), &done);
    if (result == platform::kKsIoIncomplete) continue;  // not this one after all
    // A failed packet is counted and then refilled like the others; only a failed resubmission
    // ends the session.
    if (result != platform::kKsOk) ++errors;
    if (duration != 0) {
      // Worked out from all frames sent since the anchor, so the rounding of single periods does
      // not add up to a drift.
      const uint64_t target = anchor + sent * 10000000 / s.open_rate;
      const uint64_t now = now_100ns();
      const uint64_t late_us = now > target ? (now - target) / 10 : 0;
      if (stats.timing_on) {
        stats.longest_gap_us = std::max(stats.longest_gap_us, late_us);
        // Late means more than half a period behind: with 10000 us, 5001 counts and 5000 does not.
        if (stats.period_us != 0 && 2 * late_us > stats.period_us) ++stats.late;
        ++stats.periods;
      }
      // More than four packets behind, the schedule starts again from now; otherwise the loop
      // would rush packets out to catch up with the old one.
      if (now > target + 4 * duration) {
        anchor = now;
        sent = 0;
      } else if (target > now) {
        // Rounded up to whole milliseconds so as not to send early: 25001 units become 3 ms.
        // Waiting on the stop event lets a stop or a removal cut the pause short.
        const int ms = int((target - now + 9999) / 10000);
        if (s_ctl.stop_event->wait(ms) == platform::kWaitSignalled) break;
      }
      sent += s.period_frames;
    }
    bool end = false;
    if (!wdmks_submit_packet(w, &end, &stats)) {
      error_code = s.last_write_error;
      error_text = "packet resubmission failed (IOCTL_KS_WRITE_STREAM)";
      break;
    }
    // The check was made before the fill, so the packet that reported the change has already been
    // sent.
    if (end) break;
  }
  out_session_end("WDM-KS WaveCyclic", error_text, error_code, errors, stats);
}

// One pass is one open stream. Both the regular end and a failed RUN go through the same close, so
// the next pass starts from an empty stream record.
void render_thread_entry(void*) {
  out_place_render_thread("wdmks_render_thread");
  while (s_running) {
    if (!out_wait_while_closed(s_ctl, s_running)) break;
    const bool reopen = out_take_reopen(&SinkState::reopen_wdmks);
    out_wait_for_format(s_ctl.format_event);
    out_pace_opens(s_ctl);
    if (!wdmks_open_device(reopen)) {
      out_retry_wait(s_ctl, kRetryMs);
      continue;
    }
    // The wanted format can change during the open, so it is compared once more before the pin
    // runs.
    if (out_format_moved(s.open_rate, s_policy.native, s.open_src_bits, "RUN")) {
      wdmks_close_device();
      continue;
    }
    void* task = out_mmcss_begin();
    if (!ks_set_state(platform::kKsStateRun)) {
      ENGINE_LOG_AS("wdmks_render_thread", s_verbosity, 1, "KSPROPERTY_CONNECTION_STATE -> RUN failed");
    } else if (g_wdmks_dev.wave_rt) {
      wdmks_rt_loop();
    } else {
      wdmks_cyclic_loop();
    }
    out_mmcss_end(task);
    wdmks_close_device();
    // Read after the close, which has already unregistered the removal watch.
    if (s.device_gone.exchange(false)) {
      // the removal's wake-up is spent; a stop that came meanwhile is kept
      s_ctl.stop_event->reset();
      // wdmks_stop clears s_running before it asks for the thread's end. A stop signal wiped by
      // the reset is therefore seen here, and a later one is still set on the event.
      if (!s_running) break;
      // Makes the next open select the device again and not rely on what was found before the
      // removal.
      g_wdmks_dev.resolved = false;
      out_device_lost();
    }
  }
  wdmks_close_device();
}

}  // namespace

// out_negotiate uses this as its format test, and the test is the real thing: a format is accepted
// when a pin can be created with it. That pin stays in s.pin, so a successful negotiation ends
// with the stream's pin in place. A refused format leaves s.pin as it was.
bool create_pin_at_format(const platform::WaveFormat& format) {
  platform::KsFilter* f = nullptr;
  const uint32_t err = platform::ks_filter_open(g_wdmks_dev.filter_path, &f);
  if (err != platform::kKsOk) {
    ENGINE_LOG(s_verbosity, 1, "could not open filter to create pin: %lu", (unsigned long)err);
    return false;
  }
  platform::KsPin* pin = nullptr;
  const uint32_t r = platform::ks_create_pin(f, g_wdmks_dev.pin_id, g_wdmks_dev.wave_rt, format, &pin);
  // Closed whether or not the pin was created; the stream needs only the pin from here on.
  platform::ks_filter_close(f);
  if (r != platform::kKsOk || !pin) return false;
  platform::ks_pin_close(s.pin);
  s.pin = pin;
  return true;
}

// Works on a half-finished open and when called twice, which is why the failure paths and the end
// of the thread both use it. The order matters: removal watch off, pin stopped, writes cancelled
// and waited for, pin closed, and only then the event and buffers released that the driver may
// have been using.
void wdmks_close_device() {
  if (s.removal_watch) platform::ks_unregister_removal(s.removal_watch);
  s.removal_watch = 0;
  if (s.pin) {
    ks_set_state(platform::kKsStatePause);
    ks_set_state(platform::kKsStateStop);
    if (!g_wdmks_dev.wave_rt) {
      platform::ks_cancel_io(s.pin);
      for (KsPacket& p : s.packets)
        if (p.io && p.event && p.io->status.load() == platform::kKsStatusPending) p.event->wait(int(kCancelWaitMs));
    }
    platform::ks_pin_close(s.pin);
    s.pin = nullptr;
  }
  s.rt_buffer = nullptr;
  s.rt_buffer_bytes = 0;
  s.position_register = nullptr;
  s.register_bits = 0;
  s.half_frames[0] = s.half_frames[1] = 0;
  delete s.rt_event;
  s.rt_event = nullptr;
  for (KsPacket& p : s.packets) {
    if (p.io && p.io->status.load() == platform::kKsStatusPending) {
      // Moving hands the same data, I/O record and event to the list, so a late completion still
      // finds them.
      s_parked.push_back(std::move(p));  // still in the driver's hands
      ENGINE_LOG_AS("wdmks_close_device", s_verbosity, 2,
                    "a WaveCyclic packet was still pending at close - its buffer is kept until it completes");
    }
    p = KsPacket{};
  }
  sweep_parked();
  s.period_frames = 0;
  s.is_open = false;
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  g_sink.dev_rate = 0;
  g_sink.dev_valid_bits = 0;
}

// On success the pin is paused with its buffers filled, and the thread only has to set it running.
// force_resolve searches for the device even when a resolved one is at hand.
bool wdmks_open_device(bool force_resolve) {
  WdmksDevice& d = g_wdmks_dev;
  if (d.resolved && !force_resolve && d.endpoint) {
    uint32_t state = 0;
    if (platform::audio_endpoint_state(d.endpoint->id, &state) != platform::kAudOk ||
        state != platform::kEndpointActive) {
      ENGINE_LOG(s_verbosity, 2, "cached WDM-KS device %s no longer active (WASAPI check) - re-resolving",
                 d.display_name.c_str());
      d.resolved = false;
    }
  }
  if (!d.resolved || force_resolve) {
    if (!wdmks_select(d.device_text, &d.display_name)) {
      ENGINE_LOG(s_verbosity, 2, "WDM-KS device %s not currently available", d.device_text.c_str());
      return false;
    }
    if (!find_render_pin()) return false;
    clear_topology_mute();
    d.endpoint.reset();
    // The matching WASAPI endpoint is optional. Without one, neither the activity check above nor
    // the wait for other sessions takes place.
    if (const std::optional<std::string> name = wasapi_name_for(d.display_name)) d.endpoint = wasapi_device_for(*name);
    d.resolved = true;
  }
  if (d.endpoint) wait_sessions_idle(d.endpoint->id, kSessionWaitMs, s_ctl.stop_event);

  uint32_t rate, pend_bits;
  out_next_format(&rate, &pend_bits);
  platform::WaveFormat fmt;
  uint32_t valid_bits = 0;
  if (!out_negotiate(rate, s_policy, wdmks_probe_table(), create_pin_at_format, d.display_name.c_str(), &fmt,
                     &valid_bits)) {
    ENGINE_LOG(s_verbosity, 1, "format not supported at %u Hz on %s", rate, d.display_name.c_str());
    wdmks_close_device();
    out_format_refused();
    return false;
  }
  s.open_valid_bits = valid_bits;
  s.open_src_bits = pend_bits;
  s.container_bytes = fmt.bits_per_sample / 8u;
  s.block_align = fmt.block_align;
  out_open_format_current(rate);
  // Latency to frames, rounded to the nearest: 80 ms at 44100 Hz are 3528.
  uint32_t period = uint32_t(double(s_latency_ms ? s_latency_ms : kDefaultLatencyMs) / 1000.0 * rate + 0.5);
  if (!d.wave_rt) {
    uint32_t frames = 0, frame_size = 0;
    if (platform::ks_pin_allocator_framing(s.pin, &frames, &frame_size) == platform::kKsOk) {
      ENGINE_LOG_AS("query_wavecyclic_frame_size", s_verbosity, 2,
                    "driver-reported WaveCyclic allocator framing on \"%s\": FrameSize=%lu Frames=%lu",
                    d.display_name.c_str(), (unsigned long)frame_size, (unsigned long)frames);
      // Bytes to frames: 4096 bytes at 8 bytes a frame are 512. The driver's size can only shrink
      // the packet; a larger one, or one below a single frame, is ignored.
      const uint32_t m = frame_size / s.block_align;
      if (m > 0 && m < period) {
        ENGINE_LOG(s_verbosity, 2,
                   "shrinking WaveCyclic packet size from %u to %u frames to match driver's reported allocator framing",
                   period, m);
        period = m;
      }
    }
  }
  const uint32_t bytes = period * s.block_align;
  auto fail = [] {
    wdmks_close_device();
    return false;
  };
  if (d.wave_rt) {
    uint8_t* buffer = nullptr;
    uint32_t actual = 0;
    // Two periods with two notifications ask for one wake-up per half. The driver may return
    // another size, so everything below is computed from actual.
    const uint32_t err = platform::ks_rt_buffer_with_notification(s.pin, 2 * bytes, 2, &buffer, &actual);
    if (err != platform::kKsOk || !buffer) {
      ENGINE_LOG_AS("allocate_rt_buffer", s_verbosity, 1,
                    "KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION failed (requested %lu bytes): %lu",
                    (unsigned long)(2 * bytes), (unsigned long)err);
      return fail();
    }
    const uint32_t frames = actual / s.block_align;
    s.rt_buffer = buffer;
    s.rt_buffer_bytes = actual;
    s.half_frames[0] = frames / 2;
    // The second half takes the odd frame: 883 frames split into 441 and 442.
    s.half_frames[1] = frames - frames / 2;
    s.period_frames = s.half_frames[0];
    if (s.half_frames[0] == 0) {
      ENGINE_LOG_AS("allocate_rt_buffer", s_verbosity, 1,
                    "driver returned a WaveRT buffer too small to split into two periods (%u bytes)", actual);
      return fail();
    }
    if (actual % s.block_align != 0 || s.half_frames[0] != s.half_frames[1])
      ENGINE_LOG_AS("allocate_rt_buffer", s_verbosity, 2, "WaveRT buffer of %u bytes split into %u + %u frames",
                    actual, s.half_frames[0], s.half_frames[1]);
    // Clears the whole buffer, including any bytes past the last full frame that the fills never
    // reach.
    std::memset(buffer, 0, actual);
    s.rt_event = new platform::RtEvent(false);
    const uint32_t rerr = platform::ks_rt_register_notification_event(s.pin, s.rt_event);
    if (rerr != platform::kKsOk) {
      ENGINE_LOG_AS("register_notification_event", s_verbosity, 1,
                    "KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT failed: %lu", (unsigned long)rerr);
      return fail();
    }
  } else {
    s.period_frames = period;
    // A period of 0 frames cannot be streamed.
    if (bytes == 0) return fail();
    for (KsPacket& p : s.packets) {
      p.data.reset(new (std::nothrow) uint8_t[bytes]);
      p.event = std::make_unique<platform::RtEvent>(true);
      p.io = std::make_unique<platform::KsIo>();
      if (!p.data || !p.event->valid()) return fail();
      std::memset(p.data.get(), 0, bytes);
      p.bytes = bytes;
      p.io->event = p.event.get();
    }
  }
  if (d.wave_rt) {
    const volatile void* reg = nullptr;
    uint32_t bits = 0;
    // The loop reads the register as 32 or 64 bits, so any other width is treated as no register.
    if (platform::ks_rt_position_register(s.pin, &reg, &bits) == platform::kKsOk && reg && (bits == 32 || bits == 64)) {
      s.position_register = reg;
      s.register_bits = bits;
      ENGINE_LOG_AS("query_position_register", s_verbosity, 2,
                    "WaveRT play-position register: %lu-bit - each period fills the half the DAC is not playing",
                    (unsigned long)bits);
    } else {
      ENGINE_LOG_AS("query_position_register", s_verbosity, 2,
                    "WaveRT play-position register not offered by the driver - the half to fill is checked against "
                    "the driver's packet count or play position when it gives one");
    }
    s.half_source = 0;
    s.position_ok = false;
    if (!s.position_register) {
      uint64_t play = 0;
      uint32_t count = 0;
      // Tested even when the packet count works, because the loop falls back to it if the count
      // fails later.
      s.position_ok = ks_play_position(&play);
      s.half_source = platform::ks_rt_packet_count(s.pin, &count) == platform::kKsOk ? 1 : s.position_ok ? 2 : 0;
    }
  }
  // The pin is taken up one state at a time; RUN is left to the render thread, after the buffers
  // hold audio.
  if (!ks_set_state(platform::kKsStateAcquire) || !ks_set_state(platform::kKsStatePause)) {
    ENGINE_LOG(s_verbosity, 1, "KS pin ACQUIRE/PAUSE transition failed");
    return fail();
  }
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    // The valid bits go out ahead of the priming fills; the other fields follow below, once
    // priming has succeeded.
    g_sink.dev_valid_bits = s.open_valid_bits;
  }
  if (d.wave_rt) {
    // Both halves are filled in one lock hold, so they hold consecutive audio from the same ring
    // state.
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    bool hold = false;
    sink_fill(s.rt_buffer, s.half_frames[0], s.container_bytes, &hold);
    sink_fill(s.rt_buffer + size_t(s.half_frames[0]) * s.block_align, s.half_frames[1], s.container_bytes, &hold);
  } else {
    for (int i = 0; i < kPackets; ++i) {
      if (!wdmks_submit_packet(i, nullptr, nullptr)) {
        ENGINE_LOG(s_verbosity, 1, "IOCTL_KS_WRITE_STREAM failed for packet %u: %lu", unsigned(i),
                   (unsigned long)s.last_write_error);
        // The close cancels the packets already queued.
        return fail();
      }
    }
  }
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    g_sink.dev_valid_bits = s.open_valid_bits;
    g_sink.dev_native = s_policy.native;
    g_sink.dev_src_bits = s.open_src_bits;
    g_sink.dev_rate = rate;
    // Matches the number of buffers in use: two halves or four packets.
    g_sink.drain_periods = d.wave_rt ? 2 : 4;
  }
  // Playback begins in the first half, so that is the first one to be refilled.
  s.next_half = 0;
  s.open_rate = rate;
  s.is_open = true;
  // Cleared before the watch is registered, so a removal reported straight away is not lost.
  s.device_gone = false;
  // A failed registration is tolerated: the stream runs without a watch.
  if (platform::ks_register_removal(s.pin, wdmks_device_event, nullptr, &s.removal_watch) != platform::kKsOk)
    s.removal_watch = 0;
  char original[16];
  out_original_text(original, sizeof original);
  ENGINE_LOG(s_verbosity, 2, "opened %s (%s) at %u Hz, %u valid bits, %u frame period (original: %s)",
             d.display_name.c_str(), d.wave_rt ? "WaveRT" : "WaveCyclic", rate, s.open_valid_bits, s.period_frames,
             original);
  return true;
}

WdmksOpenInfo wdmks_open_info() {
  return {s.is_open, g_wdmks_dev.wave_rt, s.open_rate, s.open_valid_bits, s.period_frames, uint32_t(s_parked.size())};
}

// Any earlier run must have ended, since the shared device and sink state are replaced without a
// lock. The device text, policy and latency are set before the thread can read them.
bool wdmks_start(int log_level, const OutputOptions& options) {
  s_verbosity = log_level;
  out_set_log_level(log_level);
  wasapi_devices_set_log_level(log_level);
  wdmks_devices_set_log_level(log_level);
  ENGINE_LOG(s_verbosity, 2, "WDM-KS back end starting");
  g_sink = SinkState{};
  g_wdmks_dev = WdmksDevice{};
  wdmks_probe_table() = ProbeTable{};
  g_wdmks_dev.device_text = options.device.empty() ? "default" : options.device.substr(0, 255);
  // A latency of 0 is kept here and becomes the default at open.
  s_latency_ms = options.latency_ms;
  s_policy = out_start_policy(options, "wdmks_start");

  ProbeBackend backend;
  backend.letter = 'k';
  backend.table = &wdmks_probe_table();
  backend.probe = wdmks_probe;
  return out_backend_start(backend, "WDM-KS", g_wdmks_dev.device_text, options, &s_ctl, render_thread_entry,
                           &s_running);
}

bool wdmks_stop() {
  ENGINE_LOG(s_verbosity, 2, "WDM-KS back end stopping");
  hotplug_shutdown();
  s_running = false;
  const bool ended = out_render_stop(&s_ctl, "wdmks_stop");
  // Only with the thread gone may this thread touch the list. Packets still pending stay parked.
  if (ended) sweep_parked();
  g_wdmks_dev.endpoint.reset();
  return ended;
}
