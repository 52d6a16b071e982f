// Prints the suite's folders as this process sees them, one "name=path" line each, for
// the tests that run it as another user or with another environment.
#include <cstdio>

#include "platform/folders.h"

int main() {
  std::printf("data=%s\nprograms=%s\nlocks=%s\n", platform::program_data_folder().c_str(),
              platform::suite_program_folder().c_str(), platform::lock_folder().c_str());
  return 0;
}
