// Run routine of the renderer (placeholder until it lands).
#include "renderer/run.h"

int run_renderer(const Config&) { return 0; }
