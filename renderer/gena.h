// GENA eventing of the renderer's services: subscriptions, notifications, the saved file.
#pragma once

#include <cstdint>

struct Config;

// Thread body of the GENA event listener on the eventPort setting.
void run_gena_listener(Config config);
// Reads the saved subscriptions next to the ini file, keeping the unexpired ones.
void load_subscriptions(const Config& config);
// Queues a notification of the current state for every subscriber of the selected
// services (1 UPnP, 2 OpenHome) and returns at once.
void notify_subscribers(const Config& config, uint32_t which);
// Waits up to ms for queued notifications to go out; returns how many are still pending.
uint32_t wait_notify_idle(uint32_t ms);
// Writes the live subscriptions to the subscription file.
void save_subscriptions();
// True when any stored subscription is for an OpenHome service.
bool has_openhome_subscriber();
