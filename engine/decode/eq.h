// The parametric EQ's interface to the engine start, the decode thread and the request
// handlers. The filter design is not built in yet: the EQ never counts as configured, so
// it is never applied and every frame passes unchanged. Configured at engine start (main
// thread); eq_start_track and eq_process run on the decode thread.
#pragma once

#include <cstdint>

struct EngineConfig;

// Takes the EQ settings of the engine start: the on switch and whether they change the sound.
void eq_configure(const EngineConfig& config, int verbosity);
// A new track at this output rate: true when the EQ is applied to it.
bool eq_start_track(uint32_t rate, bool dop, bool dsd);
// Equalises count stereo frames in place while active.
void eq_process(int32_t* frames, uint32_t count);
// The filter state is cleared before the next block (decoding stopped).
void eq_request_reset();

bool eq_active();         // applied to the track being decoded
bool eq_is_on();          // the switch
bool eq_is_configured();  // the settings change the sound
bool eq_set_on(bool on);  // returns the previous switch
uint64_t eq_clip_count();  // samples limited since eq_configure
