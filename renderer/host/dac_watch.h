// The renderer's watch for DACs being plugged in and out.
#pragma once

struct Config;

// Starts the DAC watch thread.
void start_dac_watch(const Config& config);
