// The media server's normal run: the same routine in the console and as a service.
#pragma once

#include "server/host/server_config.h"

// Brings the server up in its start-up order and runs until a console event, a service
// stop or a restart ends the process.
int run_server(ServerConfig config);

// The console control handler: Ctrl+C, Ctrl+Break, close, log-off and shut-down end the
// process with exit code 0; other events are not handled.
bool server_console_ctrl_handler(uint32_t event);
