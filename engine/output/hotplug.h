// The engine's watch for the configured DAC coming back: audio-interface notifications,
// a 1.5 s quiet period, then a presence check; a DAC that has just become present makes
// the active back end probe its capabilities again at its next open. Own thread.
#pragma once

#include <cstdint>

// Starts the watch for device_name (the WASAPI or WDM-KS start). True when it runs.
bool wasapi_notify_init(const char* device_name, int log_level);
void hotplug_shutdown();
// The notification callback (a layer thread): arrival (0) or removal (1) sets the event.
uint32_t hotplug_callback(uint32_t action, void* context);
// An active render endpoint's friendly name begins with the tracked name.
bool endpoint_present();

// Which reopen flag a connected DAC sets: the back end that runs ('w' or 'k').
void hotplug_set_backend(char letter);
// Tests: the quiet period in ms (1500 by default).
void hotplug_set_quiet_ms(uint32_t ms);
