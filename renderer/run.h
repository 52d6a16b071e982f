// The renderer's normal run: the same routine in the console and as a service.
#pragma once

struct Config;

// Runs the renderer until it is stopped; returns the process exit code.
int run_renderer(const Config& config);
