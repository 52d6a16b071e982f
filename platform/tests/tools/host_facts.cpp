// Prints what the platform layer reports about this host, one fact a line:
//   computer name, operating system name, operating system release.
#include <cstdio>

#include "platform/system.h"

int main() {
  const platform::OsRelease os = platform::os_release();
  std::printf("%s\n%s\n%s\n", platform::computer_name().c_str(), os.name.c_str(),
              os.release.c_str());
  return 0;
}
