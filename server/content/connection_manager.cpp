// ConnectionManager actions.
#include "server/content/connection_manager.h"

#include "server/content/media_types.h"

// Answers from constants alone, so calls need no order and share no state; an unknown action ends
// in a fault.
SoapAnswer connection_manager_action(const std::string& action, const SoapArguments& in,
                                     const SoapRequestContext&) {
  if (action == "GetProtocolInfo") return {{"Source", source_protocol_info()}, {"Sink", ""}};
  if (action == "GetCurrentConnectionIDs") return {{"ConnectionIDs", "0"}};
  if (action == "GetCurrentConnectionInfo") {
    const auto id = in.find("ConnectionID");
    // A missing ConnectionID is accepted and answered as connection 0; only a value that is
    // present and differs from the exact text "0" raises the fault.
    if (id != in.end() && id->second != "0") throw SoapFault("Invalid connection reference", 706);
    return {{"RcsID", "-1"},          {"AVTransportID", "-1"}, {"ProtocolInfo", ""},
            {"PeerConnectionManager", ""}, {"PeerConnectionID", "-1"}, {"Direction", "Output"},
            {"Status", "OK"}};
  }
  throw SoapFault("Invalid Action", 401);
}
