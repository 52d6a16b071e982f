// The renderer's UPnP documents: the device description and the SCPD documents of
// AVTransport, RenderingControl and ConnectionManager. Built anew on every request from
// fixed tables and the settings; no state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/scpd.h"

struct Config;

// One service of the device description.
struct DescribedService {
  std::string name;         // also the last segment of the event URL
  std::string path;         // control route; its description is at path + ".xml"
  std::string serviceType;  // full type; empty for the three UPnP services
  std::string serviceId;    // full id; empty for the three UPnP services
};

// AVTransport, RenderingControl, ConnectionManager, then the OpenHome services when on.
std::vector<DescribedService> renderer_described_services(bool openhome);

// The root device document (UTF-8, one LF after the XML declaration).
std::string renderer_description_xml(const Config& config, const std::string& address,
                                     const std::string& udn, const std::string& friendly_name,
                                     const std::string& device_type_name,
                                     const std::string& model_name,
                                     const std::string& model_description,
                                     const std::vector<DescribedService>& services);

constexpr const char* kModelName = "Orvel Dravik Network Renderer";
constexpr const char* kModelDescription = "Bit-perfect network audio renderer";

// "InstanceID" -> "A_ARG_TYPE_InstanceID", first in-argument of AVTransport and
// RenderingControl actions.
ScpdArgument scpd_instance_id_argument();

std::string avtransport_description();
std::string connection_manager_description();
std::string rendering_control_description();
