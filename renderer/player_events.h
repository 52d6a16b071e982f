// Change bits and the hold that keeps events back while a control request is answered.
// Any thread raises bits and takes holds; the change-event dispatcher takes the bits once
// no hold is left.
#pragma once

#include <cstdint>

namespace playerevents {

// PlayerEventBits
constexpr uint32_t kTransportStateChanged = 0x1;
constexpr uint32_t kTrackAdvanced = 0x2;
constexpr uint32_t kControlChanged = 0x100;
constexpr uint32_t kUrisChanged = 0x200;
constexpr uint32_t kOpenHomeChanged = 0x400;

// ORs bits into the pending mask and wakes the dispatcher; returns at once. The context is
// not used (the engine host's callback type carries one).
void raise(uint32_t bits, void* context = nullptr);

// While any Hold lives, the dispatcher takes no bits. Released holds wake it.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// Blocks until bits are pending and no hold is alive, then takes and clears them.
uint32_t wait_for_bits();
// The same without waiting: the pending bits when no hold is alive (cleared), else 0.
uint32_t try_take_bits();
// Number of live holds.
int32_t hold_count();

}  // namespace playerevents
