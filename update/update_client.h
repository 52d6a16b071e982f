// The update client linked into the renderer and the media server.
#pragma once

#include <string>

// Starts the update client's background threads and returns at once.
void update_client_start(const std::string& ini_path);
