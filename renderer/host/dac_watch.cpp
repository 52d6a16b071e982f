// The DAC watch and the renderer's name (see dac_watch.h).
#include "renderer/host/dac_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/config/config.h"
#include "common/config/dac_settings.h"
#include "common/config/ini_file.h"
#include "common/log.h"
#include "common/ssdp.h"
#include "platform/audio_devices.h"
#include "renderer/host/engine_client.h"
#include "renderer/host/engine_host.h"
#include "renderer/playback/player_events.h"
#include "renderer/setup/devices.h"
#include "renderer/upnp/gena.h"

namespace {

// Keeps the renderer's name and its audio settings in step with the DACs that are connected. The
// audio callback only sets flags and wakes a detached thread, which waits for a quiet spell,
// refreshes the name and, after an arrival, runs follow_dac to move the settings to another DAC if
// one qualifies. The last known state lives in dac_state, from which the name and the readiness
// test are read. Calls to the engine, the device list and the announcements go through replaceable
// hooks. stop_dac_watch returns once the thread has ended.
constexpr const char* kCategory = "dac-watch";

// Atomic because the name and readiness functions read it without name_mutex. Until
// start_dac_watch sets it, the name carries no suffix.
std::atomic<int32_t> dac_state{kDacReady};
std::string base_name;   // written once before the watch thread starts
std::mutex name_mutex;   // serialises update_renderer_name

std::mutex hooks_mutex;  // guards hooks (replaced by tests only)
DacWatchHooks hooks = dac_watch_default_hooks();

// Returns a copy, so hooks run without the lock and a replacement cannot pull a function away
// during a call.
DacWatchHooks the_hooks() {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  return hooks;
}

// The wake event (auto-reset) and the arrival flag the notification callback sets.
std::mutex wake_mutex;
std::condition_variable wake_cv;
// Several signals before a wait merge into one wake.
bool wake_signalled = false;
std::atomic<bool> arrival{false};

std::atomic<bool> watch_stop{false};
std::mutex running_mutex;  // guards watch_running
std::condition_variable running_cv;
bool watch_running = false;
// 0 means not registered. It has no lock, so start_dac_watch and stop_dac_watch must not run at
// the same time.
uint64_t notification_handle = 0;

void signal_wake() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex);
    // Set under the mutex so that the signal cannot fall between the waiter's test and its sleep.
    wake_signalled = true;
  }
  wake_cv.notify_one();
}

// Waits for the wake event (without a limit when ms is 0); true when it was signalled.
bool wait_wake(uint32_t ms) {
  // A stop also ends the wait, possibly with false as the result. As 0 means no limit, a quiet_ms
  // of 0 would make the burst loop wait for the next signal.
  std::unique_lock<std::mutex> lock(wake_mutex);
  const auto woken = [] { return wake_signalled || watch_stop.load(); };
  if (ms == 0) {
    wake_cv.wait(lock, woken);
  } else if (!wake_cv.wait_for(lock, std::chrono::milliseconds(ms), woken)) {
    return false;
  }
  // Reading and clearing under one lock gives the auto-reset: one wait uses up the signal.
  const bool was = wake_signalled;
  wake_signalled = false;
  return was;
}

void log_info(const std::string& text) {
  if (logging_on()) log_line(LOG_INFO, kCategory, text);
}
void log_warn(const std::string& text) {
  if (logging_on()) log_line(LOG_WARN, kCategory, text);
}
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

const char* suffix_of(int32_t state) {
  // The leading blank belongs to the suffix: "Den" becomes "Den [No DAC]" while the DAC is
  // missing.
  return state == kDacMissing ? " [No DAC]" : state == kDacNeedsSetup ? " [Setup DAC]" : "";
}

bool connected_names(std::vector<std::string>* names) {
  const auto list = the_hooks().list_endpoints;
  return list && list(names);
}

// The state from the endpoints now connected; ready when they cannot be listed.
DacState current_dac_state() {
  std::vector<std::string> names;
  if (!connected_names(&names)) return kDacReady;
  return dac_state_from(names);
}

// Does no device work itself, so the notifying thread is not held up. A removal only leads to a
// new name; an arrival also leads to follow_dac.
uint32_t on_audio_interface_change(uint32_t action, void*) {
  if (action == platform::kInterfaceArrival) {
    // Stored before the wake, so the thread that wakes finds it set.
    arrival.store(true);
    signal_wake();
  } else if (action == platform::kInterfaceRemoval) {
    signal_wake();
  }
  return 0;
}

void dac_watch_thread(Config config) {
  // Its destructor runs however the function returns, so a waiting stop_dac_watch is released.
  struct Ended {  // tells stop_dac_watch
    ~Ended() {
      std::lock_guard<std::mutex> lock(running_mutex);
      watch_running = false;
      running_cv.notify_all();
    }
  } ended;
  bool first = true;
  // The outer loop runs once at the start and once after each arrival; the inner loop handles
  // changes that need only a new name.
  while (!watch_stop.load()) {
    follow_dac(config, first);
    first = false;
    for (;;) {
      update_renderer_name();
      wait_wake(0);
      // A burst of changes is handled once, when it has been quiet for a while.
      while (!watch_stop.load() && wait_wake(the_hooks().quiet_ms)) {
      }
      // The exchange uses up the arrival. One that comes while follow_dac runs sets the flag and
      // the wake again, so the next wait returns at once.
      if (watch_stop.load() || arrival.exchange(false)) break;
    }
  }
}

// The saved settings of the DAC written; the engine restarted with them.
bool write_and_restart(const Config& cfg, const std::string& path, const std::string& line) {
  // The engine is restarted only after the file is written; a failed write leaves it running as it
  // was.
  if (!write_config_file(cfg, path)) return false;
  log_info(line);
  if (const auto restart = the_hooks().engine_restart) restart();
  return true;
}

}  // namespace

DacWatchHooks dac_watch_default_hooks() {
  DacWatchHooks h;
  h.list_endpoints = list_render_endpoints;
  h.current_output_device = current_output_device;
  h.engine_restart = engine_restart_with_settings;
  h.engine_dac_present = engine_dac_present;
  h.copy_device_list = copy_device_list;
  h.rescan_devices = rescan_devices;
  h.reannounce = ssdp_reannounce;
  h.raise_event = [](uint32_t bits) { playerevents::raise(bits); };
  h.has_openhome_subscriber = has_openhome_subscriber;
  return h;
}

void set_dac_watch_hooks(const DacWatchHooks& replacement) {
  std::lock_guard<std::mutex> lock(hooks_mutex);
  hooks = replacement;
}

// Endpoints without a name are skipped, as matching goes by name. On failure the caller's list is
// untouched.
bool list_render_endpoints(std::vector<std::string>* names) {
  std::vector<platform::EndpointInfo> endpoints;
  if (platform::audio_enumerate_endpoints(platform::kEndpointActive, &endpoints) != platform::kAudOk) return false;
  names->clear();
  for (const platform::EndpointInfo& e : endpoints)
    if (!e.friendly_name.empty()) names->push_back(e.friendly_name);
  return true;
}

// The first pass covers all names before normalised forms are tried, so a loose match early in the
// list cannot beat an exact one further down. Both passes compare beginnings, so an empty key
// matches the first name.
std::string find_connected_dac(const std::vector<std::string>& names, const std::string& key) {
  for (const std::string& n : names)
    if (n.starts_with(key)) return n;
  const std::string normal_key = normalize_device_name(key);
  for (const std::string& n : names)
    if (normalize_device_name(n).starts_with(normal_key)) return n;
  return {};
}

// The chosen DAC being connected settles it. Otherwise a connected DAC from the device list means
// set-up is needed. With neither, a named DAC is missing, while "default" is missing only if
// nothing is connected: names {"Speakers"} and an empty device list give kDacNeedsSetup for
// "default" and kDacMissing for another key.
DacState dac_state_from(const std::vector<std::string>& names) {
  const DacWatchHooks h = the_hooks();
  const std::string key = dac_key(h.current_output_device ? h.current_output_device() : std::string());
  const bool chosen_default = key == "default";
  if (!chosen_default && !find_connected_dac(names, key).empty()) return kDacReady;
  if (h.copy_device_list)
    for (const std::string& device : h.copy_device_list())
      if (!find_connected_dac(names, dac_key(device)).empty()) return kDacNeedsSetup;
  if (!chosen_default) return kDacMissing;
  return names.empty() ? kDacMissing : kDacNeedsSetup;
}

void update_renderer_name() {
  // Held to the end, so two callers cannot announce their changes in the wrong order.
  std::lock_guard<std::mutex> lock(name_mutex);
  const DacState now = current_dac_state();
  const int32_t old = dac_state.exchange(now);
  // An unchanged state ends here, so a burst of device changes without effect causes no event or
  // announcement.
  if (now == old) return;
  log_info("renderer name now " + quoted(renderer_display_name(base_name)));
  const DacWatchHooks h = the_hooks();
  if (h.raise_event) h.raise_event(playerevents::kOpenHomeChanged);  // the name reaches OpenHome subscribers
  // Control points read the description again and see the new name.
  if (h.reannounce) h.reannounce(!(h.has_openhome_subscriber && h.has_openhome_subscriber()));
}

std::string renderer_display_name(const std::string& base) { return base + suffix_of(dac_state.load()); }

bool dac_not_ready() { return dac_state.load() != kDacReady; }

// The stored state from the last update; unlike current_dac_state it does not list the devices.
DacState current_dac_state_value() { return static_cast<DacState>(dac_state.load()); }

// Looks at the devices afresh instead of using dac_state; an empty text means that playing is not
// refused. A failed listing counts as not connected here, whereas current_dac_state takes it as
// ready.
std::string play_refusal_text() {
  const DacWatchHooks h = the_hooks();
  const std::string key = dac_key(h.current_output_device ? h.current_output_device() : std::string());
  if (key == "default") return "Need to setup DAC";
  std::vector<std::string> names;
  const bool listed = connected_names(&names);
  if (!listed || find_connected_dac(names, key).empty()) return "DAC not connected";
  if (h.engine_dac_present && h.engine_dac_present()) return {};
  return "Need to setup DAC";
}

void follow_dac(const Config& thread_config, bool first) {
  const DacWatchHooks h = the_hooks();
  // Skipped in the first round; later rounds rely on the refreshed device list below.
  if (!first && h.rescan_devices) h.rescan_devices(thread_config);
  const std::string& path = thread_config.iniPath;
  // Read from the file again, because settings may have been saved since the thread got its copy;
  // writing that old copy back would undo them.
  Config cfg = reload_config(path);
  const std::string key = dac_key(cfg.outputDevice);
  const bool chosen_default = key == "default";
  std::vector<std::string> names;
  connected_names(&names);
  const std::string match = chosen_default ? std::string() : find_connected_dac(names, key);
  if (!match.empty()) {
    if (match.starts_with(key)) return;  // connected under its own name
    // The system gave it another name: its settings go with it.
    const std::string saved = find_saved_dac(cfg, key);
    // Settings saved for this DAC are adopted under the new name; without any, the current record
    // is pointed at the new name.
    if (!saved.empty()) {
      adopt_saved_dac(cfg, saved, match);
    } else {
      retarget_output_device(cfg, match);
    }
    write_and_restart(cfg, path,
                      quoted(key) + " is now connected as " + quoted(dac_key(match)) +
                          " - following it with the same settings and restarting the audio engine");
    return;
  }
  const std::string base = chosen_default ? "no DAC set up" : quoted(key) + " is not connected";
  // Changes the local cfg, then saves it and restarts the engine. A failed save is only logged,
  // and the next round reloads the file.
  const auto switch_to = [&](const std::string& saved, const std::string& name, const char* how) {
    adopt_saved_dac(cfg, saved, name);
    if (!write_and_restart(cfg, path, base + "; " + quoted(dac_key(name)) + how))
      log_warn(quoted(dac_key(name)) + " is connected with saved settings, but the settings file could not be written");
  };
  // At the start every connected name with saved settings is a candidate. Exactly one is switched
  // to, several leave the choice to the user, and none ends the round without a message.
  if (first) {
    std::vector<std::pair<std::string, std::string>> candidates;  // name, its saved key
    for (const std::string& n : names) {
      const std::string saved = find_saved_dac(cfg, n);
      if (!saved.empty()) candidates.emplace_back(n, saved);
    }
    if (candidates.size() == 1) {
      switch_to(candidates[0].second, candidates[0].first,
                " is, with saved settings - switching to it with its own settings and restarting the audio engine");
    } else if (candidates.size() > 1) {
      std::string list;
      for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + quoted(dac_key(c.first));
      log_info(base + "; more than one connected DAC has saved settings (" + list +
               ") - not switching: choose one on the setup page");
    }
    return;
  }
  const std::vector<std::string> devices = h.copy_device_list ? h.copy_device_list() : std::vector<std::string>{};
  // Later rounds switch only when a single DAC is listed. With two the code does not switch, even
  // if just one has saved settings.
  if (devices.size() == 1) {
    const std::string& d = devices[0];
    const std::string saved = find_saved_dac(cfg, d);
    if (!saved.empty()) {
      switch_to(saved, d, " is, with saved settings - switching to it and restarting the audio engine");
    } else {
      log_info(base + "; new DAC " + quoted(dac_key(d)) + " connected - set it up once on the setup page");
    }
    return;
  }
  log_info(base + "; " + std::to_string(devices.size()) + " DACs connected - not switching");
}

void start_dac_watch(const Config& config) {
  // Name and state are set before the callback and the thread exist, so both start from finished
  // values.
  base_name = config.friendlyName;
  dac_state.store(current_dac_state());
  if (dac_not_ready()) log_info("renderer name " + quoted(renderer_display_name(base_name)));
  watch_stop.store(false);
  arrival.store(false);
  {
    std::lock_guard<std::mutex> lock(wake_mutex);
    wake_signalled = false;
  }
  // Registered after the flags are reset and before the thread starts, so an early arrival is kept
  // for it.
  if (platform::audio_register_notification(on_audio_interface_change, nullptr, &notification_handle) !=
      platform::kAudOk) {
    // Without notifications no thread is started: the state stays as found above, and
    // stop_dac_watch returns at once because watch_running is false.
    notification_handle = 0;
    log_warn("could not watch for DACs being plugged in");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(running_mutex);
    // Set before the thread exists, so a stop that follows immediately still waits for it.
    watch_running = true;
  }
  std::thread(dac_watch_thread, config).detach();  // lasts as long as the process
}

void stop_dac_watch() {
  // Unregistered first, so that device changes stop feeding the watch before it is told to end.
  if (notification_handle != 0) platform::audio_unregister_notification(notification_handle);
  notification_handle = 0;
  watch_stop.store(true);
  {
    std::lock_guard<std::mutex> lock(wake_mutex);  // the watch is waiting or will see the flag
  }
  wake_cv.notify_all();
  std::unique_lock<std::mutex> lock(running_mutex);
  // Also waits for a follow_dac in progress. Calling this from a hook on the watch thread would
  // wait for itself.
  running_cv.wait(lock, [] { return !watch_running; });
}
