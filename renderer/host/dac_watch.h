// The renderer's watch for DACs being plugged in and out, and the name it shows.
// A process-wide DAC state (ready, no DAC, DAC needs setting up) decides the suffix of the
// renderer's name in the device description and the OpenHome room, the OpenHome standby
// flag and the text a play request is refused with. The watch thread wakes on audio
// interface arrivals and removals (one pass per burst, once the notifications have been
// quiet for 1.5 s), brings the state up to date and, after an arrival, follows the chosen
// DAC when it came back under a name the system changed, or switches to the one DAC with
// saved settings that is connected while the chosen one is not: the ini file is written
// and the audio engine restarted. Any thread; the state is atomic, and one mutex makes a
// state change, its log line, its event and its re-announcement one step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Config;

enum DacState : int32_t {
  kDacReady = 0,     // the DAC the engine uses is connected
  kDacMissing = 1,   // " [No DAC]"
  kDacNeedsSetup = 2,  // " [Setup DAC]"
};

// Once, from the run routine: the base name, the first state (logged when not ready), and
// the watch thread. Without a device watch the renderer runs on; the state then changes
// only through update_renderer_name.
void start_dac_watch(const Config& config);

// Recomputes the state; when it changed: the log line, player event 0x400 and an SSDP
// re-announcement (with a byebye first unless an OpenHome control point is subscribed).
// The watch thread and the setup API after a save that restarted the engine.
void update_renderer_name();

// The base name followed by the suffix of the current state.
std::string renderer_display_name(const std::string& base);
// The state is not ready; OpenHome reports it as standby.
bool dac_not_ready();
DacState current_dac_state_value();
// Empty when a play request can be served, else the reason for the control point:
// "Need to setup DAC" or "DAC not connected".
std::string play_refusal_text();

// ---- the pieces, for tests ----

// Friendly names of the active playback endpoints, in the enumerator's order; false when
// the endpoints cannot be listed.
bool list_render_endpoints(std::vector<std::string>* names);
// The connected name that belongs to the DAC key: one that begins with the key, else one
// whose normalised form begins with the key's normalised form; empty when none.
std::string find_connected_dac(const std::vector<std::string>& names, const std::string& key);
// The state for these connected names.
DacState dac_state_from(const std::vector<std::string>& names);
// One pass after an arrival (or at start when first): rescan, follow or switch the DAC.
void follow_dac(const Config& thread_config, bool first);

// What the watch calls outside this file; the defaults are the engine host, the setup
// page's device scan, the SSDP responder, the player events and the GENA subscriptions.
struct DacWatchHooks {
  std::function<bool(std::vector<std::string>*)> list_endpoints;  // list_render_endpoints
  std::function<std::string()> current_output_device;
  std::function<bool()> engine_restart;
  std::function<bool()> engine_dac_present;
  std::function<std::vector<std::string>()> copy_device_list;
  std::function<void(const Config&)> rescan_devices;
  std::function<void(bool byebye_first)> reannounce;
  std::function<void(uint32_t bits)> raise_event;
  std::function<bool()> has_openhome_subscriber;
  uint32_t quiet_ms = 1500;  // a burst of notifications is handled this long after its last
};
DacWatchHooks dac_watch_default_hooks();
// Replaces the hooks (tests; before start_dac_watch).
void set_dac_watch_hooks(const DacWatchHooks& hooks);
// Ends the watch thread and its registration (tests; the program's watch lasts as long as
// the process).
void stop_dac_watch();
