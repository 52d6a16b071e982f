// WASAPI exclusive, event-driven output. The render thread is the only user of the audio
// client; it holds the output ring's lock only between getting and releasing the period
// buffer. Start and stop run on the engine's start and shutdown thread.
#include "engine/output/wasapi.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/output/devices.h"
#include "engine/engine_log.h"
#include "engine/output/hotplug.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"
#include "platform/rt_thread.h"
#include "platform/system.h"

namespace {

// Plays the output ring through one exclusive-mode audio client, driven by a render thread that
// wasapi_start launches and wasapi_stop ends. The thread waits while the output is to stay closed,
// opens the device in the next format, runs the period loop until a stop, an error or a format
// change, then releases the client and goes round again. The endpoint outlives single opens and is
// dropped once it proves inactive or lost. What the rest of the engine must know about the device
// is passed through g_sink under the ring lock.
constexpr uint32_t kDefaultLatencyMs = 80;
constexpr uint32_t kSessionWaitMs = 10000;
constexpr uint32_t kStreamFlags = platform::kStreamFlagsEventCallback | platform::kStreamFlagsNoPersist;

int s_verbosity = 1;
std::string s_device = "default";
uint32_t s_latency_ms = kDefaultLatencyMs;
BitDepthPolicy s_policy;
std::optional<Endpoint> s_endpoint;          // kept between opens
platform::AudioClient* s_client = nullptr;   // audio client and render client in one
// Made at the first open, reused by later ones and deleted only in wasapi_stop, once the render
// thread has ended.
platform::RtEvent* s_buffer_event = nullptr;
RenderControl s_ctl;
std::atomic<bool> s_running{false};
// Turns false on release, while the rate, bit and buffer values below keep those of the last open.
bool s_open = false;
uint32_t s_buffer_frames = 0;
uint32_t s_open_rate = 0;
uint32_t s_open_valid_bits = 0;
uint32_t s_open_src_bits = 0;
uint32_t s_container_bytes = 0;
uint32_t s_event_wait_ms = 2000;
uint32_t s_retry_ms = 2000;

void render_thread_entry(void*) { wasapi_render_thread(); }

void release_endpoint() { s_endpoint.reset(); }

// An exclusive event-driven stream needs its buffer duration and its period to be equal, so one
// value is passed for both.
uint32_t initialize(platform::WaveFormat& fmt, int64_t duration) {
  return platform::audio_client_initialize(s_client, kStreamFlags, duration, duration, fmt);
}

}  // namespace

void wasapi_set_wait_ms(uint32_t event_wait_ms, uint32_t retry_ms) {
  s_event_wait_ms = event_wait_ms;
  s_retry_ms = retry_ms;
}

WasapiOpenInfo wasapi_open_info() {
  return {s_open, s_open_rate, s_open_valid_bits, s_container_bytes, s_buffer_frames};
}

// out_negotiate calls this for its candidate formats, so the client must be activated before
// negotiating; without a client the format is refused.
bool wasapi_format_ok(const platform::WaveFormat& format) {
  return s_client && platform::audio_client_is_format_supported(s_client, format) == platform::kAudOk;
}

// Polls about every 100 ms and returns on the first idle answer, on a failed query, once max_ms
// has passed or when stop_event is signalled. The caller is not told which, and an open goes ahead
// in each case. The sessions are queried before the time is checked, so a max_ms of 0 still makes
// one query. With a null stop_event nothing cuts the wait short.
void wait_sessions_idle(const std::string& endpoint_id, uint32_t max_ms, platform::RtEvent* stop_event) {
  const uint32_t t0 = engine_tick();
  for (;;) {
    bool active = false;
    if (platform::audio_sessions_active(endpoint_id, &active) != platform::kAudOk) return;
    if (!active || tick_elapsed(engine_tick(), t0) >= max_ms) return;
    if (!stop_event) {
      platform::sleep_ms(100);
    } else if (stop_event->wait(100) == platform::kWaitSignalled) {
      return;
    }
  }
}

// Leaves s_endpoint alone, so the next open can skip the device search. The zeroed format in
// g_sink marks that no device is open.
void wasapi_release_client() {
  platform::audio_client_release(s_client);
  s_client = nullptr;
  s_open = false;
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  g_sink.dev_rate = 0;
  g_sink.dev_valid_bits = 0;
}

// On success the client is initialized but not started; wasapi_render_loop starts it. On failure
// no client is left behind, so the render thread can simply try again.
bool wasapi_open_device(bool reopen) {
  const char* name = s_device.c_str();
  if (s_endpoint && !reopen) {
    uint32_t state = 0;
    if (platform::audio_endpoint_state(s_endpoint->id, &state) != platform::kAudOk ||
        state != platform::kEndpointActive) {
      ENGINE_LOG(s_verbosity, 2, "cached device %s no longer active - re-resolving", name);
      release_endpoint();
    }
  }
  if (!s_endpoint) {
    s_endpoint = wasapi_find_device(name);
    if (!s_endpoint) {
      ENGINE_LOG(s_verbosity, 2, "device %s not currently available", name);
      return false;
    }
  }
  // another program's playback gets time to end, so that exclusive mode can be had
  wait_sessions_idle(s_endpoint->id, kSessionWaitMs, s_ctl.stop_event);

  uint32_t hr = platform::audio_client_activate(s_endpoint->id, &s_client);
  if (hr != platform::kAudOk) {
    ENGINE_LOG(s_verbosity, 1, "Activate failed: 0x%x", hr);
    s_client = nullptr;
    // The endpoint may be out of date, so the next try searches by name again.
    release_endpoint();
    return false;
  }

  uint32_t rate, pend_bits;
  out_next_format(&rate, &pend_bits);
  platform::WaveFormat fmt;
  uint32_t valid_bits = 0;
  if (!out_negotiate(rate, s_policy, wasapi_probe_table(), wasapi_format_ok, name, &fmt, &valid_bits)) {
    ENGINE_LOG(s_verbosity, 1, "format not supported at %u Hz on %s", rate, name);
    wasapi_release_client();
    out_format_refused();
    return false;
  }
  s_open_valid_bits = valid_bits;
  s_open_src_bits = pend_bits;
  // The container can be wider than the valid bits: 24 valid bits in a 32-bit container give 4
  // bytes.
  s_container_bytes = fmt.bits_per_sample / 8u;
  out_open_format_current(rate);

  // Milliseconds to 100 ns units: 10 ms become 100000.
  int64_t duration = int64_t(s_latency_ms) * 10000;
  int64_t default_period = 0, min_period = 0;
  if (platform::audio_client_device_period(s_client, &default_period, &min_period) == platform::kAudOk &&
      min_period > duration) {
    ENGINE_LOG(s_verbosity, 2, "latency %u ms is below the device's minimum period (%.2f ms) - using the minimum",
               s_latency_ms, double(min_period) / 10000.0);
    duration = min_period;
  }
  hr = initialize(fmt, duration);
  if (hr == platform::kAudBufferSizeNotAligned) {
    // The refused client still reports the next aligned buffer size, so it must be asked before it
    // is released. It cannot be initialized a second time, hence the new activation. There is one
    // retry; a second refusal ends in the general failure below.
    uint32_t frames = 0;
    platform::audio_client_buffer_size(s_client, &frames);
    platform::audio_client_release(s_client);
    s_client = nullptr;
    hr = platform::audio_client_activate(s_endpoint->id, &s_client);
    if (hr != platform::kAudOk) {
      ENGINE_LOG(s_verbosity, 1, "Activate failed after the buffer alignment retry: 0x%x", hr);
      s_client = nullptr;
      wasapi_release_client();
      return false;
    }
    // The aligned frame count as a duration, rounded to the nearest unit: 448 frames at 44100 Hz
    // are 101587.3, so 101587.
    duration = int64_t(10000000.0 * double(frames) / double(rate) + 0.5);
    hr = initialize(fmt, duration);
  }
  if (hr != platform::kAudOk) {
    ENGINE_LOG(s_verbosity, 1, "Initialize failed: 0x%x", hr);
    wasapi_release_client();
    return false;
  }

  platform::audio_client_buffer_size(s_client, &s_buffer_frames);
  if (!s_buffer_event) s_buffer_event = new platform::RtEvent(false);
  // A signal left from the previous stream would otherwise count as a period of this one.
  s_buffer_event->reset();
  hr = platform::audio_client_set_event(s_client, s_buffer_event);
  if (hr != platform::kAudOk) {
    ENGINE_LOG(s_verbosity, 1, "GetService failed: 0x%x", hr);
    wasapi_release_client();
    return false;
  }

  {
    // Set in one lock hold, so no other holder of the lock sees a mix of two formats.
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    g_sink.dev_valid_bits = valid_bits;
    g_sink.dev_native = s_policy.native;
    g_sink.dev_src_bits = s_open_src_bits;
    g_sink.dev_rate = rate;
    g_sink.drain_periods = 2;
  }
  s_open = true;
  s_open_rate = rate;
  char original[16];
  out_original_text(original, sizeof original);
  ENGINE_LOG(s_verbosity, 2, "opened %s exclusive/event-driven at %u Hz, %u valid bits, %u frame buffer (original: %s)",
             s_endpoint->friendly_name.c_str(), rate, valid_bits, s_buffer_frames, original);

  if (reopen) {
    // After a hot-plug the device may support other formats than before. The results are stored
    // under the lock, but the probe and the cache write run outside it, so the ring is not blocked
    // meanwhile. A failed probe keeps the earlier values and the open still succeeds.
    uint32_t rates[20] = {}, bits[4] = {};
    if (wasapi_probe(name, rates, bits, false)) {
      {
        std::lock_guard<RingLock> lk(g_out_ring.lock);
        std::memcpy(g_sink.rates, rates, sizeof rates);
        std::memcpy(g_sink.bits, bits, sizeof bits);
        g_sink.caps_known = true;
      }
      probe_cache_write(name, 'w', rates, bits, wasapi_probe_table());
      ENGINE_LOG(s_verbosity, 2, "refreshed supported rates/bits from real device %s (hot-plug)", name);
    }
  }
  return true;
}

// Needs a client from a successful wasapi_open_device. Returns true only when the device was
// invalidated; a stop, a timeout, a format change and other errors return false.
bool wasapi_render_loop() {
  uint8_t* data = nullptr;
  // the device starts with silence, never with stale data
  if (platform::audio_render_get_buffer(s_client, s_buffer_frames, &data) == platform::kAudOk)
    platform::audio_render_release_buffer(s_client, s_buffer_frames, platform::kBufferFlagsSilent);
  if (platform::audio_client_start(s_client) != platform::kAudOk) {
    ENGINE_LOG(s_verbosity, 1, "unable to start audio client");
    return false;
  }
  SessionStats stats;
  // The period in microseconds: 441 frames at 44100 Hz give 10000.
  out_session_stats_init(&stats, s_open_rate ? uint64_t(s_buffer_frames) * 1000000 / s_open_rate : 0, false);
  out_reset_underruns();

  const char* error_text = nullptr;
  uint32_t error_code = 0;
  platform::RtEvent* waits[2] = {s_ctl.stop_event, s_buffer_event};
  for (;;) {
    const int w = platform::rt_wait_any(waits, 2, int(s_event_wait_ms));
    if (w == 0) break;
    if (w == platform::kWaitTimeout) {
      // error_code stays 0, so a timeout closes the stream without reporting the device as lost.
      error_text = "event wait timed out";
      break;
    }
    if (w != 1) continue;
    out_stats_period(&stats);
    uint32_t hr = platform::audio_render_get_buffer(s_client, s_buffer_frames, &data);
    if (hr != platform::kAudOk) {
      error_text = "GetBuffer failed";
      error_code = hr;
      break;
    }
    out_stats_buffer_taken(&stats);
    bool changed;
    {
      // One lock hold covers the fill and the format check, so both see the same ring state.
      std::lock_guard<RingLock> lk(g_out_ring.lock);
      out_stats_lock_taken(&stats);
      out_period_snapshot();
      bool hold = false;
      sink_fill(data, s_buffer_frames, s_container_bytes, &hold);
      changed = out_format_changed(s_open_rate, s_policy.native, s_open_src_bits);
    }
    hr = platform::audio_render_release_buffer(s_client, s_buffer_frames, 0);
    if (hr != platform::kAudOk) {
      error_text = "ReleaseBuffer failed";
      error_code = hr;
      break;
    }
    // Left only after the release, so the period just filled still reaches the device.
    if (changed) break;
  }
  platform::audio_client_stop(s_client);
  // underruns the device recovered from itself (the stream restarted after a gap)
  uint32_t device_underruns = 0;
  // Declared outside the if, so the text still exists when out_session_end reads stats.
  char extra[48];
  if (platform::audio_client_underruns(s_client, &device_underruns) == platform::kAudOk && device_underruns) {
    snprintf(extra, sizeof extra, "%u device underrun(s) recovered", device_underruns);
    stats.extra = extra;
  }
  out_session_end("WASAPI", error_text, error_code, 0, stats);
  return error_code == platform::kAudDeviceInvalidated;
}

void wasapi_render_thread() {
  out_place_render_thread(__func__);
  while (s_running) {
    if (!out_wait_while_closed(s_ctl, s_running)) break;
    const bool reopen = out_take_reopen(&SinkState::reopen_wasapi);
    out_wait_for_format(s_ctl.format_event);
    out_pace_opens(s_ctl);
    if (!wasapi_open_device(reopen)) {
      if (reopen) {
        // the refresh is still owed to the DAC that was connected
        std::lock_guard<RingLock> lk(g_out_ring.lock);
        g_sink.reopen_wasapi = true;
      }
      out_retry_wait(s_ctl, s_retry_ms);
      continue;
    }
    // The wanted format can change while the device is being opened; starting anyway would play in
    // the wrong one.
    if (out_format_moved(s_open_rate, s_policy.native, s_open_src_bits, "start")) {
      wasapi_release_client();
      continue;
    }
    void* task = out_mmcss_begin();
    const bool lost = wasapi_render_loop();
    out_mmcss_end(task);
    wasapi_release_client();
    // During a shutdown the loss is not reported. Otherwise the endpoint is dropped, so that the
    // next open looks the device up afresh.
    if (lost && s_running) {
      release_endpoint();
      out_device_lost();
    }
  }
  wasapi_release_client();
}

// Any earlier run must have ended: g_sink is replaced without the lock and s_client is forgotten,
// not released. All settings are in place before out_backend_start gets the thread entry.
bool wasapi_start(int log_level, const OutputOptions& options) {
  s_verbosity = log_level;
  out_set_log_level(log_level);
  wasapi_devices_set_log_level(log_level);
  ENGINE_LOG(s_verbosity, 2, "WASAPI back end starting");

  g_sink = SinkState{};
  s_endpoint.reset();
  s_client = nullptr;
  s_open = false;
  s_buffer_frames = s_open_rate = s_open_valid_bits = s_open_src_bits = s_container_bytes = 0;
  s_device = options.device.empty() ? "default" : options.device.substr(0, 255);
  s_latency_ms = options.latency_ms ? options.latency_ms : kDefaultLatencyMs;
  s_policy = out_start_policy(options, "wasapi_start");

  ProbeBackend backend;
  backend.letter = 'w';
  backend.table = &wasapi_probe_table();
  backend.probe = wasapi_probe;
  return out_backend_start(backend, "WASAPI", s_device, options, &s_ctl, render_thread_entry, &s_running);
}

bool wasapi_stop() {
  ENGINE_LOG(s_verbosity, 2, "WASAPI back end stopping");
  hotplug_shutdown();
  // Cleared before out_render_stop, so a thread woken by it finds the flag already down.
  s_running = false;
  const bool ended = out_render_stop(&s_ctl, "wasapi_stop");
  // A render thread that has not ended may still be waiting on the event, so then it is kept.
  if (ended) {
    delete s_buffer_event;
    s_buffer_event = nullptr;
  }
  release_endpoint();
  return ended;
}
