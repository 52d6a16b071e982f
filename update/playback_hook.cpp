// Playback hook of the update client. The playing/stopped events and the idle wait before
// an automatic installation come with the installer side; until then a state change has
// nothing to switch.
#include "update/playback_hook.h"

void on_playback_state(int32_t) {}
