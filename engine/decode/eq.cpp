// The EQ as the engine sees it while no filter is built in: the switch is kept, nothing
// is ever applied.
#include "engine/decode/eq.h"

#include <atomic>

#include "engine/engine_config.h"

namespace {

std::atomic<bool> on_switch{false};  // main thread writes, any thread reads

}  // namespace

void eq_configure(const EngineConfig& config, int /*verbosity*/) { on_switch = config.eqEnabled; }

bool eq_start_track(uint32_t /*rate*/, bool /*dop*/, bool /*dsd*/) { return false; }

void eq_process(int32_t* /*frames*/, uint32_t /*count*/) {}

void eq_request_reset() {}

bool eq_active() { return false; }

bool eq_is_on() { return on_switch; }

bool eq_is_configured() { return false; }

bool eq_set_on(bool on) { return on_switch.exchange(on); }

uint64_t eq_clip_count() { return 0; }
