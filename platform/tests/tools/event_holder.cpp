// Makes named events and switches them as its arguments say, then stays until it is
// killed: "create <name> <0|1>", "set <name>",
// "reset <name>", "sleep <ms>". Prints "ready" at "ready -", else after the last step.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/named_event.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  bool ready = false;
  auto say_ready = [&ready] {
    if (ready) return;
    ready = true;
    std::printf("ready\n");
    std::fflush(stdout);
  };
  std::map<std::string, platform::NamedEvent*> events;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string verb = argv[i];
    const std::string arg = argv[i + 1];
    if (verb == "create" && i + 2 < argc) {
      events[arg] = platform::named_event_create(arg, argv[i + 2][0] == '1');
      ++i;
    } else if (verb == "set") {
      platform::named_event_set(events[arg]);
    } else if (verb == "reset") {
      platform::named_event_reset(events[arg]);
    } else if (verb == "ready") {
      say_ready();
    } else if (verb == "sleep") {
      platform::sleep_ms(static_cast<uint32_t>(std::atoi(arg.c_str())));
    }
  }
  say_ready();
  for (;;) platform::sleep_ms(1000);
}
