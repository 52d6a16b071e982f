// The OpenHome side of the renderer: the five services' names and types, their start-up,
// the dispatcher that hands an action to its service, the service descriptions, and the
// Product, Info and Volume handlers. Actions run on the HTTP workers; start_openhome once
// at start-up, before them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/xml.h"

struct Config;

// "Product", "Playlist", "Info", "Time", "Volume", in that order.
const std::vector<std::string>& openhome_service_names();
// True for one of those names, compared exactly.
bool is_openhome_service(std::string_view service);
// "urn:av-openhome-org:service:" + name + ":1".
std::string openhome_service_type(const std::string& name);
// Sets the room name and the product image address, hands the evented state to GENA, loads
// Playlist.xml from the data folder and starts its saver. Once, before the servers start.
void start_openhome(const Config& config, const std::string& address);

// The answer of one action of the named service, or a SoapFault.
SoapArguments handle_openhome_action(const Config& config, const std::string& service,
                                     const std::string& action, const std::string& body);
// The SCPD document of the named service; empty for any other name.
std::string openhome_service_description(const std::string& name);

struct OpenHomeArgument {
  std::string name;
  bool out = false;
  std::string variable;  // the related state variable
};
struct OpenHomeAction {
  std::string name;
  std::vector<OpenHomeArgument> arguments;
};
struct OpenHomeStateVariable {
  std::string name;
  std::string type;  // "string", "boolean", "ui4", "i4", "bin.base64"
  bool send_events = true;
  std::vector<std::string> allowed;
};
std::string openhome_scpd_xml(const std::vector<OpenHomeAction>& actions,
                              const std::vector<OpenHomeStateVariable>& variables);

// The service handlers (the Time service's one action is answered by the dispatcher).
SoapArguments handle_product_action(const Config& config, const std::string& action, const SoapArguments& in);
SoapArguments handle_info_action(const Config& config, const std::string& action, const SoapArguments& in);
SoapArguments handle_volume_action(const Config& config, const std::string& action, const SoapArguments& in);

// For each pair (out-argument, state variable) the variable's value; empty when missing.
SoapArguments openhome_answer_from_state(const EventedVariables& state,
                                         const std::vector<std::pair<std::string, std::string>>& pairs);
// True for "1", "true" or "yes" in any letter case.
bool parse_action_bool(std::string_view text);
// The named in-argument's text; empty when absent.
std::string soap_argument_value(const SoapArguments& in, const std::string& name);
