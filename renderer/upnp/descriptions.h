// The renderer's UPnP documents: the device description and the SCPD documents of
// AVTransport, RenderingControl and ConnectionManager. Built anew on every request from
// fixed tables and the settings; no state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

struct ScpdArgument {
  std::string name;
  std::string direction;  // "in" or "out"
  std::string related_state_variable;
};

struct ScpdAction {
  std::string name;
  std::vector<ScpdArgument> arguments;
};

struct ScpdStateVariable {
  std::string name;
  std::string data_type;
  std::vector<std::string> allowed_values;
  bool has_range = false;
  int32_t minimum = 0;
  int32_t maximum = 0;
  bool has_step = false;
  int32_t step = 0;
  bool send_events = false;
};

ScpdAction scpd_action(std::string name, std::vector<ScpdArgument> arguments);
ScpdArgument scpd_in_argument(const std::string& name, const std::string& related);
ScpdArgument scpd_out_argument(const std::string& name, const std::string& related);
// "InstanceID" -> "A_ARG_TYPE_InstanceID", first in-argument of AVTransport and
// RenderingControl actions.
ScpdArgument scpd_instance_id_argument();

// The whole SCPD document; table texts are written unescaped.
std::string scpd_xml(const std::vector<ScpdAction>& actions,
                     const std::vector<ScpdStateVariable>& variables);

std::string avtransport_description();
std::string connection_manager_description();
std::string rendering_control_description();
