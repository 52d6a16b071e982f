// The UPnP RenderingControl:1 service: volume and mute of the one output, applied by the
// audio engine, and a single preset. Keeps no state: every value it reports comes from the
// engine status. Actions run on the HTTP workers; the evented state is read by GENA.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/xml.h"

struct Config;

// Dispatcher of the SOAP layer: out-arguments of the named action, or SoapFault (401 for a
// name not in the table, compared exactly; 402 for SetVolume without DesiredVolume).
SoapArguments handle_rendering_control_action(const Config& config, const std::string& action,
                                              const std::string& body);

// Mute and Volume as the engine status reports them. The settings are not read.
EventedVariables rendering_control_evented_state(const Config& config);

// SetMute's reading of DesiredMute: true only for "1" and true/yes in lower, capitalised
// or upper case.
bool rendering_control_mute_text(std::string_view text);
