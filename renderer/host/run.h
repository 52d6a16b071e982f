// The renderer's normal run: the same routine in the console and as a service.
#pragma once

struct Config;

// Runs the renderer until it is stopped; returns the process exit code.
int run_renderer(const Config& config);

#include <cstdint>

// Asks GENA to notify every subscriber of the current state (OpenHome too when it is on)
// and waits up to ms for the messages to go out; returns how many are still pending.
uint32_t final_gena_notify(uint32_t ms);
