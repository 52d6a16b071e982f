// DAC watch: not part of this build yet; the engine reopens its own device on re-plug.
#include "renderer/host/dac_watch.h"

void start_dac_watch(const Config&) {}
