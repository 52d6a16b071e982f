// Calls start_update once for the manifest in the environment and prints the outcome:
// "ok", or "error <text>". ORVEL_TEST_INSTALLER_URL, _SHA256, _SIZE and ORVEL_TEST_UPDATER
// describe the installer and the updater program; the suite is 2026.11.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/handover.h"

int main() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  UpdateClientIdentity id;
  id.product = "renderer";
  id.updater_path = env("ORVEL_TEST_UPDATER");
  UpdateManifest m;
  m.valid = true;
  m.suite = "2026.11";
  m.installer = {"2026.11", env("ORVEL_TEST_INSTALLER_URL"), env("ORVEL_TEST_INSTALLER_SHA256"),
                 std::strtoull(env("ORVEL_TEST_INSTALLER_SIZE").c_str(), nullptr, 10)};
  std::string error;
  const bool ok = start_update(id, m, &error);
  std::printf("%s\n", ok ? "ok" : ("error " + error).c_str());
  return ok ? 0 : 1;
}
