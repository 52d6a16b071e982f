// The device listing printed by --list-devices and --list-devices-full, and the
// machine-wide DacProbe mutex that keeps two processes from listing or probing audio
// devices at the same time. The line format is defined here; the back ends' device
// modules fill the records. Listing mode (main thread) and probes on any thread.
#pragma once

#include <string>
#include <vector>

// One listed output device; field texts are comma-joined values ("16,24,32").
struct ListedDevice {
  std::string name;
  std::string bits;
  std::string rates;
  std::string backend;  // WDM-KS: "waveRT,waveCyclic", "waveRT", "waveCyclic" or empty
  std::string dop;      // DSD multiples whose DoP rate the device takes: "64,128"
  char dsd = '?';       // WDM-KS, full listing: '1' native DSD, '0' none, '?' unknown
  std::vector<std::string> details;  // full listing: lines printed after the device line
};

struct DeviceListing {
  bool wasapiEnumerated = true;  // false: "unable to enumerate audio endpoints"
  std::vector<ListedDevice> wasapi;
  std::vector<ListedDevice> wdmks;
};

// One device line without its "\n". In the plain listing WASAPI lines carry empty bits
// and rates fields and no dop field.
std::string format_device_line(unsigned number, const ListedDevice& device, bool wdmks,
                               bool full);
// The whole listing text: the WASAPI part, then the WDM-KS part numbered on after it.
std::string format_device_listing(const DeviceListing& listing, bool full);

// Under the DacProbe mutex: gathers the devices and prints the listing to standard output.
void list_devices(bool full);

// Takes the mutex "Global\OrvelDravikNetworkRenderer.DacProbe", waiting at most 60 s; the
// caller goes on whatever the outcome (also when the mutex cannot be created).
void dac_probe_lock();
// Releases it (harmless when the wait had timed out).
void dac_probe_unlock();
