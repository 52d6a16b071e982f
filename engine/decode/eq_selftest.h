// The EQ self-test (--eq-selftest): the designed gains against their settings, the
// bit-perfect bypass, tones through the real processing path (EQ, dither, 24-bit output)
// measured at every output rate, and the EQ's processor time; a report on standard output.
// Single-threaded, without the engine's threads or devices.
#pragma once

#include <cstdint>

struct EngineConfig;

// Runs every test; 0 when all passed, else 1. saved: the EQ of the saved settings, or null.
int eq_selftest(const EngineConfig* saved);

// Plays a -20 dBFS tone of f Hz for rate x total_s frames through eq_process (after a
// filter reset) and, when measure is set, fits the level of each channel over the last
// window_s seconds, in dB relative to the tone. The EQ must be started for rate.
void eq_measure_tone(uint32_t rate, double f, double total_s, double window_s, bool measure,
                     double* left_db, double* right_db);
