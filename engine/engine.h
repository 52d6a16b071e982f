// The engine's configuration record and its start and shutdown: engine_local_init brings
// up the stream input, the output back end, the EQ, the decoders and the controller
// thread; engine_local_shutdown and engine_local_release_memory take them down in the
// fixed order. Main thread of the engine process (or a test) only.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kEngineMaxBands = 20;

struct EngineEqBand {
  int32_t type = 0;  // 0 peak, 1 low shelf, 2 high shelf
  double freq = 0.0;
  double gain = 0.0;
  double q = 0.0;
};

// The EQ of one channel as the engine takes it: the enabled bands, packed from the front.
struct EngineEqChannel {
  uint32_t bandCount = 0;
  EngineEqBand bands[kEngineMaxBands] = {};
  bool subsonicOn = false;
  double subsonicHz = 0.0;
  uint32_t subsonicSlope = 0;
};

// Built from Config by the engine process main; every member not set there is zero.
struct EngineConfig {
  std::string device;  // empty: "default"
  uint32_t latencyMs = 0;
  uint32_t maxBitDepth = 0;
  bool nativeBitDepth = false;
  uint32_t idleCloseSec = 0;  // 0 = never release the DAC
  uint32_t maxSampleRate = 0;
  bool resampleWhenNeeded = false;
  bool dsdAsDoP = false;
  uint32_t buffer1Mb = 0;  // 0: 512
  uint32_t buffer2Mb = 0;  // 0: 1024
  uint32_t buffer3Mb = 0;  // 0: no history
  int32_t logLevel = 0;    // -1: no engine log at all
  bool tlsVerify = false;
  bool pinCores = false;
  std::string probeCachePath;
  uint32_t bufferMaxWaitSec = 0;
  bool eqEnabled = false;
  EngineEqChannel eqLeft;
  EngineEqChannel eqRight;
  double eqPreamp = 0.0;
};

// Receives the pending event flags (kEventStateChanged, kEventNextBecameCurrent).
using EngineEventCallback = void (*)(uint32_t flags, void* context);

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

// The CRC-8 of FLAC frame headers (polynomial 0x07), one entry per byte value.
const uint8_t* engine_crc8_table();

// ---- engine-wide values set by engine_local_init ----

int engine_verbosity();
const uint32_t* engine_rate_list();
uint64_t engine_buffer3_bytes();
uint32_t engine_adaptive_limit_sec();  // 1 to 300
bool engine_pins_render_thread();
bool engine_is_running();
