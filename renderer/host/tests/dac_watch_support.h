// For tests of the renderer's transport and names through the real DAC watch: the chosen
// DAC "Test DAC" connected (play requests go on to the engine, which then says whether it
// has the DAC) or not (" [No DAC]", refusals). Nothing is announced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "renderer/host/dac_watch.h"

namespace dactest {

inline void set_test_dac_connected(bool connected) {
  DacWatchHooks h = dac_watch_default_hooks();
  h.current_output_device = [] { return std::string("Test DAC"); };
  h.list_endpoints = [connected](std::vector<std::string>* names) {
    *names = connected ? std::vector<std::string>{"Test DAC"} : std::vector<std::string>{};
    return true;
  };
  h.copy_device_list = [] { return std::vector<std::string>{}; };
  h.reannounce = [](bool) {};
  h.raise_event = [](uint32_t) {};
  set_dac_watch_hooks(h);
  update_renderer_name();
}
inline void use_a_connected_dac() { set_test_dac_connected(true); }

// Back to ready and the program's own hooks.
inline void use_default_dac_hooks() {
  set_test_dac_connected(true);
  set_dac_watch_hooks(dac_watch_default_hooks());
}

}  // namespace dactest
