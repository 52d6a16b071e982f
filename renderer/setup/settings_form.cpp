// Settings form: one reader per key, the EQ through eq_settings, the buffer budget and the
// port pair.
#include "renderer/setup/settings_form.h"

#include <httplib.h>

#include <cerrno>
#include <cstdlib>

#include "common/cpu_layout.h"
#include "common/settings_file.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "renderer/host/engine_host.h"
#include "renderer/setup/setup_routes.h"

namespace {

// Form fields are checked one by one against a Config that already holds the saved values. An
// absent key leaves its value alone, a bad one leaves it alone and files a message, and a good one
// is stored at once, so later checks that span two fields see the new values mixed with the old.
// Such checks cover the buffer sizes against free RAM, the two ports against each other and the EQ
// gain limit. Nothing is rolled back on error, so the caller must discard the Config when the map
// is not empty.
constexpr uint32_t kSampleRates[] = {44100,  48000,  88200,  96000,   176400,  192000,
                                     352800, 384000, 705600, 768000, 1411200, 1536000};

// With zero allowed and low at 0 or 1 the range has no gap and reads as one: 1 to 3600 becomes
// "between 0 and 3600". With a higher low, zero is named separately, as in "0, or between 20 and
// 1000".
std::string range_message(int64_t low, int64_t high, bool zero_allowed) {
  if (zero_allowed && low <= 1) return "must be between 0 and " + std::to_string(high);
  return std::string("must be ") + (zero_allowed ? "0, or " : "") + "between " +
         std::to_string(low) + " and " + std::to_string(high);
}

// A whole base-10 integer; false for an empty text, trailing characters or an overflow.
bool whole_integer(const std::string& text, int64_t& out) {
  if (text.empty()) return false;
  const char* start = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good number
  // look too large.
  errno = 0;
  const long long value = std::strtoll(start, &end, 10);
  if (end == start || *end != '\0' || errno == ERANGE) return false;
  out = value;
  return true;
}

// Shared by the signed and unsigned overloads. The range is tested on the 64-bit value before the
// cast, so 4294967297 is refused instead of wrapping to 1.
template <typename T>
void check_int(const httplib::Request& request, const std::string& key, int64_t low,
               int64_t high, bool zero_allowed, T* field, SetupErrors& errors) {
  if (!has_field(request, key)) return;
  int64_t value = 0;
  if (whole_integer(field_text(request, key), value) &&
      ((value >= low && value <= high) || (zero_allowed && value == 0))) {
    *field = static_cast<T>(value);
    return;
  }
  errors[key] = range_message(low, high, zero_allowed);
}

void set_flag(const httplib::Request& request, const char* key, bool& field) {
  if (has_field(request, key)) field = field_flag(request, key);
}

bool is_sample_rate(int32_t rate) {
  if (rate == 0) return true;
  for (uint32_t r : kSampleRates) {
    // Widened to 64 bits so that a negative rate is compared as negative and not converted to a
    // large unsigned number.
    if (static_cast<int64_t>(r) == rate) return true;
  }
  return false;
}

// Both buffer sizes against the free RAM, as the engine will see it at its next start.
void check_buffer_budget(const Config& config, SetupErrors& errors) {
  const RamFigures ram = setup_ram_figures();
  const EngineStartReport report = engine_start_report();
  const int64_t kept = static_cast<int64_t>(ram.installedMb / 4 + 50);
  const int64_t engine_mb =
      report.running ? 2 * static_cast<int64_t>(report.memoryMb[4]) + report.memoryMb[5] : 0;
  // The same sum as in ram_json: free RAM, plus what the running engine would give back, less the
  // reserve. A negative result means no room at all and counts as 0.
  int64_t usable = static_cast<int64_t>(ram.freeMb) + engine_mb - kept;
  if (usable < 0) usable = 0;
  const int64_t stream = config.streamBufMb;
  const int64_t output = config.outputBufMb;
  // Each limit assumes the other size stays as entered, with the stream counted twice. With 4494
  // MB usable, a 128 MB output leaves (4494 - 128) / 2 = 2183 for the stream, and a 256 MB stream
  // leaves 4494 - 512 = 3982 for the output.
  int64_t max_stream = output < usable ? (usable - output) / 2 : 0;
  int64_t max_output = usable - 2 * stream > 0 ? usable - 2 * stream : 0;
  // Limits of 128 and more are rounded down to a multiple of 128, so 2183 becomes 2176 and 3982
  // becomes 3968. Smaller limits stay exact, as rounding would turn them into 0.
  if (max_stream >= 128) max_stream -= max_stream % 128;
  if (max_output >= 128) max_output -= max_output % 128;
  if (stream > max_stream) {
    errors["streamBufMb"] = "up to " + std::to_string(max_stream) + " MB with the free RAM now";
  }
  if (output > max_output) {
    errors["outputBufMb"] = "up to " + std::to_string(max_output) + " MB with the free RAM now";
  }
}

void apply_eq_fields(const httplib::Request& request, Config& c, SetupErrors& errors) {
  set_flag(request, "eqEnabled", c.eqEnabled);
  // The state before the form is kept because the limit check at the end depends on what this
  // request changed.
  const EqChannel left_before = c.eqLeft;
  const EqChannel right_before = c.eqRight;
  const bool separate_before = c.eqSeparate;
  // Decided before the bands are read, since the label in their messages depends on it. A value
  // other than "separate" means both channels share the left curve.
  if (has_field(request, "eqChannels")) c.eqSeparate = field_text(request, "eqChannels") == "separate";
  if (has_field(request, "eqPreamp")) {
    double db = 0;
    std::string message;
    if (!whole_real(field_text(request, "eqPreamp"), db)) {
      message = "preamp: not a number";
    } else {
      message = check_eq_preamp(db);
    }
    if (message.empty()) {
      c.eqPreamp = round_eq_1(db);
    } else {
      errors["eqPreamp"] = message;
    }
  }
  const std::string left_label = c.eqSeparate ? "left" : "both channels";
  parse_subsonic_field(request, "eqSubsonicL", c.eqLeft, left_label, errors);
  parse_subsonic_field(request, "eqSubsonicR", c.eqRight, "right", errors);
  parse_bands_field(request, "eqBandsL", c.eqLeft, left_label, errors);
  parse_bands_field(request, "eqBandsR", c.eqRight, "right", errors);
  // The gain limit is only worked out for curves that were read without error. A bad preamp does
  // not stop it.
  if (errors.contains("eqBands") || errors.contains("eqSubsonic")) return;
  // Only a channel that changed is held to the limit: a saved curve stays accepted until
  // that channel is edited.
  std::string message;
  if (!eq_channel_equal(c.eqLeft, left_before)) {
    const std::string limit = eq_gain_limit_message(c.eqLeft);
    if (!limit.empty()) message = left_label + ": " + limit;
  }
  // The right curve counts only in separate mode. Switching to that mode brings it into use, so it
  // is then checked even if unchanged. The left channel's message takes precedence, as both share
  // one key.
  if (message.empty() && c.eqSeparate &&
      (!eq_channel_equal(c.eqRight, right_before) || !separate_before)) {
    const std::string limit = eq_gain_limit_message(c.eqRight);
    if (!limit.empty()) message = "right: " + limit;
  }
  if (!message.empty()) errors["eqBands"] = message;
}

}  // namespace

RamFigures setup_ram_figures() {
  RamFigures f = ram_figures_of(platform::physical_memory());
  // The reserve is a quarter of this figure. If installed were 0 on a PC with 16000 MB in total,
  // only 50 MB would be kept back instead of 4050.
  if (f.installedMb < f.totalMb) f.installedMb = f.totalMb;
  return f;
}

void check_int_field(const httplib::Request& request, const std::string& key, int64_t low,
                     int64_t high, bool zero_allowed, int32_t* field, SetupErrors& errors) {
  check_int(request, key, low, high, zero_allowed, field, errors);
}

void check_int_field(const httplib::Request& request, const std::string& key, int64_t low,
                     int64_t high, bool zero_allowed, uint32_t* field, SetupErrors& errors) {
  check_int(request, key, low, high, zero_allowed, field, errors);
}

void apply_settings_form(const httplib::Request& request, Config& c, SetupErrors& errors) {
  if (has_field(request, "friendlyName")) {
    std::string name;
    for (char ch : field_text(request, "friendlyName")) {
      // Drops control characters, line breaks included. Without the unsigned cast, the bytes of
      // non-ASCII UTF-8 letters would be negative where char is signed and would be dropped too.
      // The length limit below counts the bytes that remain.
      if (static_cast<unsigned char>(ch) >= 0x20) name.push_back(ch);
    }
    if (name.size() <= 64) {
      c.friendlyName = name;
    } else {
      errors["friendlyName"] = "at most 64 characters";
    }
  }
  if (has_field(request, "outputDevice")) {
    const std::string device = field_text(request, "outputDevice");
    // A line break would split the value over two lines of the ini file, so it is refused here
    // rather than stripped.
    if (!device.empty() && device.size() <= 250 &&
        device.find_first_of("\r\n") == std::string::npos) {
      c.outputDevice = device;
    } else {
      errors["outputDevice"] = "not a valid device";
    }
  }
  check_int_field(request, "latencyMs", 20, 1000, false, &c.latencyMs, errors);
  if (has_field(request, "maxBitDepth")) {
    const int32_t bits = parse_int32(field_text(request, "maxBitDepth"));
    if (bits == 0 || bits == 16 || bits == 24 || bits == 32) {
      c.maxBitDepth = bits;
    } else {
      errors["maxBitDepth"] = "must be Auto, 16, 24 or 32";
    }
  }
  set_flag(request, "nativeBitDepth", c.bitDepthMode);
  check_int_field(request, "idleTimeoutSec", 1, 3600, true, &c.idleTimeoutSec, errors);
  if (has_field(request, "maxSampleRate")) {
    const int32_t rate = parse_int32(field_text(request, "maxSampleRate"));
    if (is_sample_rate(rate)) {
      c.maxSampleRate = rate;
    } else {
      errors["maxSampleRate"] = "not a supported sample rate";
    }
  }
  set_flag(request, "autoDownsample", c.autoDownsample);
  if (has_field(request, "pinCores")) {
    // A request to pin is quietly stored as off when the processor is below the minimum; no error
    // is filed.
    c.pinCores = field_flag(request, "pinCores") && cpu_info().meets_minimum;
  }
  apply_eq_fields(request, c, errors);

  const uint32_t stream_before = c.streamBufMb;
  const uint32_t output_before = c.outputBufMb;
  check_int_field(request, "streamBufMb", 1, 1048576, false, &c.streamBufMb, errors);
  check_int_field(request, "outputBufMb", 1, 1048576, false, &c.outputBufMb, errors);
  // The budget is checked only when a size changed, so that a save of other settings is not
  // refused because free RAM has shrunk since. Both sizes must have passed their range check
  // first.
  if (!errors.contains("streamBufMb") && !errors.contains("outputBufMb") &&
      (c.streamBufMb != stream_before || c.outputBufMb != output_before)) {
    check_buffer_budget(c, errors);
  }

  check_int_field(request, "httpPort", 1024, 65535, false, &c.httpPort, errors);
  check_int_field(request, "eventPort", 1024, 65535, false, &c.eventPort, errors);
  // Tested on the resulting pair, whichever of the two was sent: moving httpPort to a saved
  // eventPort of 9000 is reported under eventPort.
  if (c.eventPort == c.httpPort) errors["eventPort"] = "must differ from the HTTP port";
  if (has_field(request, "bindIp")) {
    const std::string ip = field_text(request, "bindIp");
    uint32_t address = 0;
    // The parse only validates; the text itself is stored, and an empty one is accepted.
    if (ip.empty() || platform::parse_ipv4(ip, &address)) {
      c.bindIp = ip;
    } else {
      errors["bindIp"] = "must be an IPv4 address, or empty";
    }
  }
  set_flag(request, "compatibleProtocolInfo", c.compatibleProtocolInfo);
  set_flag(request, "tlsVerify", c.tlsVerify);
  set_flag(request, "openHome", c.openHome);
  if (has_field(request, "logToFile")) {
    if (!field_flag(request, "logToFile")) {
      // Switching off forgets the path. Switching on keeps a path that is already set and takes
      // the default only when there is none.
      c.logFile.clear();
    } else if (c.logFile.empty()) {
      c.logFile = default_log_path();
    }
  }
  set_flag(request, "debug", c.debug);
  check_int_field(request, "engineLogLevel", 0, 3, true, &c.engineLogLevel, errors);
}
