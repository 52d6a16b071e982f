// DAC watch: the engine reopens its own device on re-plug; the DAC's state comes from the
// engine's status (answered from its cache between state changes).
#include "renderer/host/dac_watch.h"

#include "engine/protocol.h"
#include "renderer/host/engine_client.h"

void start_dac_watch(const Config&) {}

bool dac_not_ready() {
  EngineStatus status;
  engine_status(&status);
  return (status.dacPresent & 0xFF) == 0;
}

std::string renderer_display_name(const std::string& base) {
  return dac_not_ready() ? base + " [No DAC]" : base;
}
