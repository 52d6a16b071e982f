// The request handlers: one per engine pipe request, run on the engine's main thread.
// Each takes the controller lock itself and hands the events it raised to the event
// callback before it returns, so they reach the renderer before the request's answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/protocol.h"

void engine_local_play_now(const char* address, const char* content_type, uint32_t duration_ms);
void engine_local_set_next(const char* address, const char* content_type, uint32_t duration_ms);
// 0 done; -1 refused (no DAC, or stopped without a current track).
int engine_local_play();
// 0 paused (or already); -1 when stopped.
int engine_local_pause();
int engine_local_stop();  // 0
// 1 advanced; 0 no queued track.
int engine_local_advance();
// value: bits 0-29 position ms, bit 30 decode again, bit 31 only inside the buffer.
// 0 done; -1 cannot seek; -2 no current track or stopped; -3 at or past the end;
// -4 not in the buffer.
int engine_local_seek(uint32_t value);
void engine_local_set_volume(uint32_t value);  // taken as signed, clamped to 0-100
void engine_local_set_mute(uint32_t value);
void engine_local_status(EngineStatus* status);
// The current address, at most size - 1 bytes and a zero.
void engine_local_current_uri(char* buffer, size_t size);
// 1 skipped to the queued track already in the output ring; 0 not possible.
int engine_local_skip_to_next();
// 0 switched or unchanged; 1 switched, from the next track on; -1 nothing to apply.
int engine_local_set_eq(uint32_t value);
