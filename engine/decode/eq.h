// The parametric EQ: per channel an optional subsonic high-pass and up to 20 peak or shelf
// bands, after a common preamp, as cascaded biquads in double precision designed for each
// output rate; the result leaves as 24-bit samples with triangular dither, limited samples
// counted. Applied only while switched on, only when the settings change the sound, and
// only to PCM tracks, so that the engine stays bit-perfect otherwise. Configured at
// engine start (main thread); eq_start_track and eq_process run on the decode thread.
#pragma once

#include <cstdint>

struct EngineConfig;
struct EngineEqChannel;

// Takes the EQ settings of the engine start: the on switch, the channels, the preamp.
// verbosity >= 2 writes the set-up lines.
void eq_configure(const EngineConfig& config, int verbosity);
// A new track at this output rate: true when the EQ is applied to it (24-bit output).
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

// The response in dB of a channel (0 left, 1 right) at freq, preamp included; 0 when not
// active or for another channel.
double eq_channel_response(int channel, double freq);
// The highest gain in dB of the channel's curve designed at 48 kHz (1 Hz to 22 kHz and the
// bands' own frequencies), and where it is (freq_out, when given). Any thread.
double eq_peak_gain(const EngineEqChannel& channel, double* freq_out);
