// The UPnP ConnectionManager:1 service: the Sink protocolInfo list control points choose
// formats by, and the one fixed connection. No state and no change events; any thread.
#pragma once

#include <string>

#include "common/xml.h"

struct Config;

// Dispatcher of the SOAP layer; the body is not read. SoapFault 401 for a name not in the
// table (compared exactly).
SoapArguments handle_connection_manager_action(const Config& config, const std::string& action,
                                               const std::string& body);

// "http-get:*:<mime>:*" entries joined by ",": 19 MIME types, or the 4 of the short list
// with compatibleProtocolInfo on. Also the OpenHome Playlist's protocol list.
std::string sink_protocol_info(const Config& config);
