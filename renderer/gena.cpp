// GENA eventing. Until the listener lands there are no subscriptions: nothing is
// loaded, queued or saved, and the listener thread returns at once.
#include "renderer/gena.h"

#include "renderer/config.h"

void run_gena_listener(Config) {}
void load_subscriptions(const Config&) {}
void notify_subscribers(const Config&, uint32_t) {}
uint32_t wait_notify_idle(uint32_t) { return 0; }
void save_subscriptions() {}
bool has_openhome_subscriber() { return false; }
