// Pending change bits and the hold counter, under the playerevents mutex.
#include "renderer/player_events.h"

#include <condition_variable>
#include <mutex>

namespace playerevents {

static std::mutex events_mutex;  // guards the two values below; nothing else is taken under it
static uint32_t pending_bits = 0;
static int32_t holds = 0;
static std::condition_variable events_changed;  // only the dispatcher waits on it

void raise(uint32_t bits, void*) {
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    pending_bits |= bits;
  }
  events_changed.notify_one();
}

Hold::Hold() {
  std::lock_guard<std::mutex> lock(events_mutex);
  ++holds;
}

Hold::~Hold() {
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    --holds;
  }
  events_changed.notify_one();
}

uint32_t wait_for_bits() {
  std::unique_lock<std::mutex> lock(events_mutex);
  events_changed.wait(lock, [] { return pending_bits != 0 && holds == 0; });
  const uint32_t bits = pending_bits;
  pending_bits = 0;
  return bits;
}

uint32_t try_take_bits() {
  std::lock_guard<std::mutex> lock(events_mutex);
  if (holds != 0) return 0;
  const uint32_t bits = pending_bits;
  pending_bits = 0;
  return bits;
}

int32_t hold_count() {
  std::lock_guard<std::mutex> lock(events_mutex);
  return holds;
}

}  // namespace playerevents
