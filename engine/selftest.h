// The engine self-test (--engine-selftest): one file played through the engine's input,
// decoders, resampler and output ring inside this process, a test thread pulling the audio
// with sink_fill as a render thread would and checking it (frame count, bit-perfect MD5
// for FLAC, resampled length, DoP markers). Findings on standard output.
#pragma once

#include <cstdint>
#include <string>

// 0 pass, 1 fail, 2 unusable arguments.
int engine_selftest(const std::string& file, uint32_t rate, uint32_t container, bool dop, uint32_t seek_ms);

// The decoder letter for the address's extension (0 when none) and its printed name.
char selftest_decoder_for(const std::string& file, const char** name);
