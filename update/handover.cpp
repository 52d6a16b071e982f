// The update hand-over (see handover.h).
#include "update/handover.h"

#include <atomic>
#include <mutex>

#include "platform/fs.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/service.h"
#include "update/state_files.h"
#include "update/transfer.h"

namespace {

std::atomic<bool> preparing{false};

// The service runs as root: the account that owns the protected folders.
constexpr uint32_t kServiceUid = 0;
constexpr uint32_t kServiceGid = 0;

// A suite names a file and reaches the updater as one argument: letters, digits, ".",
// "-" and "_" only, and not a folder name of its own.
bool usable_suite(const std::string& s) {
  if (s.empty() || s == "." || s == ".." || s.size() > 64) return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool usable_sha256(const std::string& s) {
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool usable_previous(const UpdateEntry& e) {
  return !e.url.empty() && usable_sha256(e.sha256) && e.size > 0 && usable_suite(e.suite);
}

// Clears the flag when the call that set it returns.
struct Preparation {
  ~Preparation() { preparing.store(false); }
};

}  // namespace

std::string parent_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool create_system_only_folder(const std::string& path) {
  const bool existed = platform::is_folder(path);
  if (!existed && !platform::create_folder(path)) return false;
  // Mode first: nobody else can enter while the owner changes.
  const bool ok = platform::set_file_mode(path, 0700) && platform::set_file_owner(path, kServiceUid, kServiceGid);
  if (!ok && !existed) platform::remove_empty_folder(path);
  return ok;
}

std::string installer_suite(const UpdateManifest& manifest) {
  return manifest.installer.suite.empty() ? manifest.suite : manifest.installer.suite;
}

std::vector<std::string> updater_arguments(const UpdateManifest& m, const std::string& installer_path) {
  std::vector<std::string> a = {"--installer", installer_path, "--sha256", m.installer.sha256,
                                "--size", std::to_string(m.installer.size), "--suite", m.suite};
  if (usable_previous(m.previous)) {
    a.insert(a.end(), {"--prev-url", m.previous.url, "--prev-sha256", m.previous.sha256, "--prev-size",
                       std::to_string(m.previous.size), "--prev-suite", m.previous.suite});
  }
  return a;
}

bool start_update(const UpdateClientIdentity& identity, const UpdateManifest& manifest, std::string* error) {
  if (preparing.exchange(true)) {
    *error = "an update is already being prepared";
    return false;
  }
  const Preparation preparation;
  // The suites name the installer file and the updater's arguments: a manifest whose names
  // could reach outside the folder or split an argument is no usable manifest.
  if (!manifest.valid || !usable_suite(manifest.suite) || !usable_suite(installer_suite(manifest)) ||
      !usable_sha256(manifest.installer.sha256)) {
    *error = "no valid update manifest";
    return false;
  }
  const std::string updates = updates_folder();
  platform::create_folder(parent_folder(updates));
  if (!create_system_only_folder(updates)) {
    *error = "cannot create the updates folder (the product must run as the Windows service)";
    return false;
  }
  const std::string run = updates + "/run";
  if (!create_system_only_folder(run)) {
    *error = "cannot create the updates folder";
    return false;
  }
  const std::string installer = updates + "/setup-" + installer_suite(manifest) + ".exe";
  if (!download_verified(manifest.installer.url, installer, manifest.installer.size, manifest.installer.sha256,
                         error))
    return false;
  const std::string copy = run + "/fennick";
  uint32_t code = 0;
  if (!platform::copy_file(identity.updater_path, copy, &code)) {
    platform::delete_file(installer);
    *error = "cannot copy fennick.exe (error " + std::to_string(code) + ")";
    return false;
  }
  write_updating_marker(identity.product, manifest);
  if (!platform::spawn_detached_in(copy, updater_arguments(manifest, installer), run, &code)) {
    platform::delete_file(installer);
    platform::delete_file(updating_marker_path());
    *error = "cannot start fennick.exe (error " + std::to_string(code) + ")";
    return false;
  }
  return true;
}

void set_renderer_playing(bool playing) {
  // Made once per process; one that could not be made stays missing.
  static platform::NamedEvent* const playing_event = platform::named_event_create(kRendererPlayingEvent, false);
  static platform::NamedEvent* const stopped_event = platform::named_event_create(kRendererStoppedEvent, true);
  static std::mutex order;  // one switch at a time, so exactly one event ends up set
  if (!playing_event || !stopped_event) return;
  std::lock_guard<std::mutex> lock(order);
  if (playing) {
    platform::named_event_reset(stopped_event);
    platform::named_event_set(playing_event);
  } else {
    platform::named_event_reset(playing_event);
    platform::named_event_set(stopped_event);
  }
}
