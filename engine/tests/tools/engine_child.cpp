// The engine child process for tests: engine_main with small buffers and no core pinning.
// Options: --buffers <stream MB> <output MB>, --log <engineLogLevel> (turns the log on),
// --meminfo <file> (memory figures), --close-stdin, --close-stdout (unusable handles),
// --noise (prints to the runtime's stdout while the engine runs).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_main.h"
#include "platform/memory.h"
#include "platform/pipe.h"
#include "platform/system.h"
#include "common/config/config.h"

namespace {

// Prints through every stdout path once the engine has taken its frame pipe.
void make_noise() {
  while (!engine_is_running()) platform::sleep_ms(1);
  for (int i = 0; i < 50; ++i) {
    std::printf("noise %d\n", i);
    std::fputs("more noise\n", stdout);
    std::fflush(stdout);
    platform::sleep_ms(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  config.streamBufMb = 4;
  config.outputBufMb = 4;
  config.pinCores = false;
  config.logFile.clear();
  config.outputDevice = "default";
  bool noise = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--buffers" && i + 2 < argc) {
      config.streamBufMb = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      config.outputBufMb = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--log" && i + 1 < argc) {
      config.logFile = "Halvex.log";
      config.engineLogLevel = std::atoi(argv[++i]);
    } else if (a == "--meminfo" && i + 1 < argc) {
      platform::set_meminfo_path_for_tests(argv[++i]);
    } else if (a == "--close-stdin") {
      platform::pipe_close(0);
    } else if (a == "--close-stdout") {
      platform::pipe_close(1);
    } else if (a == "--noise") {
      noise = true;
    }
  }
  if (noise) std::thread(make_noise).detach();
  return engine_main(config);
}
