// Halvex.subscriptions from any bytes: the restore takes whatever the file holds, and the
// table it restored, written and restored again, gives the same file.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/config/config.h"
#include "common/testing/fuzz_folder.h"
#include "renderer/upnp/gena.h"
#include "common/testing/fuzz_seeds.h"

namespace {

// With the clock held at 1700000000, both restores in a run judge expiries against the same
// instant; the two seeds expire 1800 s and 900 s after it.
int64_t fixed_clock() { return 1700000000; }

std::string restored_text(const Config& config) {
  load_subscriptions(config);
  std::lock_guard<std::mutex> lock(subscription_mutex());
  std::string text = subscription_file_text(subscription_table(), gena_now());
  // Emptied under the same lock, so the next restore starts from nothing and no entry reaches a
  // later input.
  subscription_table().clear();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fixtures::FuzzFolder folder;
  static const Config config = [] {
    // Runs once per process: the clock must be set before the first restore, and the folder
    // outlives the path taken from it.
    Config c;
    c.iniPath = folder.path("Halvex.ini");
    set_gena_clock_for_tests(fixed_clock);
    return c;
  }();
  folder.write("Halvex.subscriptions", data, size);
  const std::string first = restored_text(config);
  folder.write("Halvex.subscriptions", reinterpret_cast<const uint8_t*>(first.data()), first.size());
  // Only the rewritten text must come back unchanged; the raw input may differ from it. The trap
  // makes the fuzzer keep the input as a crash.
  if (restored_text(config) != first) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "uuid:0a1b2c3d-0000-4000-8000-000000000001\thttp://10.0.0.9:49152/event\tAVTransport\t1\t1700001800\t7\t"
      "Linux UPnP/1.0\r\n"
      "uuid:0a1b2c3d-0000-4000-8000-000000000002\thttp://10.0.0.9:49153/\tProduct\t0\t1700000900\t0\tJPLAY\n",
  });
  return 0;
}
