// The updater's suite update (see suite_update.h).
#include "updater/suite_update.h"


#include "platform/crypto.h"
#include "platform/file_read.h"
#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/system.h"
#include "update/json.h"
#include "update/state_files.h"
#include "update/transfer.h"

namespace {

// Replaces the installed suite with the one in the Updates folder, and goes back to the previous
// version when that fails. run_suite_update checks the arguments, takes a machine-wide mutex,
// notes which services run, and hands the installer to install_suite. If that fails and the
// arguments describe a previous version, it downloads that version and sends it through
// install_suite with the same service list. The list must be taken before the first installer
// runs, because an installer may stop services. The result file is written and the marker removed
// while the mutex is still held.
constexpr uint32_t kSettleMs = 5000;          // the starting program ends first
constexpr uint32_t kInstallerWaitMs = 900000;  // 15 minutes
constexpr uint32_t kServiceWaitMs = 60000;
constexpr const char* kUpdaterMutex = "Global\\OrvelAudioUpdater";

// Shortens waits for tests and cuts the product to whole milliseconds. With a scale of 0.002 the
// settle time of 5000 becomes about 10 ms and the installer's 900000 about 1800 ms.
uint32_t scaled(uint32_t ms) { return static_cast<uint32_t>(ms * platform::test_wait_scale()); }

// Reads leading digits and stops at the first other character, so "12ab" gives 12. Text without
// digits gives 0, which run_suite_update treats as a missing size.
uint64_t parse_u64(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  return v;
}

// Empty text and a size of 0 mean "not given"; run_suite_update tests for exactly these values.
struct Arguments {
  std::string installer, sha256, suite, prev_url, prev_sha256, prev_suite;
  uint64_t size = 0, prev_size = 0;
};

Arguments read_arguments(const std::vector<std::string>& args) {
  Arguments a;
  // Arguments are read as name and value pairs. A last name without a value is dropped, an unknown
  // name is skipped together with its value, and a repeated name keeps its last value.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--installer") a.installer = value;
    else if (name == "--sha256") a.sha256 = value;
    else if (name == "--size") a.size = parse_u64(value);
    else if (name == "--suite") a.suite = value;
    else if (name == "--prev-url") a.prev_url = value;
    else if (name == "--prev-sha256") a.prev_sha256 = value;
    else if (name == "--prev-size") a.prev_size = parse_u64(value);
    else if (name == "--prev-suite") a.prev_suite = value;
  }
  return a;
}

// The folder of a path with every link, "." and ".." resolved, for the inside test.
std::string real_folder_of(const std::string& path) {
  const std::string r = platform::real_path(path);
  // An empty path stays empty, so it can never equal the resolved Updates folder, which the caller
  // requires to be non-empty.
  return r.empty() ? r : r.substr(0, r.rfind('/'));
}

// Waits until the service runs, starting it once when it stopped; false when it does not
// run within its minute.
bool bring_back(const std::string& name) {
  const uint64_t deadline = platform::monotonic_ms() + scaled(kServiceWaitMs);
  bool started_once = false;
  for (;;) {
    const platform::ServiceState state = platform::service_query(name);
    if (state == platform::kServiceRunning) return true;
    if (state == platform::kServiceStopped) {
      // A service seen stopped again after its one start has failed, so this returns at once
      // instead of using up the minute. States other than running and stopped are polled until the
      // deadline.
      if (started_once || !platform::service_start(name)) return false;
      started_once = true;
      continue;
    }
    if (platform::monotonic_ms() >= deadline) return false;
    platform::sleep_ms(250);
  }
}

}  // namespace

const std::vector<std::string>& suite_service_names() {
  static const std::vector<std::string> names{"Halvex", "Biblorn"};
  return names;
}

bool file_sha256_and_size(const std::string& path, std::string* sha256, uint64_t* size) {
  uint32_t err = 0;
  const platform::FileHandle f = platform::file_open_read(path, false, &err);
  if (f == platform::kInvalidFile) return false;
  platform::Sha256 hash;
  std::string buf(65536, '\0');
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    const long long n = platform::file_read(f, buf.data(), buf.size(), &err);
    // A negative count is a read error and 0 is the end of the file. Both leave the loop, but only
    // the error makes the function fail, and the outputs are then left unwritten.
    if (n < 0) ok = false;
    if (n <= 0) break;
    hash.update(buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  platform::file_close(f);
  platform::Sha256Digest digest;
  if (!ok || !hash.finish(&digest)) return false;
  *sha256 = hex_lower(digest.data(), digest.size());
  *size = total;
  return true;
}

void delete_with_retries(const std::string& path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A file that is already gone counts as deleted, so callers may pass a path that was never
    // created.
    if (platform::delete_file(path) || !platform::path_exists(path)) return;
    platform::sleep_ms(scaled(1000));
  }
}

int run_installer(const std::string& installer, const std::string& folder, uint32_t timeout_ms,
                  uint32_t* start_error) {
  platform::SpawnOptions o;
  o.program = installer;
  o.args = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/LOG=" + folder + "/install.log"};
  o.cwd = folder;
  // The installer may outlive the updater. Its own process group is what lets the timeout branch
  // below end its children too.
  o.die_with_parent = false;
  o.own_process_group = true;
  platform::Process p;
  // Two negative codes keep the cases apart for install_suite: -2 means the installer never
  // started, -1 that the wait did not end well.
  if (platform::process_spawn(o, &p, start_error) != platform::kProcessOk) return -2;
  int code = -1;
  if (platform::process_wait(p, timeout_ms) == platform::kProcessOk) {
    code = p.exit_code;
  } else {
    // Killed with everything it started, and gone, before anything else runs.
    platform::process_terminate_group(p, 30000);
  }
  platform::process_close(p);
  return code;
}

InstallResult install_suite(const std::string& installer, const std::string& sha256, uint64_t size,
                            const std::vector<std::string>& services, const std::string& updates_dir) {
  // The check and the run concern one private copy, which nobody else can replace.
  const std::string copy = updates_dir + "/run/installer-" + std::to_string(platform::current_process_id());
  platform::create_folders(updates_dir + "/run");
  std::string got_sha;
  uint64_t got_size = 0;
  const std::optional<std::string> bytes = platform::read_file(installer);
  // The order matters: the copy is written, made executable, and only then hashed, so the digest
  // covers the very file that runs. The digests are compared as text, so upper-case digits do not
  // match.
  const bool checked = bytes &&
                       platform::write_file_replace(copy, *bytes, platform::ReplaceMode::kWriteThrough) &&
                       platform::set_file_mode(copy, 0700) && file_sha256_and_size(copy, &got_sha, &got_size) &&
                       got_sha == sha256 && got_size == size;
  if (!checked) {
    platform::delete_file(copy);
    platform::delete_file(installer);
    return {false, "installer check failed"};
  }
  uint32_t start_error = 0;
  const int code = run_installer(copy, updates_dir, scaled(kInstallerWaitMs), &start_error);
  delete_with_retries(copy);
  delete_with_retries(installer);
  if (code == -2) return {false, "cannot start the installer (error " + std::to_string(start_error) + ")"};
  if (code == -1) return {false, "installer did not finish in time"};
  // The cast prints a negative code as its unsigned 32-bit value: -3 appears as 4294967293.
  if (code != 0) return {false, "installer failed (exit code " + std::to_string(static_cast<unsigned>(code)) + ")"};
  if (!platform::path_exists(platform::service_layer_settings().systemctl))
    return {false, "cannot open the service manager"};
  // The first service that does not come back ends the loop and makes the whole install count as
  // failed, which can lead to a rollback.
  for (const std::string& name : services)
    if (!bring_back(name)) return {false, name + " did not start after the update"};
  return {true, ""};
}

int run_suite_update(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  const Arguments a = read_arguments(args);
  if (a.installer.empty() || a.sha256.size() != 64 || a.size == 0) return 2;
  // The installer must come from the Updates folder, where only the update client writes.
  const std::string updates = updates_folder();
  const std::string inside = platform::real_path(updates);
  // Both sides are resolved, so links and ".." cannot disguise another place. The folders must be
  // equal: an installer in a subfolder of Updates is refused too.
  if (inside.empty() || real_folder_of(a.installer) != inside) return 2;

  bool existed = false;
  platform::NamedMutex* mutex = platform::named_mutex_create(kUpdaterMutex, true, &existed);
  // An existing mutex belongs to another updater, so the handle is closed without a release.
  if (!mutex || existed) {
    if (mutex) platform::named_mutex_close(mutex);
    return 3;
  }
  // The wait comes after taking the mutex, so a second updater started meanwhile is turned away.
  platform::sleep_ms(scaled(kSettleMs));

  std::vector<std::string> running;
  if (platform::path_exists(platform::service_layer_settings().systemctl)) {
    for (const std::string& name : suite_service_names())
      if (platform::service_query(name) == platform::kServiceRunning) running.push_back(name);
  }

  const InstallResult first = install_suite(a.installer, a.sha256, a.size, running, updates);
  std::string message = first.ok ? "updated" : first.message;
  bool rolled_back = false;
  // A rollback needs the URL, a 64-character digest and a size; if one is missing, only the first
  // failure is reported.
  if (!first.ok && !a.prev_url.empty() && a.prev_sha256.size() == 64 && a.prev_size != 0) {
    const std::string previous = updates + "/setup-previous.exe";
    std::string error;
    if (download_verified(a.prev_url, previous, a.prev_size, a.prev_sha256, &error)) {
      const InstallResult back = install_suite(previous, a.prev_sha256, a.prev_size, running, updates);
      rolled_back = back.ok;
      message += back.ok ? "; previous version " + a.prev_suite + " restored" : "; rollback failed: " + back.message;
    } else {
      message += "; rollback download failed: " + error;
    }
  }
  // "ok" speaks of the requested version only. After a successful rollback it stays false with
  // "rolled_back" true, and the exit code is 1.
  const std::string result = "{\"ok\":" + std::string(first.ok ? "true" : "false") + ",\"rolled_back\":" +
                             (rolled_back ? "true" : "false") + ",\"suite\":" + json_string_literal(a.suite) +
                             ",\"message\":" + json_string_literal(message) +
                             ",\"when\":" + json_string_literal(utc_stamp()) + "}";
  // The result comes before the marker's removal, so whoever sees the marker vanish can already
  // look for the result.
  write_file_atomic(update_result_path(), result);
  platform::delete_file(updating_marker_path());
  platform::named_mutex_release(mutex);
  platform::named_mutex_close(mutex);
  return first.ok ? 0 : 1;
}
