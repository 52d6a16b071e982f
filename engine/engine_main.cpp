// Engine program modes (placeholder until the engine lands).
#include "engine/engine_main.h"

int engine_main(const Config&) { return 1; }
int list_output_devices(bool) { return 0; }
int run_eq_selftest(const Config&) { return 1; }
int run_engine_selftest(const std::string&, uint32_t, uint32_t, bool, uint32_t) { return 1; }
