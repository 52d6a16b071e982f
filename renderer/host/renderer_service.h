// The renderer as a system service: its program values and its stop sequence.
#pragma once

#include "common/service.h"

struct Config;

// The renderer's service values with the ports of these settings.
ServiceProgram renderer_service_program(const Config& config);

// The service stop (never returns): stop pending, the engine stopped with a last GENA
// notification once the DAC is closed, the subscriptions saved, byebye, stopped, exit 0.
void renderer_service_stop();
