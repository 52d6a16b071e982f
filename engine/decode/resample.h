// Two-channel sample-rate conversion of engine frames (two left-justified int32 samples).
// Backed by libsoxr: very high quality, linear phase, double precision. Used by the decode
// thread alone; one resampler per track that needs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct StereoResampler;

// Both rates must be positive and max_block not 0; nullptr when the library refuses.
StereoResampler* resampler_create(int32_t source_rate, int32_t target_rate, uint32_t max_block);

// Converts up to max_block frames (more are ignored); *out points at the produced frames,
// valid until the next call. Returns the number produced (often 0 at the start: the filter
// is filling).
uint32_t resampler_process(StereoResampler* r, const int32_t* frames, uint32_t count,
                           const int32_t** out);

// Pushes out the filter's tail. Call until it returns 0: by then exactly
// round(frames in x target / source) frames have come out in total.
uint32_t resampler_flush(StereoResampler* r, const int32_t** out);

// Frees the resampler; nullptr is fine.
void resampler_free(StereoResampler* r);

// For measuring the recipe: one channel's response, in double precision, to a unit
// impulse at input frame `at`; the first `count` output frames. Empty when refused.
std::vector<double> resampler_impulse_response(int32_t source_rate, int32_t target_rate, uint64_t at,
                                               size_t count);
