// Update client: no update source is configured in this build yet, so starting it
// starts nothing.
#include "update/update_client.h"

void update_client_start(const std::string&) {}
