// The engine's configuration record, built by the engine process main from the renderer's
// settings, and the engine-wide values engine_local_init takes from it (set once at start,
// read by every module of the engine).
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

// The CRC-8 of FLAC frame headers (polynomial 0x07), one entry per byte value.
const uint8_t* engine_crc8_table();

// ---- engine-wide values set by engine_local_init ----

int engine_verbosity();
const uint32_t* engine_rate_list();
uint64_t engine_buffer3_bytes();
uint32_t engine_adaptive_limit_sec();  // 1 to 300
bool engine_pins_render_thread();
bool engine_is_running();
