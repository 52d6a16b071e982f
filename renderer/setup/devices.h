// The output devices of the PC as the setup page and the DAC watch see them: the renderer
// runs its own program again with --list-devices(-full), parses what that child prints into
// DeviceEntry records and keeps the list in memory, with the last full listing cached in
// Halvex.devices beside the ini file. After each scan the saved DACs' DSD handling follows
// what the listing declares. POST /renderer/api/probe makes the engine test the chosen DAC
// afresh. Locks: the scan mutex (one scan at a time), then the device-list mutex (only for
// the merge and the replacement; the readers take only it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}
struct Config;

// One output device of one back end (a device with both paths gives two entries).
struct DeviceEntry {
  int32_t index = 0;
  std::string name;
  std::string backend;  // "wasapi" or "wdmks"
  std::string bits;     // comma list, "0" and empty items dropped
  std::string rates;    // comma list
  std::string mode;     // kernel-streaming mode; empty when not listed
  std::string dop;      // DSD multiples carried as DoP
  bool dopPresent = false;
  int32_t dsd = -1;     // 1 declares native DSD, 0 does not, -1 unknown
  bool dsdPresent = false;
};

// Runs the listing child and appends all it printed (output and error) to out. True when
// error is empty afterwards; a child that takes too long is ended, and what it printed
// before stays in out.
bool run_device_listing(bool full, std::string& out, std::string& error);

// The device lines of a listing, in line order; every other line is skipped.
std::vector<DeviceEntry> parse_device_list(const std::string& text);

// One scan: the listing, the cache file, the carry-over from the previous list, the log line.
void scan_devices(const Config& running, bool full);
// A full scan followed by apply_dac_dsd_modes; the DAC watch calls it after a device change.
void rescan_devices(const Config& running);
// The distinct device names, in the order of their first entry.
std::vector<std::string> copy_device_list();
// 1 when the DAC of this key declares DSD, 0 when it declares it does not, -1 when the list
// does not tell (also for an empty key and "default").
int dsd_declared(const std::string& key);
// Sets the saved DACs' DSD handling from the list; writes the ini file when that changed.
void apply_dac_dsd_modes(const Config& running);
// {"scanned","scanTime","error","devices":[...]}.
std::string devices_json();

// GET /renderer/api/devices: scans first when nothing was scanned yet.
void get_devices(const Config& running, httplib::Response& response);
// POST /renderer/api/probe (the guard is the route table's).
void probe_dac(const Config& running, const std::string& address,
               const httplib::Request& request, httplib::Response& response);

// ---- test seam ----
struct DeviceListingOptions {
  std::string program;  // empty: this executable with --list-devices or --list-devices-full
  std::vector<std::string> quickArgs;  // arguments of a quick listing of program
  std::vector<std::string> fullArgs;   // arguments of a full listing of program
  uint32_t timeoutMs = 60000;
};
void set_device_listing_options(const DeviceListingOptions& options);
// Forgets the list as at program start (not scanned, scan time 0, no error).
void reset_device_list();
