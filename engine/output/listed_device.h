// The record of one output device in the device listing, filled by the back ends' device
// modules and formatted by the listing.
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
