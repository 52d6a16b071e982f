// Device scan: the listing child, its parser, the cache file, the merge with what earlier
// scans learned, the DSD decision and the DAC probe.
#include "renderer/setup/devices.h"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <regex>

#include "common/config/config.h"
#include "common/config/dac_settings.h"
#include "common/config/ini_file.h"
#include "common/log.h"
#include "common/settings_file.h"
#include "engine/protocol.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "renderer/host/engine_client.h"
#include "renderer/host/engine_host.h"
#include "renderer/setup/setup_json.h"

namespace {

// Finds the audio devices by running a listing program as a child, parsing its output and merging
// it with the cache file and the list already in memory. scan_devices does this and stores the
// result under list_mutex; apply_dac_dsd_modes then brings the DSD settings in the ini into line
// with what the devices declare. get_devices scans only when no scan is recorded yet, while
// probe_dac restarts the engine and forces a full scan. Locks are taken in the order scan_mutex,
// list_mutex, and the second is not held while the child runs.
constexpr int kPipeBytes = 1048576;
constexpr size_t kReadPiece = 4096;
constexpr int kReadWaitMs = 2000;  // per piece, after the child ended
// The regular-expression matcher recurses per character: a line far longer than any
// device line is no device line and is not given to it.
constexpr size_t kMaxLineBytes = 4096;

std::mutex scan_mutex;  // held for a whole scan; taken before list_mutex
std::mutex list_mutex;  // guards the four values below and listing_options
std::vector<DeviceEntry> device_list;
// Set by a failed or empty scan too, so get_devices does not start a new listing on each request;
// reset_device_list clears it.
bool scanned = false;
int64_t scan_time = 0;
std::string last_error;
DeviceListingOptions listing_options;

// The lines of a text split at LF, each without a CR at its end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Empty lines inside the text are kept, but a final LF adds none: "a\r\n\nb\n" gives "a", "" and
  // "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string cache_path(const Config& running) {
  return sibling_path(running.iniPath, "Halvex.devices");
}

std::string probe_path(const Config& running) {
  return sibling_path(running.iniPath, "Halvex.probe");
}

// Removes empty and "0" items from a comma-separated list: "0,16,24" becomes "16,24", and "0"
// becomes "". An empty result matters to the callers' merging, which treats empty bits as not
// known and looks for an older value.
std::string drop_zero_bits(const std::string& bits) {
  std::string out;
  size_t start = 0;
  while (start <= bits.size()) {
    size_t comma = bits.find(',', start);
    if (comma == std::string::npos) comma = bits.size();
    const std::string item = bits.substr(start, comma - start);
    if (!item.empty() && item != "0") {
      if (!out.empty()) out += ',';
      out += item;
    }
    start = comma + 1;
  }
  return out;
}

// The index is left out of the comparison, so a device that moved to another place in the listing
// still finds its earlier values.
bool same_device(const DeviceEntry& a, const DeviceEntry& b) {
  return a.name == b.name && a.backend == b.backend;
}

// Quick listings leave fields empty that the cached full listing knows.
void fill_from_cache(std::vector<DeviceEntry>& entries, const std::vector<DeviceEntry>& cached) {
  for (DeviceEntry& e : entries) {
    // Each flag means "still missing". Fields the listing did give are left alone, and the first
    // cached entry with a value fills a gap, so one device may take its fields from several cached
    // entries.
    bool bits = e.bits.empty(), rates = e.rates.empty(), mode = e.mode.empty();
    bool dop = !e.dopPresent, dsd = !e.dsdPresent;
    for (const DeviceEntry& c : cached) {
      if (!same_device(e, c)) continue;
      if (bits && !c.bits.empty()) { e.bits = c.bits; bits = false; }
      if (rates && !c.rates.empty()) { e.rates = c.rates; rates = false; }
      if (mode && !c.mode.empty()) { e.mode = c.mode; mode = false; }
      if (dop && c.dopPresent) { e.dop = c.dop; e.dopPresent = true; dop = false; }
      if (dsd && c.dsdPresent) { e.dsd = c.dsd; e.dsdPresent = true; dsd = false; }
    }
  }
}

// What the previous list knew of devices still listed (the last matching entry wins).
void carry_over_locked(std::vector<DeviceEntry>& entries) {
  // Reads device_list, so the caller holds list_mutex and calls this before replacing the list.
  // Empty bits decide for the whole group: rates and dop are then taken from the old entry as
  // well, even if the new one had them.
  for (DeviceEntry& e : entries) {
    if (!e.bits.empty()) continue;
    for (const DeviceEntry& old : device_list) {
      if (!same_device(e, old) || old.bits.empty()) continue;
      e.bits = old.bits;
      e.rates = old.rates;
      e.dop = old.dop;
      e.dopPresent = old.dopPresent;
    }
  }
  // DSD is merged in a pass of its own because an entry can have bits and still lack a DSD field.
  for (DeviceEntry& e : entries) {
    if (e.dsdPresent) continue;
    for (const DeviceEntry& old : device_list) {
      if (!same_device(e, old) || !old.dsdPresent) continue;
      e.dsd = old.dsd;
      e.dsdPresent = true;
    }
  }
}

// Rewritten in place: truncated, then written whole.
void write_cache(const std::string& path, const std::string& text) {
  uint32_t error = 0;
  const platform::FileHandle file = platform::file_create_write(path, &error);
  if (file == platform::kInvalidFile) return;
  platform::file_write_at(file, 0, text.data(), text.size(), &error);
  platform::file_close(file);
}

int64_t seconds_since_1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}


}  // namespace

bool run_device_listing(bool full, std::string& out, std::string& error) {
  error.clear();
  DeviceListingOptions options;
  {
    // The options are copied so that the lock is free while the child runs; otherwise devices_json
    // would wait for the whole listing.
    std::lock_guard<std::mutex> lock(list_mutex);
    options = listing_options;
  }
  platform::PipeHandle read_end = platform::kInvalidPipe, write_end = platform::kInvalidPipe;
  if (platform::pipe_create(&read_end, &write_end) != platform::kPipeOk) {
    error = "could not create pipe";
    return false;
  }
  // Room for a whole listing: the pipe is read only once the child has ended.
  platform::pipe_set_size(write_end, kPipeBytes);
  platform::SpawnOptions spawn;
  if (options.program.empty()) {
    spawn.program = platform::exe_path();
    spawn.args = {full ? "--list-devices-full" : "--list-devices"};
  } else {
    spawn.program = options.program;
    spawn.args = full ? options.fullArgs : options.quickArgs;
  }
  spawn.stdout_fd = write_end;
  // Error output shares the pipe; the parser skips lines that do not have the form of a device
  // line.
  spawn.stderr_fd = write_end;
  platform::Process child;
  uint32_t start_error = 0;
  const int started = platform::process_spawn(spawn, &child, &start_error);
  // The parent's write end must be closed before reading: while one is open the pipe has no end,
  // and the last read would wait out its time limit.
  platform::pipe_close(write_end);
  if (started != platform::kProcessOk) {
    platform::pipe_close(read_end);
    error = "could not start the device listing (error " + std::to_string(start_error) + ")";
    return false;
  }
  if (platform::process_wait(child, options.timeoutMs) == platform::kProcessTimeout) {
    // The whole group: a child of the listing must not keep the pipe open.
    platform::process_terminate_group(child, 5000);
    error = "the device listing took too long";
  }
  platform::process_close(child);
  char piece[kReadPiece];
  for (;;) {
    size_t got = 0;
    const int rc = platform::pipe_read_exact(read_end, piece, sizeof piece, kReadWaitMs, &got);
    // The bytes are appended before the code is checked, because the last, short piece can come
    // with a code other than kPipeOk. Of 5000 bytes, the first read takes 4096 and the second has
    // 904 left.
    out.append(piece, got);
    if (rc != platform::kPipeOk) break;
  }
  platform::pipe_close(read_end);
  // After a timeout the result is false, but out still holds what the child had written, and
  // scan_devices parses that too.
  return error.empty();
}

std::vector<DeviceEntry> parse_device_list(const std::string& text) {
  // Compiled once, on first use. The backend, dop and dsd fields are optional but must come in
  // this order. The line "3 - DAC [WASAPI] {bits:0,16}{rates:44100}{dsd:1}" gives index 3, name
  // "DAC", bits "16", no dop and dsd 1.
  static const std::regex line_pattern(
      R"(^\s*(\d+) - (.+) \[(WASAPI|WDM-KS)\] \{bits:([^}]*)\}\{rates:([^}]*)\})"
      R"((?:\{backend:([^}]*)\})?(?:\{dop:([^}]*)\})?(?:\{dsd:([^}]*)\})?)",
      std::regex::ECMAScript);
  std::vector<DeviceEntry> entries;
  for (const std::string& line : lines_of(text)) {
    if (line.size() > kMaxLineBytes) continue;
    std::smatch m;
    if (!std::regex_search(line, m, line_pattern, std::regex_constants::match_continuous)) {
      continue;
    }
    DeviceEntry e;
    // At most ten digits reach here; a number beyond 32 bits is cut, not a crash.
    e.index = static_cast<int32_t>(std::strtoll(m[1].str().c_str(), nullptr, 10));
    e.name = m[2].str();
    e.backend = m[3].str() == "WDM-KS" ? "wdmks" : "wasapi";
    e.bits = drop_zero_bits(m[4].str());
    e.rates = m[5].str();
    e.mode = m[6].matched ? m[6].str() : "";
    e.dopPresent = m[7].matched;
    e.dop = m[7].str();
    e.dsdPresent = m[8].matched;
    const std::string dsd = m[8].str();
    // -1 stands for no usable answer. It covers a missing field and one with another text, so
    // dsdPresent can be true while dsd is -1; dsd_declared therefore checks both.
    e.dsd = dsd == "1" ? 1 : dsd == "0" ? 0 : -1;
    entries.push_back(std::move(e));
  }
  return entries;
}

void scan_devices(const Config& running, bool full) {
  // Held to the end, so two scans cannot run their children or touch the cache file at the same
  // time.
  std::lock_guard<std::mutex> scan(scan_mutex);
  std::string output, error;
  const bool ok = run_device_listing(full, output, error);
  std::vector<DeviceEntry> entries = parse_device_list(output);
  const std::string cache = cache_path(running);
  if (full) {
    // Only a full listing that succeeded and named a device replaces the cache; a failed one
    // leaves the earlier knowledge in place. The raw output is stored, so the same parser reads it
    // back for quick scans.
    if (ok && !entries.empty()) write_cache(cache, output);
  } else if (const std::optional<std::string> cached = platform::read_file(cache)) {
    fill_from_cache(entries, parse_device_list(*cached));
  }
  std::lock_guard<std::mutex> lock(list_mutex);
  // Must come before the move below, since it reads the old device_list.
  carry_over_locked(entries);
  device_list = std::move(entries);
  scanned = true;
  scan_time = seconds_since_1970();
  // device_list already holds the new entries here. After a failure the error stands beside
  // whatever entries could still be parsed.
  last_error = ok ? (device_list.empty() ? "no output devices found" : "") : error;
  if (logging_on()) {
    std::string line = "device scan: " + std::to_string(device_list.size()) + " entries";
    if (!last_error.empty()) line += " (" + last_error + ")";
    log_line(LOG_INFO, "setup", line);
  }
}

void rescan_devices(const Config& running) {
  scan_devices(running, true);
  apply_dac_dsd_modes(running);
}

// A device listed under two backends gives one name, at the place of its first entry.
std::vector<std::string> copy_device_list() {
  std::lock_guard<std::mutex> lock(list_mutex);
  std::vector<std::string> names;
  for (const DeviceEntry& e : device_list) {
    bool seen = false;
    for (const std::string& n : names) seen = seen || n == e.name;
    if (!seen) names.push_back(e.name);
  }
  return names;
}

int dsd_declared(const std::string& key) {
  if (key.empty() || key == "default") return -1;
  std::lock_guard<std::mutex> lock(list_mutex);
  for (const DeviceEntry& e : device_list) {
    // The key only has to be the start of a device name, and the first match with a definite 0 or
    // 1 decides. Entries without an answer are passed over, so another backend's entry for the
    // device can still supply it.
    if (e.dsdPresent && e.dsd >= 0 && e.name.starts_with(key)) return e.dsd;
  }
  return -1;
}

void apply_dac_dsd_modes(const Config& running) {
  // Starts from the file and not from the running settings, so that changes saved since the start
  // are not overwritten.
  Config config = reload_config(running.iniPath);
  const std::string active = dac_key(config.outputDevice);
  bool write = false;
  bool active_changed = false;
  for (auto& [key, dac] : config.dacs) {
    // This flag alone is enough to have the file written again, even when no DSD value changes.
    if (dac.olderDopKey) write = true;
    const int v = dsd_declared(key);
    // Skips a DAC without a definite answer and one whose setting already agrees. Only 1 with DoP
    // off, or 0 with DoP on, goes further.
    if (v < 0 || (v == 1) == dac.dsdAsDoP) continue;
    dac.dsdAsDoP = v == 1;
    write = true;
    if (key == active) {
      active_changed = true;
      // The active DAC's value is also held at the top level of the settings, so both are changed
      // together.
      config.dsdAsDoP = dac.dsdAsDoP;
    }
    if (logging_on()) {
      log_line(LOG_INFO, "setup",
               "\"" + key + "\" " +
                   (v == 1 ? "declares DSD - DSD will be sent as DoP"
                           : "does not declare DSD - DSD will be converted to PCM"));
    }
  }
  if (!write) return;
  // A file without a udn gets the one in use, so the rewritten file does not hold an empty one.
  if (config.udn.empty()) config.udn = running.udn;
  if (!write_config_file(config, running.iniPath)) {
    if (logging_on()) {
      log_line(LOG_WARN, "setup", "the DSD setting could not be written to " + running.iniPath);
    }
    return;
  }
  if (!active_changed) return;
  EngineStatus status;
  engine_status(&status);
  // The engine is restarted only in state 0, so a changed setting does not cut off what is
  // playing.
  if (status.state == 0) {
    engine_restart_with_settings();
  } else if (logging_on()) {
    log_line(LOG_INFO, "setup",
             "the DSD setting is used from the next start of the audio engine (something is "
             "playing now)");
  }
}

std::string devices_json() {
  // One lock covers the whole text, so the scan time, the error and the devices come from the same
  // scan. The mutex is not recursive: a caller must not hold it.
  std::lock_guard<std::mutex> lock(list_mutex);
  std::string out = "{\"scanned\":" + std::string(json_bool(scanned)) +
                    ",\"scanTime\":" + std::to_string(scan_time) +
                    ",\"error\":" + json_text(last_error) + ",\"devices\":[";
  bool first = true;
  for (const DeviceEntry& e : device_list) {
    if (!first) out += ',';
    first = false;
    // dopKnown needs both a dop field and non-empty bits. dsd is written as a number, with -1 for
    // not known.
    out += "{\"index\":" + std::to_string(e.index) + ",\"name\":" + json_text(e.name) +
           ",\"backend\":" + json_text(e.backend) + ",\"bits\":" + json_text(e.bits) +
           ",\"rates\":" + json_text(e.rates) + ",\"mode\":" + json_text(e.mode) +
           ",\"dopKnown\":" + json_bool(e.dopPresent && !e.bits.empty()) +
           ",\"dop\":" + json_text(e.dop) + ",\"dsd\":" + std::to_string(e.dsd) + "}";
  }
  out += "]}";
  return out;
}

void get_devices(const Config& running, httplib::Response& response) {
  bool done = false;
  {
    // The lock ends with this block because scan_devices takes list_mutex itself.
    std::lock_guard<std::mutex> lock(list_mutex);
    done = scanned;
  }
  if (!done) {
    const std::optional<std::string> cached = platform::read_file(cache_path(running));
    // A quick listing is enough only if the cache can fill its gaps, so the cached text must
    // contain both a dop and a dsd field; otherwise a full listing is run.
    const bool quick = cached && cached->size() >= 5 &&
                       cached->find("{dop:") != std::string::npos &&
                       cached->find("{dsd:") != std::string::npos;
    scan_devices(running, !quick);
    apply_dac_dsd_modes(running);
  }
  send_json(response, devices_json(), 200);
}

void probe_dac(const Config& running, const std::string& address,
               const httplib::Request& request, httplib::Response& response) {
  EngineStatus status;
  engine_status(&status);
  if (status.state != 0) {
    send_json(response,
              R"({"ok":false,"message":"Stop playback first: the DAC can only be probed while nothing plays."})",
              409);
    return;
  }
  Config config = reload_config(running.iniPath);
  if (config.udn.empty()) config.udn = running.udn;
  const std::string device = config.outputDevice;
  const std::string key = dac_key(device);
  if (logging_on()) {
    log_line(LOG_INFO, "setup",
             "probe of \"" + key + "\" requested from " + request.remote_addr);
  }
  // The engine probes a device again when it finds no line of it in the probe list.
  const std::string probe_file = probe_path(running);
  const std::string text = platform::read_file(probe_file).value_or("");
  std::string kept;
  for (const std::string& line : lines_of(text)) {
    if (line.empty()) continue;
    const std::string head = line.substr(0, line.find('\t'));
    // Drops the lines of this DAC whether their first field is the full device name, the key, or
    // another name with the same key. A line without a tab is compared whole.
    if (head == device || head == key || dac_key(head) == key) continue;
    kept += line + "\n";
  }
  write_cache(probe_file, kept);

  // The restart comes after the probe list was rewritten, as the engine would otherwise still find
  // the old line. A failed restart does not end the request; it is reported as engineOk false.
  const bool engine_ok = engine_restart_with_settings();
  scan_devices(running, true);
  apply_dac_dsd_modes(running);

  // Read again because apply_dac_dsd_modes may just have rewritten the file; saving the copy from
  // before the scan would undo that.
  Config saved = reload_config(running.iniPath);
  if (saved.udn.empty()) saved.udn = running.udn;
  save_active_dac(saved);
  if (!write_config_file(saved, running.iniPath)) {
    send_json(response,
              "{\"ok\":false,\"message\":" +
                  json_text("Probed, but could not write " + running.iniPath) + "}",
              500);
    return;
  }
  if (logging_on()) log_line(LOG_INFO, "setup", "probe of \"" + key + "\" done; settings saved");
  const std::string engine_error = engine_ok ? "" : engine_start_report().message;
  // Uses the port of the running settings, which can differ from the one in the saved file.
  const std::string url = "http://" + address + ":" +
                          std::to_string(static_cast<int32_t>(running.httpPort)) +
                          "/renderer/setup";
  send_json(response,
            "{\"ok\":true,\"engineOk\":" + std::string(json_bool(engine_ok)) +
                ",\"engineError\":" + json_text(engine_error) + ",\"restartUrl\":" +
                json_text(url) + "}",
            200);
}

void set_device_listing_options(const DeviceListingOptions& options) {
  // A listing already under way keeps the copy it took; the new options count from the next one.
  std::lock_guard<std::mutex> lock(list_mutex);
  listing_options = options;
}

void reset_device_list() {
  // Only the memory is cleared. The cache file stays, so the next get_devices scans again but may
  // get by with a quick listing.
  std::lock_guard<std::mutex> lock(list_mutex);
  device_list.clear();
  scanned = false;
  scan_time = 0;
  last_error.clear();
}
