// The renderer as a system service: its program values and its stop sequence.
#pragma once

#include "common/service.h"

struct Config;

// The renderer's service values with the ports of these settings.
ServiceProgram renderer_service_program(const Config& config);

// The service stop (never returns): stop pending, the engine stopped with a last GENA
// notification once the DAC is closed, the subscriptions saved, byebye, stopped, exit 0.
void renderer_service_stop();

// In the service: starts the restart helper ("--restart-service-after" and this process's
// id) outside the service and runs the stop sequence; when the helper cannot start, logs
// it, sends the byebye, stops the engine and ends with exit code 1 so that the service
// manager restarts the service. Never returns.
[[noreturn]] void renderer_restart_service();
