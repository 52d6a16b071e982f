// Entry of the updater program fennick: "--tamsel" alone is the USB driver update, every
// other command line a suite update. Runs on the process's only thread.
#include <cstring>
#include <string>
#include <vector>

#include "updater/driver_update.h"
#include "updater/suite_update.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--tamsel") == 0) return run_driver_update();
  return run_suite_update(std::vector<std::string>(argv + 1, argv + argc));
}
