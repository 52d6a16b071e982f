// ConnectionManager actions from one fixed table; the answers depend only on the settings.
#include "renderer/playback/connection_manager.h"

#include <map>

#include "common/soap_fault.h"
#include "common/config/config.h"

namespace {

using Action = SoapArguments (*)(const Config& config);

// The short list is the one JPLAY's eventing was confirmed against.
constexpr const char* kShortSinkTypes[] = {"audio/flac", "audio/x-flac", "audio/wav",
                                           "audio/mpeg"};
// The order here is the order in the Sink text. Several formats stand under more than one MIME
// name, such as audio/flac and audio/x-flac, so a control point that knows one spelling finds its
// match.
constexpr const char* kSinkTypes[] = {
    "audio/flac", "audio/x-flac", "audio/wav",  "audio/x-wav", "audio/mpeg",
    "audio/x-aiff", "audio/aiff", "audio/L16",  "audio/L24",   "audio/mp4",
    "audio/x-m4a", "audio/aac",   "audio/ogg",  "audio/x-ogg", "audio/dsf",
    "audio/x-dsf", "audio/dff",   "audio/x-dff", "audio/x-dsd"};

// Taking the array by reference lets the compiler deduce N, so lists of different lengths share
// this code. An entry puts the comma before itself unless it is the first, which leaves no
// trailing comma: "http-get:*:audio/flac:*,http-get:*:audio/x-flac:*".
template <size_t N>
std::string protocol_list(const char* const (&types)[N]) {
  std::string list;
  for (const char* type : types) {
    if (!list.empty()) list += ",";
    list += std::string("http-get:*:") + type + ":*";
  }
  return list;
}

SoapArguments get_protocol_info(const Config& config) {
  // Source is empty because this service lists only formats it receives.
  return {{"Sink", sink_protocol_info(config)}, {"Source", ""}};
}

SoapArguments get_current_connection_ids(const Config&) { return {{"ConnectionIDs", "0"}}; }

// The same for every ConnectionID: there is one connection.
SoapArguments get_current_connection_info(const Config&) {
  return {{"AVTransportID", "0"}, {"Direction", "Input"},        {"PeerConnectionID", "-1"},
          {"PeerConnectionManager", ""}, {"ProtocolInfo", ""}, {"RcsID", "-1"},
          {"Status", "OK"}};
}

// Built on the first call, with initialisation the language makes thread-safe, and constant
// afterwards; workers can therefore search it without a lock.
const std::map<std::string, Action>& action_table() {
  static const std::map<std::string, Action> table = {
      {"GetProtocolInfo", get_protocol_info},
      {"GetCurrentConnectionIDs", get_current_connection_ids},
      {"GetCurrentConnectionInfo", get_current_connection_info},
  };
  return table;
}

}  // namespace

std::string sink_protocol_info(const Config& config) {
  // Both texts are built on the first call whatever the setting is. The setting itself is read on
  // each call, so a changed config selects the other list without a rebuild.
  static const std::string full = protocol_list(kSinkTypes);
  static const std::string short_list = protocol_list(kShortSinkTypes);
  return config.compatibleProtocolInfo ? short_list : full;
}

SoapArguments handle_connection_manager_action(const Config& config, const std::string& action,
                                               const std::string&) {
  const auto& table = action_table();
  const auto it = table.find(action);
  // The fault is thrown before any handler runs.
  if (it == table.end()) throw SoapFault("Invalid Action", 401);
  return it->second(config);
}
