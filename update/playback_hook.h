// The update client's view of playback: the change-event dispatcher reports every
// transport-state change here. Any thread; never fails towards the caller.
#pragma once

#include <cstdint>

// state: 0 STOPPED, 1 TRANSITIONING, 2 PLAYING, 3 PAUSED_PLAYBACK; 0 counts as stopped,
// every other state as playing.
void on_playback_state(int32_t state);
