/*
 * The media server's side of SSDP: it turns the server configuration into one device description,
 * hands that with the port, the address and the log hook to the shared responder, which then runs
 * on the calling thread, and passes byebye calls through.
 */
#include "server/content/server_ssdp.h"

#include <utility>

#include "server/host/server_config.h"
#include "server/host/server_log.h"

SsdpDevice server_ssdp_device(const ServerConfig& config) {
  SsdpDevice device;
  device.udn = config.udn;
  device.device_type = "urn:schemas-upnp-org:device:MediaServer:1";
  device.description_path = "/description.xml";
  device.service_types = {"urn:schemas-upnp-org:service:ContentDirectory:1",
                          "urn:schemas-upnp-org:service:ConnectionManager:1"};
  device.server = ssdp_server_token_for("Biblorn/0.4.4");
  return device;
}

void run_server_ssdp(ServerConfig config, std::string address) {
  SsdpSetup setup;
  setup.http_port = config.httpPort;
  setup.devices = {server_ssdp_device(config)};
  setup.byebye_bursts = 2;
  // Built here because it needs both the address, before that is moved away below, and the device
  // already placed in the list.
  setup.ready_line = "SSDP responder listening on 239.255.255.250:1900, advertising " +
                     ssdp_location(address, setup.http_port, setup.devices.front());
  setup.info_on = log_info_on;
  setup.address = std::move(address);
  run_ssdp_responder(std::move(setup));
}

void server_ssdp_byebye() { ssdp_byebye(); }
