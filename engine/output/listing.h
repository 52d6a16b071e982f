// The device listing printed by --list-devices and --list-devices-full. The line format is
// defined here; the back ends' device modules fill the records. Listing mode (main thread).
#pragma once

#include <string>

#include "engine/output/listed_device.h"

// One device line without its "\n". In the plain listing WASAPI lines carry empty bits
// and rates fields and no dop field.
std::string format_device_line(unsigned number, const ListedDevice& device, bool wdmks,
                               bool full);
// The whole listing text: the WASAPI part, then the WDM-KS part numbered on after it.
std::string format_device_listing(const DeviceListing& listing, bool full);

// Under the DacProbe mutex: gathers the devices and prints the listing to standard output.
void list_devices(bool full);
