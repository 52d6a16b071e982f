/*
 * Holds one callback in static storage and runs it from the platform's console handler, then
 * flushes both output streams and ends the process with code 0.
 */
#include "common/console_stop.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/signals.h"

namespace {

// Never freed: the signal thread may run it while the process ends.
std::function<void()>& farewell() {
  static auto* f = new std::function<void()>;
  return *f;
}

bool console_stop_handler(uint32_t event) {
  switch (event) {
    case platform::kConsoleCtrlC:
    case platform::kConsoleBreak:
    case platform::kConsoleClose:
    case platform::kConsoleLogoff:
    case platform::kConsoleShutdown:
      if (farewell()) farewell()();
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    default:
      return false;
  }
}

}  // namespace

int install_console_stop(std::function<void()> before_exit) {
  // Stored before the handler goes in, so a stop that arrives right after installation already
  // finds it.
  farewell() = std::move(before_exit);
  return platform::console_handler_install(console_stop_handler);
}
