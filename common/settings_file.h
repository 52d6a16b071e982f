// Where a program's settings, log and caches live, the text rules of its ini file, and the
// settings-warning queue that holds problems until the log is open. Shared by the renderer
// and the media server, each naming its own files once at start. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The file names that differ between the programs of the suite.
struct ProgramNames {
  std::string iniName = "Halvex.ini";
  std::string dataName = "Halvex";  // folder below ProgramData
  std::string logName = "Halvex.log";
};

// Sets the names; call once at start, before the first data_folder(). Halvex by default.
void set_program_names(const ProgramNames& names);
ProgramNames program_names();

// The program's data folder (no trailing separator), worked out once per process on first
// use: the executable's folder when the ini file lies there, else ProgramData/<dataName>
// (created when missing; ProgramData as platform/folders.h answers it), else the
// executable's folder.
std::string data_folder();
// The same rule applied afresh for an executable folder; data_folder() caches its result.
std::string compute_data_folder(const std::string& exe_dir);
// data_folder() + "/" + logName.
std::string default_log_path();
// Folder of the running executable, without trailing separator; "." when unknown.
std::string exe_folder();
// ProgramData + "/Orvel Audio", created when missing: the folder the programs of the suite
// share. Empty when no ProgramData folder is known (or it is 260 characters or longer).
std::string orvel_audio_folder();

// The folder part of path (through its last "\" or "/") followed by name; name alone when
// path has no separator.
std::string sibling_path(std::string_view path, std::string_view name);
// "uuid:" + a random version-4 UUID in lower case (41 characters).
std::string new_device_uuid();
// True for exactly "1", "true", "yes" or "on"; case matters.
bool parse_bool(std::string_view text);
// Copy without leading and trailing spaces, tabs, CRs and LFs.
std::string trim(std::string_view text);

// Walks the lines of an ini text: lines end at "\n"; a UTF-8 byte-order mark is dropped at
// the start of the text, or with bom_every_line at the start of every line; each line is
// trimmed; empty lines and lines that begin with "#", ";" or "[" are skipped (section
// headers are decoration); other lines need a "=": fn gets the trimmed text before the
// first one as the key and the trimmed rest as the value. Lines without "=" are skipped.
void for_each_ini_pair(std::string_view text, bool bom_every_line,
                       const std::function<void(const std::string& key, const std::string& value)>& fn);

// Value of a command-line option: when another argument follows, advances index to it and
// returns it; otherwise reports "Missing value for <option>" through config_warning, leaves
// index alone and returns an empty text.
std::string next_option_value(int& index, int argc, const char* const* argv,
                              std::string_view option);

// Decimal integers the way the ini file and the command line read them: optional leading
// blanks, an optional sign, the leading digits; text after them is ignored; no digits give 0.
// Values beyond the type's range saturate at its nearest end (an unsigned read of a negative
// number gives 0).
int32_t parse_int32(std::string_view text);
uint32_t parse_uint32(std::string_view text);

// Reports a settings problem. Until take_startup_warnings() the text is queued (a repeated
// text once, at most 64 texts); afterwards it is logged at once as WARN "config" when the log
// is on, else dropped.
void config_warning(std::string_view text);
// Closes the queue and hands over the queued texts in order; later warnings go to the log.
std::vector<std::string> take_startup_warnings();
// Tests only: empties and reopens the queue.
void reset_startup_warnings();
