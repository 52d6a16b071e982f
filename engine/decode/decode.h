// The decode thread: runs the selected decoder's step, turns its samples into engine frames
// (two left-justified int32 samples), resamples them when the device cannot play the
// track's rate, applies the EQ and writes them into the output ring (Buffer2). The
// controller selects, starts and stops decoding; decoders call the writers below from the
// decode thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/decode/decoders.h"

enum DecodeState : int32_t {
  DECODE_IDLE = 0,
  DECODE_SELECTED = 1,  // decoder started, not yet running
  DECODE_RUNNING = 2,   // the decode thread calls step
  DECODE_FINISHED = 3,
  DECODE_FAILED = 4,
};

// What the decode road calls outside itself; set by the engine start before dec_init. A
// missing hook does nothing (the EQ then never applies; reads end the input at once).
struct DecodeHooks {
  void (*controller_wake)() = nullptr;
  // The EQ: does it apply to this track; process frames in place; reset its filters.
  bool (*eq_start_track)(uint32_t rate, bool dop, bool dsd) = nullptr;
  void (*eq_process)(int32_t* frames, uint32_t count) = nullptr;
  void (*eq_request_reset)() = nullptr;
  // Buffer1's reader: up to n bytes; 0 with *at_end = the input ended; 0 without it =
  // decoding is being stopped. It waits (dec_wait) while nothing is there.
  uint64_t (*read_some)(void* dst, uint64_t n, bool* at_end) = nullptr;
};
void dec_set_hooks(const DecodeHooks& hooks);
const DecodeHooks& dec_hooks();

// Engine start: stores the verbosity, fills the registry and starts the decode thread.
// Returns 0 or -1 when the thread cannot be started.
int dec_init(int verbosity);
// Engine start, when resampling is on.
void dec_enable_resampling();
// Stops the current decoder (when the letter changes), starts the one with this letter
// (format null = all zeros); decode_state becomes 1. Controller lock held.
void dec_select(char letter, const TrackFormat* format);
// decode_state 0 and a new generation: every wait of the decode thread ends, nothing more
// is committed. The decoder stays selected.
void dec_stop();
// Engine shutdown: ends the decode thread (at most 15 s). False on a time-out (nothing
// freed).
bool dec_shutdown();
// Sets the decode thread's wake event (new input, space freed, decoding may begin).
void dec_wake();

// The decoder lock guards decode_state, the generation, format_pending, the current
// decoder and the decoder facts. Usable with std::lock_guard.
std::mutex& dec_lock();
// decode_state; readable without the lock (an atomic), written under it.
int32_t dec_state();
void dec_set_state(int32_t state);  // decoder lock held
// decode_state is 2; any thread, no lock.
bool dec_decoding();
// A decoder was selected and has not announced its format yet; any thread.
bool dec_format_pending();
uint32_t dec_generation();
// The current decoder, or nullptr (decoder lock held).
const DecoderOps* dec_current();
// The decode road's verbosity, for the decoders' log lines.
int dec_verbosity();

// The decode thread's wait for its wake event; input readers use it.
void dec_wait();

// --- called by decoders on the decode thread ---

// Decoders' input (through the read_some hook).
uint64_t dec_read_some(void* dst, uint64_t n, bool* at_end);
// Exactly n bytes; false at the end of input or when decoding stops.
bool dec_read_exact(void* dst, uint64_t n);
// Reads and drops n bytes; false when the input ends first or decoding stops.
bool dec_skip(uint64_t n);

// Announces the track's format once it is known (rate Hz, source bits or 0, DoP flag):
// chooses the output rate and marks the ring position where the track begins.
void decode_start_track(uint32_t rate, uint32_t bits, int dop);
// The output rate for a source rate given the device's rates (zero-terminated, at most
// 20); creates the resampler when needed.
uint32_t dec_output_rate(uint32_t rate, const uint32_t* device_rates);

// Produces count frames at dst (first is the index of the first frame of this piece);
// direct is true when dst is Buffer2 itself.
using DecodeFill = void (*)(int32_t* dst, uint32_t first, uint32_t count, void* context,
                            bool direct);
// Writes frames produced by fill; false when decoding was stopped.
bool dec_emit(uint32_t frames, DecodeFill fill, void* context);
// Writes frames from the decoder's own buffer (resampler, EQ, Buffer2).
bool dec_write(const int32_t* frames, uint32_t count);
// The next count frames given to dec_emit or dec_write are dropped (a seek's lead-in);
// reset when a decoder is selected.
void dec_drop_leading(uint64_t count);
// Block copy into Buffer2; false when decoding was stopped.
bool dec_store(const int32_t* frames, uint32_t count);
// dec_store through the EQ when it is active.
bool dec_store_eq(const int32_t* frames, uint32_t count);

// A float sample (full scale 1.0) as a left-justified int32: values at or beyond full
// scale are limited, others truncated toward zero, NaN gives silence.
inline int32_t dec_float_sample(float f) {
  const double v = static_cast<double>(f) * 2147483648.0;
  if (v != v) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// DoP marker test over count frames' marker bytes (left, right per frame).
bool dop_markers_found(uint32_t rate, const uint8_t* markers, uint32_t count);
