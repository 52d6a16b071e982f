// The WASAPI render endpoints that count as DACs (USB or S/PDIF), resolving a configured
// device name to an endpoint, probing a DAC's exclusive-mode capabilities into the rate
// list, bit-depth list and probe table, and the WASAPI part of the device listing.
// Engine start, render thread and the listing mode; probes run under the DacProbe mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/output/listed_device.h"
#include "platform/audio_devices.h"

struct ProbeTable;

using Endpoint = platform::EndpointInfo;

// The friendly name in UTF-8, cut to size; false when it cannot be read.
bool wasapi_device_name(const Endpoint& endpoint, char* out, size_t size);
// Instance id begins with "USB\" (also when it cannot be read) / form factor 8.
bool wasapi_is_usb(const Endpoint& endpoint);
bool wasapi_is_spdif(const Endpoint& endpoint);
// Active and USB or S/PDIF: numbered and counted in the listing.
bool wasapi_is_listed(const Endpoint& endpoint);
// "default" (or empty): the default endpoint; "1".."99": the n-th listed endpoint; else
// the first active endpoint whose friendly name begins with the name.
std::optional<Endpoint> wasapi_find_device(const char* name);
// Listed endpoints; 0 on any failure.
int wasapi_count_devices();

// wasapi_probe_unlocked under the DacProbe mutex.
bool wasapi_probe(const char* name, uint32_t rates[20], uint32_t bits[4], bool defer);
// Fills rates (highest first; the caller passes a zeroed list), bits (ascending, at most
// 3) and the WASAPI probe table. defer: true at once, nothing touched.
bool wasapi_probe_unlocked(const char* name, uint32_t rates[20], uint32_t bits[4], bool defer);
ProbeTable& wasapi_probe_table();
void wasapi_devices_set_log_level(int level);

// The listed endpoints as listing records (probed with full). False when the endpoints
// cannot be enumerated. Caller holds the DacProbe mutex.
bool wasapi_listing(bool full, std::vector<ListedDevice>* out);
