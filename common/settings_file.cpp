// Settings-file helpers: data folder, file names beside others, UUIDs, ini text rules and
// the settings-warning queue.
#include "common/settings_file.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include "common/log.h"
#include "common/text.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace {

// Windows paths and environment values this code follows are limited to 260 characters.
constexpr size_t kMaxPath = 260;
// Once the queue is full, config_warning drops further texts, so the earliest warnings are the
// ones kept.
constexpr size_t kMaxQueuedWarnings = 64;

std::mutex names_mutex;  // guards the value below
ProgramNames names;

// data_folder() holds this lock while compute_data_folder() reads the names, which takes
// names_mutex. Code that holds names_mutex must therefore not call data_folder(), or two threads
// could block each other.
std::mutex data_folder_mutex;  // guards the value below; taken before names_mutex
std::optional<std::string> cached_data_folder;

std::mutex warnings_mutex;  // guards the two values below
std::vector<std::string> queued_warnings;
// Decides where config_warning sends a text: into the queue while false, to the log once true.
bool warnings_taken = false;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The folder %ProgramData% stands for, when it is known and shorter than the path limit.
std::optional<std::string> program_data() {
  std::string value = platform::program_data_folder();
  if (value.empty() || value.size() >= kMaxPath) return std::nullopt;
  return value;
}

// The leading decimal number of text (atoi's form), clamped to [low, high].
int64_t parse_clamped(std::string_view text, int64_t low, int64_t high) {
  // The number is read into 64 bits so that both 32-bit ranges fit and the clamp can compare
  // before narrowing. A value of 3000000000 becomes 2147483647 for parse_int32 but passes
  // unchanged through parse_uint32.
  size_t pos = 0;
  int64_t value = 0;
  read_decimal(text, &pos, &value);
  return value < low ? low : (value > high ? high : value);
}

}  // namespace

void set_program_names(const ProgramNames& program) {
  std::lock_guard lock(names_mutex);
  names = program;
}

ProgramNames program_names() {
  std::lock_guard lock(names_mutex);
  return names;
}

std::string exe_folder() {
  const std::string path = platform::exe_path();
  if (path.empty() || path.size() >= kMaxPath) return ".";
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return ".";
  return path.substr(0, cut);
}

std::string compute_data_folder(const std::string& exe_dir) {
  const ProgramNames program = program_names();
  // An ini file beside the executable wins before ProgramData is looked at, so in that case no
  // folder is created there.
  if (platform::path_exists(platform::path_join(exe_dir, program.iniName))) return exe_dir;
  const std::optional<std::string> base = program_data();
  if (!base) return exe_dir;
  const std::string candidate = platform::path_join(*base, program.dataName);
  platform::create_folder(candidate);  // an existing folder is fine; is_folder decides
  return platform::is_folder(candidate) ? candidate : exe_dir;
}

std::string data_folder() {
  std::lock_guard lock(data_folder_mutex);
  // The lock stays held during the computation, so threads racing on first use get one result.
  // Names set later do not move the cached folder, although default_log_path() still reads logName
  // afresh.
  if (!cached_data_folder) cached_data_folder = compute_data_folder(exe_folder());
  return *cached_data_folder;
}

std::string default_log_path() {
  return platform::path_join(data_folder(), program_names().logName);
}

std::string orvel_audio_folder() {
  const std::optional<std::string> base = program_data();
  if (!base) return {};
  const std::string folder = platform::path_join(*base, "Orvel Audio");
  platform::create_folder(folder);  // a failure shows when the folder is used
  return folder;
}

std::string sibling_path(std::string_view path, std::string_view name) {
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return std::string(name);
  // The + 1 keeps the separator: "a/b.ini" with the name "c.txt" gives "a/c.txt".
  std::string out(path.substr(0, cut + 1));
  out.append(name);
  return out;
}

std::string new_device_uuid() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::mt19937 generator(platform::system_random_u32());
  std::string out = "uuid:";
  // Digits count from 1, and the dashes go in before digits 9, 13, 17 and 21, which gives groups
  // of 8-4-4-4-12. With the 5-character prefix that makes 5 + 32 + 4 = 41 characters.
  for (int digit = 1; digit <= 32; ++digit) {
    if (digit == 9 || digit == 13 || digit == 17 || digit == 21) out.push_back('-');
    const uint32_t bits = generator();
    if (digit == 13) {
      out.push_back('4');
    } else if (digit == 17) {
      // The two low bits pick one of 8, 9, a or b, the digits that mark the standard UUID variant.
      out.push_back(kHex[8 + (bits & 0x3)]);
    } else {
      out.push_back(kHex[bits & 0xF]);
    }
  }
  return out;
}

bool parse_bool(std::string_view text) {
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

std::string trim(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && is_blank(text[first])) ++first;
  // The backward scan stops at first, so a text of blanks alone gives an empty string and the
  // length never underflows.
  size_t end = text.size();
  while (end > first && is_blank(text[end - 1])) --end;
  return std::string(text.substr(first, end - first));
}

void for_each_ini_pair(std::string_view text, bool bom_every_line,
                       const std::function<void(const std::string& key, const std::string& value)>& fn) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  bool first = true;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    // Without a line feed lf is npos and substr takes all the remaining text, so a last line
    // lacking its line end is still read.
    std::string_view raw = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // The mark has to go before trimming, because its bytes are not blanks. Left in place, it
    // would become part of the first key or hide a leading "#", ";" or "[".
    if ((first || bom_every_line) && raw.substr(0, kBom.size()) == kBom) raw.remove_prefix(kBom.size());
    first = false;
    // Trimming also removes the CR that a CRLF file leaves at the end of each line.
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits, so "path = a=b" gives "path" and "a=b". A line such as "=x" still
    // reaches fn, with an empty key.
    fn(trim(std::string_view(line).substr(0, eq)), trim(std::string_view(line).substr(eq + 1)));
  }
}

std::string next_option_value(int& index, int argc, const char* const* argv,
                              std::string_view option) {
  // The next argument is taken whatever it looks like, even if it is another option. Advancing
  // index keeps the caller's loop from reading the value as an option.
  if (index + 1 < argc && argv[index + 1] != nullptr) return argv[++index];
  std::string warning = "Missing value for ";
  warning.append(option);
  config_warning(warning);
  return {};
}

int32_t parse_int32(std::string_view text) {
  return static_cast<int32_t>(parse_clamped(text, std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max()));
}

uint32_t parse_uint32(std::string_view text) {
  return static_cast<uint32_t>(parse_clamped(text, 0, std::numeric_limits<uint32_t>::max()));
}

void config_warning(std::string_view text) {
  {
    // The inner block releases the lock before log_line runs, so writing to the log never holds up
    // other threads that report warnings.
    std::lock_guard lock(warnings_mutex);
    if (!warnings_taken) {
      if (queued_warnings.size() >= kMaxQueuedWarnings) return;
      for (const std::string& queued : queued_warnings) {
        if (queued == text) return;
      }
      queued_warnings.emplace_back(text);
      return;
    }
  }
  if (logging_on()) log_line(LOG_WARN, "config", text);
}

std::vector<std::string> take_startup_warnings() {
  std::lock_guard lock(warnings_mutex);
  // The flag changes under the same lock as the swap, so a warning from another thread lands
  // either in the returned list or on the log path, never in a queue already handed over.
  warnings_taken = true;
  std::vector<std::string> out;
  out.swap(queued_warnings);
  return out;
}

void reset_startup_warnings() {
  std::lock_guard lock(warnings_mutex);
  queued_warnings.clear();
  warnings_taken = false;
}
