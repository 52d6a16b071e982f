// The renderer's side of SSDP discovery (common/ssdp.h): its SERVER value and its start.
#pragma once

#include <string>
#include <vector>

#include "common/ssdp.h"

struct Config;

// The renderer's SERVER value: the operating system's name and release, then
// "UPnP/1.0 Halvex/0.6.7", e.g. "Linux/6.8.0 UPnP/1.0 Halvex/0.6.7".
const std::string& ssdp_server_token();

// Thread body of the renderer's SSDP responder: advertises bindIp (or the detected LAN
// address) with httpPort of config; the devices carry the renderer's SERVER value.
void run_ssdp(Config config, std::vector<SsdpDevice> devices);
