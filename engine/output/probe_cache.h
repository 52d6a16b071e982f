// What a DAC accepts, per back end: the probe table of rate / valid-bits entries with
// their container results, and the probe cache file Halvex.probe (one line per device
// and back end) that saves probing at every engine start. The DSD decoder asks the
// active back end's table whether DoP works at a rate. Engine start and render threads.
#pragma once

#include <cstdint>
#include <string>

struct ProbeTable {
  uint32_t entry_rate[36] = {};
  uint32_t entry_bits[36] = {};  // 16, 24 or 32
  bool packed_ok[36] = {};       // container as wide as the valid bits accepted
  bool padded_ok[36] = {};       // 32-bit container accepted
  int32_t count = 0;
};

// The back end that runs, for sink_resolve_device and sink_dop_ok_at: its letter in the
// cache ('w' WASAPI, 'k' WDM-KS), its table and its probe (which takes the DacProbe
// mutex itself and fills zeroed lists; with defer it succeeds at once).
struct ProbeBackend {
  char letter = 'w';
  ProbeTable* table = nullptr;
  bool (*probe)(const char* device, uint32_t rates[20], uint32_t bits[4], bool defer) = nullptr;
};
void probe_set_backend(const ProbeBackend& backend);

void probe_cache_set_path(const char* path);  // empty or null: no cache
const std::string& probe_cache_path();
// True when a line of this device and letter with a non-empty rate list was found.
bool probe_cache_read(const char* device, char letter, uint32_t rates[20], uint32_t bits[4],
                      ProbeTable* table);
// Replaces the device's lines (of any letter) by one made from the inputs.
void probe_cache_write(const char* device, char letter, const uint32_t rates[20],
                       const uint32_t bits[4], const ProbeTable& table);

// Fills rates, bits (SinkState's) and the active table from the cache or by probing;
// sets and returns caps_known. defer: the rates hold a configured list (rate cap).
bool sink_resolve_device(const char* device, uint32_t rates[20], uint32_t bits[4], bool defer);
// A DAC arrived: when its capabilities are still unknown and no render thread will refresh
// them at an open, they are resolved here (cache or probe). True when they became known.
bool sink_resolve_on_arrival(const char* device);
// The table of the back end that runs; null before any back end started.
const ProbeTable* probe_active_table();
// -1 no entries; 1 when an entry at rate has 24 or 32 valid bits; else 0.
int32_t sink_dop_ok_at(uint32_t rate);
