// The engine's start and shutdown: engine_local_init brings up the stream input, the output
// back end, the EQ, the decoders and the controller thread; engine_local_shutdown and
// engine_local_release_memory take them down in the fixed order. Main thread of the engine
// process (or a test) only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine_config.h"

// Returns 0 started; -2 a buffer could not be allocated (Buffer1, or Buffer2 with
// Buffer3); -1 any other failure (the controller thread could not be started). A missing
// DAC does not fail the start.
int engine_local_init(const EngineConfig& config, EngineEventCallback callback, void* context);
// Stops the controller and the output back end, closes the DAC and the stream. Nothing
// when the engine is not running.
void engine_local_shutdown();
// Ends the decode and net threads and frees the buffers no thread uses any more.
void engine_local_release_memory();

// ---- pure parts of the start, for the start and its tests ----

inline constexpr int kRateListSize = 20;
// Zero-terminated: the cap first, then every lower standard rate; all zero without a cap.
void engine_build_rate_list(uint32_t max_sample_rate, uint32_t out[kRateListSize]);

struct BackendChoice {
  bool wdmks = false;
  std::string name;  // what the back end opens (the "wdmks:" prefix removed)
};
// "wdmks:" (exact case) or a leading device number above wasapi_count select kernel
// streaming; anything else is a WASAPI name. An empty name is "default". At most 255
// characters are kept.
BackendChoice engine_choose_backend(const std::string& device, uint32_t wasapi_count);
