// The media server's normal run: the same routine in the console and as a service.
#pragma once

#include "server/host/server_config.h"

// Brings the server up in its start-up order and runs until a console event, a service
// stop or a restart ends the process.
int run_server(ServerConfig config);
