// The DacProbe mutex (see dac_probe.h).
#include "engine/output/dac_probe.h"

#include <atomic>

#include "platform/named_mutex.h"

namespace {

std::atomic<platform::NamedMutex*> probe_mutex{nullptr};

}  // namespace

void dac_probe_lock() {
  platform::NamedMutex* m = probe_mutex.load();
  if (!m) {
    platform::NamedMutex* mine =
        platform::named_mutex_create("Global\\OrvelDravikNetworkRenderer.DacProbe", false);
    if (!mine) return;  // unguarded: the caller goes on
    platform::NamedMutex* expected = nullptr;
    if (probe_mutex.compare_exchange_strong(expected, mine)) {
      m = mine;
    } else {
      platform::named_mutex_close(mine);
      m = expected;
    }
  }
  // Owned, abandoned or timed out: the caller goes on in every case.
  (void)platform::named_mutex_wait(m, 60000);
}

void dac_probe_unlock() {
  if (platform::NamedMutex* m = probe_mutex.load()) (void)platform::named_mutex_release(m);
}
