// The media server as a system service and its restarts: its program values, the service
// stop, and the restart after a settings change (a new instance that waits for this one,
// or in the service a restart helper).
#pragma once

#include "common/service.h"

struct ServerConfig;

// The media server's service values with the ports of these settings.
ServiceProgram server_service_program(const ServerConfig& config);

// The service stop (never returns): stop pending, stopped, exit 0.
void server_service_stop();

// In the service: starts the restart helper outside the service and stops; when the
// helper cannot start, ends with exit code 1 so the service manager restarts it. Never
// returns.
void server_restart_service();

// The restart the setup page asks for: after 400 ms, in the service server_restart_service;
// in the console a new instance "--wait-pid <this pid>" and the end of this one. Returns
// only when the new instance could not be started (logged; this one runs on).
void restart_server();
