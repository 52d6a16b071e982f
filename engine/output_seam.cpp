// The engine's links to the output back end, the stream input and the EQ. The back ends
// and the input are not built in yet: the output ring is set up (so Buffer2 + Buffer3 are
// really allocated) but no device is opened, Buffer1 is allocated but nothing can be
// opened into it, and the EQ reports that it changes nothing.
#include "engine/output_seam.h"

#include <mutex>

#include "engine/engine_log.h"
#include "engine/out.h"
#include "engine/output_ring.h"
#include "platform/memory.h"

namespace {

std::mutex buffer1_mutex;  // guards the values below (Buffer1's lock)
platform::LockedMemory buffer1;
int net_verbosity = 1;

bool eq_on = false;  // main thread only

}  // namespace

bool seam_output_start(bool /*wdmks*/, int verbosity, const OutputOptions& options) {
  out_set_log_level(verbosity);
  return sink_init(verbosity, options.device.c_str(), options.buffer2_bytes, options.rates,
                   options.idle_close_ms);
}

bool seam_output_stop() { return true; }

uint32_t seam_wasapi_device_count() { return 0; }

void seam_device_listing(bool /*full*/, DeviceListing* out) { *out = DeviceListing{}; }

bool seam_net_init(int verbosity, uint64_t buffer1_bytes, bool /*tls_check*/) {
  const uint64_t bytes = buffer1_bytes ? buffer1_bytes : 536870912ull;
  const uint64_t t0 = engine_tick_ms();
  std::lock_guard<std::mutex> lock(buffer1_mutex);
  net_verbosity = verbosity;
  if (platform::memory_alloc_locked(bytes, &buffer1) != 0) {
    ENGINE_LOG_AS("net_init", net_verbosity, 0, "unable to allocate Buffer1 (%llu MB)",
                  static_cast<unsigned long long>(bytes / 1048576));
    return false;
  }
  ENGINE_LOG_AS("net_init", net_verbosity, 2, "Buffer1: %llu MB, allocated in %u ms",
                static_cast<unsigned long long>(bytes / 1048576),
                static_cast<unsigned>(engine_tick_ms() - t0));
  return true;
}

bool seam_net_shutdown() {
  std::lock_guard<std::mutex> lock(buffer1_mutex);
  platform::memory_free_locked(&buffer1);
  return true;
}

void seam_net_close() {}

bool seam_open_stream(const char* /*address*/, uint64_t /*start*/, uint64_t /*end*/) {
  return false;
}

NetPoll seam_net_poll(bool /*ack_end*/) { return NetPoll{}; }

void seam_handle_headers() {}

void seam_choose_decoder() {}

void seam_wait_for_bytes(uint64_t /*count*/) {}

void seam_eq_configure(const EngineConfig& config, int /*verbosity*/) { eq_on = config.eqEnabled; }

bool seam_eq_active() { return false; }

uint64_t seam_eq_clip_count() { return 0; }

bool seam_eq_is_configured() { return false; }

bool seam_eq_is_on() { return eq_on; }

bool seam_eq_set_on(bool on) {
  const bool was = eq_on;
  eq_on = on;
  return was;
}
