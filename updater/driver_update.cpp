// The updater's USB driver mode (see driver_update.h).
#include "updater/driver_update.h"

#include <cstdio>

#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "update/json.h"
#include "update/manifest.h"
#include "update/state_files.h"
#include "update/transfer.h"
#include "updater/suite_update.h"

namespace {

constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{5B7E2D94-C31A-4F6E-9D08-62A4F1C3B7E5}_is1";
constexpr uint32_t kInstallerWaitMs = 900000;
constexpr const char* kUpdaterMutex = "Global\\OrvelAudioUpdater";

void say(const std::string& text) {
  std::printf("Orvel Tamsel update: %s\n", text.c_str());
  std::fflush(stdout);
}

void write_result(bool ok, const std::string& from, const std::string& to, const std::string& message) {
  const std::string text = "{\"ok\":" + std::string(ok ? "true" : "false") + ",\"from\":" + json_string_literal(from) +
                           ",\"to\":" + json_string_literal(to) + ",\"message\":" + json_string_literal(message) +
                           ",\"when\":" + json_string_literal(utc_stamp()) + "}";
  write_file_atomic(driver_folder() + "/update-result.json", text);
}

}  // namespace

std::string driver_folder() { return suite_data_folder() + "/OrvelTamsel Updates"; }

std::string installed_driver_version() {
  for (const platform::RegistryView view : {platform::RegistryView::k64, platform::RegistryView::k32}) {
    // The 64-bit view is asked first and wins when both hold the value; the text is cut to 127
    // characters.
    if (auto v = platform::registry_get_string(view, kUninstallKey, "DisplayVersion")) return v->substr(0, 127);
  }
  return {};
}

// Returns 0 when there was nothing to do, which includes no installed driver and a check that
// failed, and 1 when a copy, download or install went wrong or another update runs.
int run_driver_update() {
  const std::string folder = driver_folder();
  platform::create_folders(folder + "/run");

  // The first process places a copy of the program in the run folder and waits for it.
  const std::string self = platform::exe_path();
  const std::string copy = folder + "/run/fennick";
  // The copy finds both paths equal and goes on below. Without this test it would start itself
  // again and again.
  if (platform::real_path(self) != platform::real_path(copy)) {
    if (!platform::copy_file(self, copy)) {
      say("cannot copy fennick.exe (error " + std::to_string(platform::last_system_error()) + ")");
      return 1;
    }
    platform::SpawnOptions o;
    o.program = copy;
    o.args = {"--tamsel"};
    o.cwd = folder + "/run";
    o.own_process_group = false;
    o.stdin_fd = 0;  // the copy speaks on this process's console
    o.stdout_fd = 1;
    o.stderr_fd = 2;
    platform::Process p;
    if (platform::process_spawn(o, &p) != platform::kProcessOk) return 1;
    platform::process_wait(p, UINT32_MAX);
    const int code = p.exit_code;
    platform::process_close(p);
    // A negative code becomes 1; others are passed on, so the caller sees the copy's result.
    return code < 0 ? 1 : code;
  }

  bool existed = false;
  // Taken by the copy alone: if the first process held it while waiting, its own copy would find
  // it existing and give up.
  platform::NamedMutex* mutex = platform::named_mutex_create(kUpdaterMutex, true, &existed);
  if (!mutex || existed) {
    say("another update is running");
    // Closed but not released, because the other process owns it.
    if (mutex) platform::named_mutex_close(mutex);
    return 1;
  }
  // Every return from here on goes through finish, which gives the mutex up before closing it.
  auto finish = [&](int code) {
    platform::named_mutex_release(mutex);
    platform::named_mutex_close(mutex);
    return code;
  };

  UpdateClientIdentity id;
  id.product = "tamsel";
  id.version = installed_driver_version();
  fill_update_site_and_key(&id);
  if (id.version.empty()) {
    say("Orvel Tamsel is not installed");
    return finish(0);
  }
  const StartupReply reply = startup_check(id);
  if (!reply.error.empty()) {
    say("version " + id.version + ", could not check for updates: " + reply.error);
    return finish(0);
  }
  const UpdateOffer offer = update_offer_for(id, reply.manifest);
  if (!offer.available) {
    say("version " + id.version + " is up to date");
    return finish(0);
  }
  const std::string installer = folder + "/OrvelTamsel-Setup.exe";
  std::string error;
  if (!download_verified(reply.manifest.installer.url, installer, reply.manifest.installer.size,
                         reply.manifest.installer.sha256, &error)) {
    say("download of version " + offer.version + " failed: " + error);
    // A failed download leaves a result too, while "up to date" and a failed check leave the
    // former file untouched.
    write_result(false, id.version, offer.version, "download failed: " + error);
    return finish(1);
  }
  // Made executable only after size and SHA-256 have matched.
  platform::set_file_mode(installer, 0700);
  say("installing version " + offer.version + " (was " + id.version + ")");
  uint32_t start_error = 0;
  const int code = run_installer(installer, folder,
                                 static_cast<uint32_t>(kInstallerWaitMs * platform::test_wait_scale()), &start_error);
  // Deleted whatever the installer's result was.
  delete_with_retries(installer);
  const std::string now = installed_driver_version();
  // Exit code 0 is not enough: the version is read again from the registry, and if it is still
  // 0.4.4 when 0.5.0 was offered, the run is reported as failed with "installer exit code 0,
  // installed version 0.4.4".
  const bool ok = code == 0 && now == offer.version;
  const std::string message = ok ? "updated to " + offer.version
                                 : (code < 0 ? std::string("the installer did not finish")
                                             : "installer exit code " + std::to_string(code)) +
                                       ", installed version " + (now.empty() ? "unknown" : now);
  say(message);
  write_result(ok, id.version, offer.version, message);
  return finish(ok ? 0 : 1);
}
