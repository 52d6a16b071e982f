/*
 * Turns the settings into an SsdpSetup, stamps one SERVER value, built once, on each device and
 * hands everything to the shared responder.
 */
#include "renderer/upnp/ssdp.h"

#include <utility>

#include "common/config/config.h"
#include "common/net.h"

const std::string& ssdp_server_token() {
  static const std::string token = ssdp_server_token_for("Halvex/0.6.7");
  return token;
}

void run_ssdp(Config config, std::vector<SsdpDevice> devices) {
  SsdpSetup setup;
  setup.address = config.bindIp.empty() ? detect_local_ip() : config.bindIp;
  setup.http_port = static_cast<int32_t>(config.httpPort);
  for (SsdpDevice& device : devices) device.server = ssdp_server_token();
  // Composed before the move below, after which devices.size() could no longer be relied on.
  setup.ready_line = "SSDP responder listening on 239.255.255.250:1900 for " +
                     std::to_string(devices.size()) + " device(s), advertising LAN IP " +
                     setup.address;
  setup.devices = std::move(devices);
  run_ssdp_responder(std::move(setup));
}
