// The engine's hot-plug watch: interface notifications set the change event; the watch
// thread waits for them to settle, checks whether the configured DAC is present, and on
// its arrival schedules a capability refresh at the back end's next open.
#include "engine/output/hotplug.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/output/devices.h"
#include "engine/engine_log.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"
#include "platform/audio_devices.h"
#include "platform/rt_thread.h"

namespace {

constexpr size_t kMaxTrackedChars = 511;
constexpr int kShutdownWaitMs = 3000;

uint64_t s_registration = 0;  // 0 = none
platform::RtEvent* s_change = nullptr;  // auto reset, set by the callback
platform::RtEvent* s_stop = nullptr;    // manual reset
platform::RtThread* s_thread = nullptr;
std::string s_tracked;
int s_verbosity = 1;
char s_backend = 'w';
uint32_t s_quiet_ms = 1500;

bool s_initially_present = false;

void request_reopen(void*) {
  bool present = s_initially_present;
  platform::RtEvent* waits[2] = {s_stop, s_change};
  for (;;) {
    if (platform::rt_wait_any(waits, 2, -1) != 1) break;
    // a burst of notifications counts as one change once it has been quiet for a while
    while (s_change->wait(int(s_quiet_ms)) == platform::kWaitSignalled) {
    }
    if (s_stop->wait(0) == platform::kWaitSignalled) break;
    const bool now = endpoint_present();
    if (now && !present) {
      const bool wdmks = s_backend == 'k';
      ENGINE_LOG_AS("request_reopen", s_verbosity, 2, "audio endpoint change (%s) - scheduling %s reopen",
                    "DAC connected", wdmks ? "WDM-KS" : "WASAPI");
      {
        std::lock_guard<RingLock> lk(g_out_ring.lock);
        if (wdmks)
          g_sink.reopen_wdmks = true;
        else
          g_sink.reopen_wasapi = true;
      }
      // Unknown capabilities refuse every play, so nothing would open the DAC to learn them.
      if (sink_resolve_on_arrival(s_tracked.c_str())) {
        ENGINE_LOG_AS("request_reopen", s_verbosity, 2, "probed %s on its arrival", s_tracked.c_str());
        uint32_t rates[20], bits[4];
        {
          std::lock_guard<RingLock> lk(g_out_ring.lock);
          std::memcpy(rates, g_sink.rates, sizeof rates);
          std::memcpy(bits, g_sink.bits, sizeof bits);
        }
        log_list("supported rates", rates, 20);
        log_list("supported bit depths", bits, 4);
      }
      if (sink_hooks().controller_wake) sink_hooks().controller_wake();
    }
    present = now;
  }
}

void free_events() {
  delete s_change;
  delete s_stop;
  s_change = s_stop = nullptr;
}

}  // namespace

void hotplug_set_backend(char letter) { s_backend = letter; }
void hotplug_set_quiet_ms(uint32_t ms) { s_quiet_ms = ms; }

uint32_t hotplug_callback(uint32_t action, void*) {
  if ((action == platform::kInterfaceArrival || action == platform::kInterfaceRemoval) && s_change)
    s_change->set();
  return 0;
}

bool endpoint_present() {
  if (s_tracked.empty() || s_tracked == "default") return false;
  std::vector<platform::EndpointInfo> active;
  if (platform::audio_enumerate_endpoints(platform::kEndpointActive, &active) != platform::kAudOk) return false;
  for (const auto& e : active) {
    char name[512];
    if (!wasapi_device_name(e, name, sizeof name)) continue;
    if (std::strncmp(name, s_tracked.c_str(), s_tracked.size()) == 0) return true;
  }
  return false;
}

bool wasapi_notify_init(const char* device_name, int log_level) {
  s_registration = 0;
  s_thread = nullptr;
  s_tracked = device_name ? std::string(device_name).substr(0, kMaxTrackedChars) : std::string();
  s_verbosity = log_level;
  s_change = new platform::RtEvent(false);
  s_stop = new platform::RtEvent(true);
  if (!s_change->valid() || !s_stop->valid()) {
    free_events();
    return false;
  }
  if (platform::audio_register_notification(hotplug_callback, nullptr, &s_registration) != platform::kAudOk) {
    s_registration = 0;
    ENGINE_LOG(s_verbosity, 1, "unable to register for DAC hot-plug notifications");
    free_events();
    return false;
  }
  // taken before the thread runs, so an arrival right after the start is not missed
  s_initially_present = endpoint_present();
  s_thread = platform::rt_thread_start(request_reopen, nullptr, 0);
  if (!s_thread) {
    platform::audio_unregister_notification(s_registration);
    s_registration = 0;
    free_events();
    return false;
  }
  ENGINE_LOG(s_verbosity, 2, "hot-plug monitoring active (tracking configured device)");
  return true;
}

void hotplug_shutdown() {
  if (s_registration) platform::audio_unregister_notification(s_registration);
  s_registration = 0;
  if (s_stop) s_stop->set();
  if (s_thread) {
    if (platform::rt_thread_join(s_thread, kShutdownWaitMs)) {
      free_events();
    } else {
      platform::rt_thread_abandon(s_thread);  // its events stay for it
      s_change = s_stop = nullptr;
    }
  } else {
    free_events();
  }
  s_thread = nullptr;
}
