// The renderer's watch for DACs being plugged in and out, and the name it shows: the
// friendly name with a suffix while the DAC is missing. Any thread.
#pragma once

#include <string>

struct Config;

// Starts the DAC watch thread.
void start_dac_watch(const Config& config);

// The base name followed by " [No DAC]" while the engine reports no DAC.
std::string renderer_display_name(const std::string& base);
// True while the engine reports no DAC; OpenHome reports it as standby.
bool dac_not_ready();
