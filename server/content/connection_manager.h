// The media server's ConnectionManager:1: a pure HTTP source with one fixed connection 0
// and no sink side. Keeps no state; any worker thread.
#pragma once

#include <string>

#include "server/content/soap.h"

// GetProtocolInfo, GetCurrentConnectionIDs and GetCurrentConnectionInfo; fault 706 for a
// connection other than "0", 401 for any other action.
SoapAnswer connection_manager_action(const std::string& action, const SoapArguments& in,
                                     const SoapRequestContext& context);
