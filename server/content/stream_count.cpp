// The streaming counter (see stream_count.h).
#include "server/content/stream_count.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex gate_mutex;
std::condition_variable gate_changed;
int32_t streaming = 0;  // guarded by gate_mutex

}  // namespace

void note_stream_start() {
  std::lock_guard<std::mutex> lock(gate_mutex);
  ++streaming;
}

void note_stream_end() {
  {
    // The inner block ends the lock before the wake-up, so a woken waiter does not run straight
    // into a mutex that is still held.
    std::lock_guard<std::mutex> lock(gate_mutex);
    if (streaming > 0) --streaming;
  }
  gate_changed.notify_all();
}

int32_t streams_open() {
  std::lock_guard<std::mutex> lock(gate_mutex);
  return streaming;
}

void wait_until_no_streams() {
  std::unique_lock<std::mutex> lock(gate_mutex);
  // The count is tested again under the mutex after each wake-up, since a new stream may have
  // started in between.
  gate_changed.wait(lock, [] { return streaming == 0; });
}
