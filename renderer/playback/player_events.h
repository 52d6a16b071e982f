// Change bits, the hold that keeps events back while a control request is answered, and
// the change-event dispatcher thread that turns the bits into work: track bookkeeping,
// the SSDP playing flag, the transport-state log line and playback hook, the setup status
// wake-up and the GENA notifications. Any thread raises bits and takes holds; only the
// dispatcher thread waits for them.
#pragma once

#include <cstdint>

struct Config;
struct EngineStatus;

namespace playerevents {

// PlayerEventBits
constexpr uint32_t kTransportStateChanged = 0x1;
constexpr uint32_t kTrackAdvanced = 0x2;
constexpr uint32_t kControlChanged = 0x100;
constexpr uint32_t kUrisChanged = 0x200;  // no event by itself
constexpr uint32_t kOpenHomeChanged = 0x400;  // OpenHome subscribers only

// notify_subscribers masks
constexpr uint32_t kNotifyUpnp = 1;
constexpr uint32_t kNotifyOpenHome = 2;

// ORs bits into the pending mask and wakes the dispatcher; returns at once. The context is
// not used (the engine host's callback type carries one).
void raise(uint32_t bits, void* context = nullptr);

// While any Hold lives, the dispatcher takes no bits. Released holds wake it.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// Blocks until bits are pending and no hold is alive, then takes and clears them.
uint32_t wait_for_bits();
// The same without waiting: the pending bits when no hold is alive (cleared), else 0.
uint32_t try_take_bits();
// Number of live holds.
int32_t hold_count();

// Keeps a copy of the settings and starts the detached dispatcher thread with another
// copy. Once, from the run routine. Throws std::system_error when no thread can be made.
void start(const Config& config);
// The copy kept by start (defaults before it).
Config started_config();
// The dispatcher thread's body; never returns.
[[noreturn]] void run(Config config);

// The services mask for one pass: 1 (LastChange) when bits hold more than the URI and
// OpenHome bits and the state is not TRANSITIONING; 2 (OpenHome)
// when OpenHome is on, bits hold more than the URI bit and the state is not TRANSITIONING.
uint32_t notify_mask(uint32_t bits, uint32_t transport_state, bool openhome_on);

// One pass of the dispatcher over the bits it took (steps after the wait).
void handle_bits(const Config& config, uint32_t bits);

// ---- test seam ----

// What a pass calls outside itself; the defaults are the product's.
struct DispatcherHooks {
  void (*drive_playlist)(const Config& config, uint32_t bits);  // OpenHome on
  void (*note_now_playing)();                                   // OpenHome off, 0x2
  void (*engine_status)(EngineStatus* out);
  void (*set_playing_flag)(bool playing);
  void (*on_playback_state)(int32_t state);
  void (*wake_status_streams)();
  void (*notify_subscribers)(const Config& config, uint32_t which);
};
DispatcherHooks default_dispatcher_hooks();
// Replaces the hooks for every later pass (not while a pass runs).
void set_dispatcher_hooks(const DispatcherHooks& hooks);

}  // namespace playerevents
