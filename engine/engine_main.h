// Entry points of the engine's program modes: the engine child process (--engine), the
// device listings and the self-tests. Called once from the program entry on its thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/pipe.h"

struct Config;
struct EqChannel;
struct EngineConfig;
struct EngineEqChannel;

// Main routine of the engine child process. Ends the process itself with code 0 on
// request 12 or the end of the request pipe; returns 1 when the engine could not start
// (after the start-failed frame), 2 when the standard handles are unusable.
int engine_main(const Config& config);

// Prints the output-device list (--list-devices, --list-devices-full); returns 0.
int list_output_devices(bool full);

// --eq-selftest: returns 0 when every test passed, 1 otherwise.
int run_eq_selftest(const Config& config);

// --engine-selftest on a file; returns 0 when every test passed, 1 otherwise.
int run_engine_selftest(const std::string& file, uint32_t rate, uint32_t container, bool dop,
                        uint32_t seek);

// The members of EngineConfig taken straight from the settings (all but the buffer
// sizes, which the RAM budget decides, and pinCores, which needs the processor).
void engine_config_from(const Config& config, EngineConfig* out);
// The enabled bands in ascending band number, at most 20, and the subsonic filter.
void eq_channel_for_engine(const EqChannel& settings, EngineEqChannel* out);

// The request loop of a started engine: reads requests from the handle and answers
// through send_frame until request 12 or the end of the pipe, then shuts the engine down
// and frees its buffers. Returns 0.
int engine_serve(platform::PipeHandle requests);
