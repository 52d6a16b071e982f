// Start-up settings: the option table, the first-run ini file and UUID, the usage text and
// the start-up message queues.
#include "renderer/host/cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "common/log.h"
#include "common/settings_file.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "common/config/ini_file.h"

namespace {

// Builds the Config that a start runs with and holds start-up messages until the log is open.
// load_config_in reads the ini file, lets apply_command_line override it through the kOptions
// table, then fills in what is still empty. A missing device UUID is the one case in which it
// saves settings, through store_new_udn. CPU lines gather in cpu_report, while settings warnings
// are fetched with take_startup_warnings; the two log functions empty these queues once logging is
// set up.
std::mutex cpu_report_mutex;  // guards the value below
std::vector<CpuReportLine> cpu_report;

// apply_command_line only tells kNone from the rest; the conversion to a number is done by each
// option's apply function.
enum class OptionValue { kNone, kText, kUnsigned, kSigned };

// One command-line option: the member it sets. Text and number options take the next
// argument; flags set their member to true.
struct Option {
  const char* name;
  OptionValue value;
  // Receives an empty string for flags, which ignore it.
  void (*apply)(Config&, const std::string&);
};

// Process ids and self-test numbers: leading digits only, 0 when there are none.
uint32_t digits_u32(const std::string& text) {
  // A sign or a leading blank gives 0 here, before parse_uint32 sees the text.
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  return parse_uint32(text);
}

// Names are compared whole, so "--engine" does not catch "--engine-selftest", and "--volume=5"
// matches nothing and ends as a warning.
const Option kOptions[] = {
    {"--list-devices", OptionValue::kNone, [](Config& c, const std::string&) {
       c.listDevices = true;
     }},
    {"--list-devices-full", OptionValue::kNone, [](Config& c, const std::string&) {
       c.listDevices = true;
       c.listDevicesFull = true;
     }},
    {"--engine", OptionValue::kNone, [](Config& c, const std::string&) { c.engineMode = true; }},
    {"--engine-selftest", OptionValue::kText,
     [](Config& c, const std::string& v) { c.engineSelftest = v; }},
    {"--eq-selftest", OptionValue::kNone,
     [](Config& c, const std::string&) { c.eqSelftest = true; }},
    {"--selftest-rate", OptionValue::kUnsigned,
     [](Config& c, const std::string& v) { c.selftestRate = digits_u32(v); }},
    {"--selftest-container", OptionValue::kUnsigned,
     [](Config& c, const std::string& v) { c.selftestContainer = digits_u32(v); }},
    {"--selftest-dop", OptionValue::kNone,
     [](Config& c, const std::string&) { c.selftestDop = true; }},
    {"--selftest-seek", OptionValue::kUnsigned,
     [](Config& c, const std::string& v) { c.selftestSeek = digits_u32(v); }},
    {"--install-service", OptionValue::kNone,
     [](Config& c, const std::string&) { c.installService = true; }},
    {"--uninstall-service", OptionValue::kNone,
     [](Config& c, const std::string&) { c.uninstallService = true; }},
    {"--restart-service-after", OptionValue::kUnsigned,
     [](Config& c, const std::string& v) { c.restartServiceAfter = digits_u32(v); }},
    {"--wait-pid", OptionValue::kUnsigned,
     [](Config& c, const std::string& v) { c.waitPid = digits_u32(v); }},
    {"--volume", OptionValue::kSigned,
     [](Config& c, const std::string& v) { c.volume = parse_int32(v); }},
    {"--mute", OptionValue::kNone, [](Config& c, const std::string&) { c.mute = true; }},
};

bool is_help(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?";
}

// Stores a new device UUID: added to the general part of an existing ini file, or a whole
// first-run file of defaults (never options of this command line).
void store_new_udn(Config& config, bool ini_found, const std::string& data_dir,
                   const std::string& exe_dir) {
  // Set in the running record first, so this run has its UUID even when the file cannot be
  // written.
  config.udn = new_device_uuid();
  if (ini_found) {
    // The reader takes the last udn line of the general part.
    add_general_line(config.iniPath, "udn=" + config.udn);
    return;
  }
  // A record of its own, because config may already carry values such as --volume or --mute that
  // must not be saved.
  Config first;
  first.iniPath = config.iniPath;
  read_config_file(first, first.iniPath);
  first.udn = config.udn;
  // A log file is chosen only when program and data share a folder and none is set. config gets
  // the same path, so this first run already logs there.
  if (exe_dir == data_dir && first.logFile.empty()) {
    first.logFile = platform::path_join(data_dir, program_names().logName);
    config.logFile = first.logFile;
  }
  if (!write_config_file(first, first.iniPath)) {
    config_warning("Could not create " + config.iniPath +
                   " -- running on defaults; the device UUID will change on every start.");
  }
}

}  // namespace

// Options given before a help option have already been applied when kHelp is returned. A repeated
// option is applied again, so its last value wins. A null argument counts as an empty, unknown
// one.
CommandLineResult apply_command_line(Config& config, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (is_help(arg)) return CommandLineResult::kHelp;
    const Option* match = nullptr;
    for (const Option& option : kOptions) {
      if (arg == option.name) {
        match = &option;
        break;
      }
    }
    if (!match) {
      config_warning("Ignoring command-line argument " + std::string(arg) +
                     " -- all settings are made on the setup page.");
      continue;
    }
    std::string value;
    // An empty value still reaches apply, and digits_u32 then sets the option to 0.
    if (match->value != OptionValue::kNone) value = next_option_value(i, argc, argv, arg);
    match->apply(config, value);
  }
  return CommandLineResult::kRun;
}

// Options that merely accompany a mode, such as --selftest-rate or --wait-pid, do not count, and
// neither does "--restart-service-after 0".
bool has_mode_option(const Config& c) {
  return c.listDevices || c.engineMode || !c.engineSelftest.empty() || c.eqSelftest ||
         c.installService || c.uninstallService || c.restartServiceAfter != 0;
}

Config load_config_in(int argc, const char* const* argv, const std::string& data_dir,
                      const std::string& exe_dir) {
  Config config;
  config.iniPath = platform::path_join(data_dir, program_names().iniName);
  // Read before the command line so that options override the file. The result later tells
  // store_new_udn whether to add one line or write a whole file.
  const bool ini_found = read_config_file(config, config.iniPath);
  if (apply_command_line(config, argc, argv) == CommandLineResult::kHelp) {
    print_usage();
    std::fflush(stdout);
    std::exit(0);
  }
  // Mode runs leave here, before the clean-up and the UUID, so they do not write the ini file;
  // udn, friendlyName and imagesDir may still be empty.
  if (has_mode_option(config)) return config;
  // A write cut short by kill -9 leaves its temporary file beside the ini.
  platform::remove_stale_replace_files(config.iniPath);
  if (config.udn.empty()) store_new_udn(config, ini_found, data_dir, exe_dir);
  if (config.friendlyName.empty()) {
    // The computed name stays in the record and is not saved here, so it is worked out again at
    // the next start. The system's name stands in when the computer has none.
    std::string name = platform::computer_name();
    if (name.empty()) name = platform::os_release().name;
    config.friendlyName = "Orvel Dravik Network Renderer (" + name + ")";
  }
  if (config.imagesDir.empty()) config.imagesDir = platform::path_join(exe_dir, "images");
  return config;
}

Config load_config(int argc, const char* const* argv) {
  return load_config_in(argc, argv, data_folder(), exe_folder());
}

std::string usage_text() {
  return "Orvel Dravik Network Renderer -- UPnP/DLNA and OpenHome renderer for one DAC\n"
         "\n"
         "Start it with no options. Every setting is made on the setup page:\n"
         "\n"
         "    http://<this PC>:8300/renderer/setup\n"
         "\n"
         "which control points open from their renderer-setup link. Settings are\n"
         "kept in Halvex.ini next to the exe, created on first run.\n";
}

void print_usage() { std::fputs(usage_text().c_str(), stdout); }

void cpu_report_add(bool warning, std::string text) {
  std::lock_guard lock(cpu_report_mutex);
  cpu_report.push_back({warning, std::move(text)});
}

std::vector<CpuReportLine> take_cpu_report() {
  std::lock_guard lock(cpu_report_mutex);
  std::vector<CpuReportLine> out;
  // The swap under the lock takes the lines and empties the queue in one step, so no line is
  // handed out twice or lost between the two.
  out.swap(cpu_report);
  return out;
}

void log_startup_warnings() {
  // Taken before the logging test, so the queue is emptied even when logging is off; the warnings
  // are then dropped.
  const std::vector<std::string> warnings = take_startup_warnings();
  if (!logging_on()) return;
  for (const std::string& text : warnings) log_line(LOG_WARN, "main", text);
}

void log_cpu_report() {
  // Emptied first here too: with logging off the report is discarded, not kept for later.
  const std::vector<CpuReportLine> entries = take_cpu_report();
  if (!logging_on()) return;
  for (const CpuReportLine& entry : entries) {
    log_line(entry.warning ? LOG_WARN : LOG_INFO, "cpu", entry.text);
  }
}
