// Requests to the audio engine: one exchange at a time over the engine host's request
// pipe with a bounded answer wait, the wrappers the playback services, the setup API, the
// update client and the DAC watch call, and the status and address caches that spare the
// engine most polls. Any thread may call; a caller waits for the requests ahead of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/protocol.h"
#include "renderer/host/engine_host.h"

// Requests. Without an engine answer each returns the value named in its comment.
void engine_play_now(const std::string& uri, const std::string& mime, uint32_t duration_ms);
void engine_set_next(const std::string& uri, const std::string& mime, uint32_t duration_ms);
int32_t engine_play();                   // -1
int32_t engine_pause();                  // -1
int32_t engine_stop();                   // 0
int32_t engine_advance_to_next();        // 0; 1 moves the next slot to current
int32_t engine_seek(uint32_t position);  // -2
void engine_set_volume(int volume);      // remembers 0-100, sends the value as given
void engine_set_mute(int mute);
bool engine_query_status(EngineStatus* out);  // false; out untouched then
int32_t engine_skip_to_next();                // 0
int32_t engine_set_eq(bool on);               // -2

// The current track's address as the control point gave it, cut to capacity - 1 bytes and
// zero-terminated; the current slot's uri when the engine does not answer. Nothing is
// written for a null buffer or a capacity of 0.
void engine_current_uri(char* buffer, size_t capacity);

// The status for callers: the cache with the position advanced by the clock while
// playing, a fresh query, or the record built from the remembered state. Never fails.
void engine_status(EngineStatus* out);
// The engine answered a status query and its DAC is present.
bool engine_dac_present();
