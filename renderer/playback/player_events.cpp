// Pending change bits and the hold counter under the playerevents mutex, and the
// dispatcher thread that handles them one pass at a time. The mutex is never held while a
// pass works, so raising never waits behind network delivery.
#include "renderer/playback/player_events.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/task_queue.h"
#include "engine/protocol.h"
#include "renderer/playback/avtransport.h"
#include "renderer/playback/playlist.h"
#include "common/config/config.h"
#include "renderer/host/engine_client.h"
#include "renderer/setup/status_stream.h"
#include "renderer/upnp/gena.h"
#include "renderer/upnp/ssdp.h"
#include "update/playback_hook.h"

namespace playerevents {

// Never destroyed: the detached dispatcher still waits on them while the process exits,
// and destroying a condition variable that has a waiter blocks the exit.
static std::mutex& events_mutex = *new std::mutex;  // guards the two values below only
static uint32_t pending_bits = 0;
static int32_t holds = 0;
static std::condition_variable& events_changed = *new std::condition_variable;  // dispatcher's

static std::mutex config_mutex;  // guards the copy below
static Config kept_config;

static DispatcherHooks hooks = default_dispatcher_hooks();  // replaced by tests only

void raise(uint32_t bits, void*) {
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    pending_bits |= bits;
  }
  events_changed.notify_one();
}

Hold::Hold() {
  std::lock_guard<std::mutex> lock(events_mutex);
  ++holds;
}

Hold::~Hold() {
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    --holds;
  }
  events_changed.notify_one();
}

uint32_t wait_for_bits() {
  std::unique_lock<std::mutex> lock(events_mutex);
  events_changed.wait(lock, [] { return pending_bits != 0 && holds == 0; });
  const uint32_t bits = pending_bits;
  pending_bits = 0;
  return bits;
}

uint32_t try_take_bits() {
  std::lock_guard<std::mutex> lock(events_mutex);
  if (holds != 0) return 0;
  const uint32_t bits = pending_bits;
  pending_bits = 0;
  return bits;
}

int32_t hold_count() {
  std::lock_guard<std::mutex> lock(events_mutex);
  return holds;
}

void start(const Config& config) {
  {
    std::lock_guard<std::mutex> lock(config_mutex);
    kept_config = config;
  }
  std::thread(run, config).detach();
}

Config started_config() {
  std::lock_guard<std::mutex> lock(config_mutex);
  return kept_config;
}

void run(Config config) {
  below_normal_priority_once();
  for (;;) handle_bits(config, wait_for_bits());
}

uint32_t notify_mask(uint32_t bits, uint32_t transport_state, bool openhome_on) {
  uint32_t mask = 0;
  // A pause is evented like every settled state: control points that follow LastChange
  // would otherwise keep showing "playing". Only TRANSITIONING waits for the next state.
  if ((bits & ~(kUrisChanged | kOpenHomeChanged)) != 0 && transport_state != kStateTransitioning) {
    mask |= kNotifyUpnp;
  }
  if (openhome_on && (bits & ~kUrisChanged) != 0 && transport_state != kStateTransitioning) {
    mask |= kNotifyOpenHome;
  }
  return mask;
}

void handle_bits(const Config& config, uint32_t bits) {
  if (config.openHome) {
    hooks.drive_playlist(config, bits);
  } else if (bits & kTrackAdvanced) {
    hooks.note_now_playing();
  }
  EngineStatus status;
  hooks.engine_status(&status);
  hooks.set_playing_flag(status.state == kStateTransitioning || status.state == kStatePlaying);
  if (bits & kTransportStateChanged) {
    if (logging_on()) {
      std::string line = "transport state: ";
      line += transport_state_name(status.state);
      if (status.failed != 0) line += " (error)";
      log_line(LOG_INFO, "events", line);
    }
    hooks.on_playback_state(static_cast<int32_t>(status.state));
  }
  hooks.wake_status_streams();
  const uint32_t mask = notify_mask(bits, status.state, config.openHome);
  if (mask != 0) hooks.notify_subscribers(config, mask);
}

DispatcherHooks default_dispatcher_hooks() {
  DispatcherHooks h;
  h.drive_playlist = ::drive_playlist;
  h.note_now_playing = ::note_now_playing;
  h.engine_status = ::engine_status;
  h.set_playing_flag = ::set_playing_flag;
  h.on_playback_state = ::on_playback_state;
  h.wake_status_streams = ::wake_status_streams;
  h.notify_subscribers = ::notify_subscribers;
  return h;
}

void set_dispatcher_hooks(const DispatcherHooks& replacement) { hooks = replacement; }

}  // namespace playerevents
