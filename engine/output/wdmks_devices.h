// Kernel-streaming device discovery: the render filters that belong to listed DACs, their
// display names, the render pin and its streaming kind, the formats of its data ranges,
// the topology mutes, the WDM-KS records of the device listing and the capability probe.
// Listing mode, the WDM-KS start (probe) and the WDM-KS render thread (resolution).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/output/listed_device.h"
#include "platform/audio_devices.h"

struct ProbeTable;

// The back end's resolved device (one process-wide record).
struct WdmksDevice {
  std::string device_text = "default";  // without the "wdmks:" prefix
  std::string filter_path;
  std::string display_name;
  bool resolved = false;
  uint32_t pin_id = 0;
  bool wave_rt = false;
  std::optional<platform::EndpointInfo> endpoint;  // the matching WASAPI endpoint
};
extern WdmksDevice g_wdmks_dev;

struct KsFormatPair {
  uint32_t rate = 0, bits = 0;
};

void wdmks_devices_set_log_level(int level);

// Walks the render filters. Select mode (list false): want is the device text (or null:
// index, negative for the first); true when a filter was chosen (filter_path and
// *name_out set). List mode: appends the listing records to *listed.
bool wdmks_enum_filters(int index, const char* want, std::vector<ListedDevice>* listed, std::string* name_out,
                        bool full);
bool find_render_pin();
void clear_topology_mute();
int ks_pin_formats(const std::string& path, KsFormatPair* pairs, int capacity, bool* has_rt, bool* has_cyclic);
bool ks_jack_name(const std::string& path, std::string* out);
bool ks_try_format(const std::string& path, uint32_t pin_id, bool wave_rt, uint32_t rate, uint32_t bits,
                   bool packed);
// The DSD multiples whose DoP rate some pair takes at 24 or 32 bits: "64,128".
std::string dop_rates_text(const KsFormatPair* pairs, int count);
// The walk over a USB configuration descriptor: 1 when one alternate setting is a USB
// Audio Class 2 streaming interface with the raw-data format bit and an isochronous OUT
// endpoint, 0 when none is, -1 when the bytes are not a whole configuration descriptor.
int usb_descriptor_raw_stream(const uint8_t* bytes, size_t size);
// The same for the DAC behind the filter; -1 when it cannot tell (not USB).
int usb_dsd_raw_support(const std::string& path);
// The channel number of a path ("_c_NN"), -1 without one.
int path_channel(const std::string& path);

// The WASAPI names the filters are matched against (the listed endpoints).
std::vector<std::string> wasapi_render_names();
std::optional<std::string> wasapi_name_for(const std::string& display_name);
std::optional<platform::EndpointInfo> wasapi_device_for(const std::string& name);

// The WDM-KS part of the device listing. Caller holds the DacProbe mutex.
void wdmks_listing(bool full, std::vector<ListedDevice>* out);
// The capability probe (under the DacProbe mutex) and its table.
bool wdmks_probe(const char* device_text, uint32_t rates[20], uint32_t bits[4], bool defer);
bool wdmks_resolve_for_probe(const char* device_text, uint32_t rates[20], uint32_t bits[4], bool defer);
ProbeTable& wdmks_probe_table();
// Selects the filter for the device text ("default" or empty: the first).
bool wdmks_select(const std::string& device_text, std::string* name_out);
