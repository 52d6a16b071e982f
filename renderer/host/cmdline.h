// The renderer's start-up settings: ini file, command line and first-run defaults, the
// usage text, and the two queues of start-up messages (settings warnings and the CPU
// report) that wait until the run routine has opened the log. Main thread at start-up.
#pragma once

#include <string>
#include <vector>

#include "common/cpu_layout.h"
#include "common/config/config.h"

// What the command line asked for besides the settings.
enum class CommandLineResult { kRun, kHelp };

// Applies the arguments after the program name to the record, in order. Unknown arguments
// and missing values become queued warnings. Stops at a help option and returns kHelp.
CommandLineResult apply_command_line(Config& config, int argc, const char* const* argv);

// True when the record asks for a mode other than the normal run.
bool has_mode_option(const Config& config);

// load_config with the data and executable folders given: reads data_folder/<ini>, then the
// command line, then fills the first-run defaults (and writes the first ini file). A help
// option prints the usage text and ends the process with exit code 0.
Config load_config_in(int argc, const char* const* argv, const std::string& data_dir,
                      const std::string& exe_dir);
// The same in the program's own data folder and executable folder.
Config load_config(int argc, const char* const* argv);

// Writes the usage text to standard output.
void print_usage();
// The usage text itself.
std::string usage_text();

// Queues one start-up message about the processor: INFO, or WARN when warning is set.
void cpu_report_add(bool warning, std::string text);
// Hands over the queued lines in order and empties the queue.
std::vector<CpuReportLine> take_cpu_report();

// Run routine, right after the log target is set: logs the queued settings warnings
// (WARN "main") and closes the queue, so later warnings are logged at once (WARN "config").
void log_startup_warnings();
// Run routine, after the warnings: logs the CPU report (category "cpu") and empties it.
void log_cpu_report();
