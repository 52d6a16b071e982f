// Halvex.ini: line syntax, general and DAC keys, EQ keys with their checks, and the writer.
#include "common/config/ini_file.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "common/config/dac_settings.h"

namespace {

// Every replace or append of an ini file in this process; a setup-page save, the DAC watch
// and the update client may write at the same moment.
std::mutex ini_write_mutex;

// Each line begins with "#", so apply_lines skips the banner as comments when the file is read
// back.
constexpr const char* kBanner[17] = {
    "# ==============================================================================",
    "#",
    "#      @   @    @@@    @       @   @   @@@@@   @   @",
    "#      @   @   @   @   @       @   @   @        @ @",
    "#      @@@@@   @@@@@   @       @   @   @@@@      @",
    "#      @   @   @   @   @        @ @    @        @ @",
    "#      @   @   @   @   @@@@@     @     @@@@@   @   @",
    "#",
    "#           ..*****..                       ..*****..",
    "#        :::         ::::                :::         ::::",
    "#       :                :::         ::::                :::         :::",
    "#                           ..*****..                       ..*****..",
    "#",
    "#      O R V E L   D R A V I K",
    "#      network renderer",
    "#",
    "# ==============================================================================",
};

// The EQ members one group of EQ keys acts on: a DAC entry's or the general section's.
struct EqTarget {
  // References, so an EqTarget may be passed by value or built in the call and still writes into
  // the caller's record. It must not outlive that record.
  bool& enabled;
  bool& separate;
  EqChannel& left;
  EqChannel& right;
  double& preamp;
};

// atof: the leading number of text, 0 when there is none.
double leading_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The whole text must be a decimal number: [sign] digits [. digits] [exponent], or with the
// digits only after the point.
bool whole_double(const std::string& text, double& out) {
  // Checks the form by hand because strtod alone would also take "inf", "nan", hexadecimal and a
  // number with text after it. "-3.5" and ".5" pass; ".", "1e" and "-3 dB" fail. On failure out
  // keeps its value. The size of the number is not judged here; that is left to the caller's range
  // check.
  size_t i = 0;
  const size_t n = text.size();
  auto digits = [&] {
    const size_t start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < n && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != n) return false;
  out = std::strtod(text.c_str(), nullptr);
  return true;
}

// Returns at least one field, so fields[0] exists even for an empty value. "on, 18,24" gives "on",
// "18" and "24"; a comma at the end adds an empty field.
std::vector<std::string> split_fields(const std::string& value) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    fields.push_back(trim(std::string_view(value).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// Shared by the general and the DAC keys, so both accept the same EQ keys. apply_eq_key relies on
// this test: whatever it does not recognise itself it treats as an eqBand key. A new EQ key has to
// be added in both places.
bool is_eq_key(const std::string& key) {
  return key == "eqEnabled" || key == "eqChannels" || key == "eqPreampDb" ||
         key == "eqPreamp" || key.starts_with("eqSubsonic") || key.starts_with("eqBand");
}

std::string format_fixed6(double value) {
  char buffer[64];
  format_text(buffer, sizeof buffer, "%f", value);
  return buffer;
}

// A value that is no number or out of range leaves the preamp as it was. The range is checked
// before rounding: -3.26 is stored as -3.3, but -12.04 is refused although it would round to -12.
void apply_eq_preamp(const std::string& key, const std::string& value, double& preamp) {
  double db = 0;
  std::string reason;
  if (!whole_double(value, db)) {
    reason = "preamp: not a number";
  } else {
    reason = check_eq_preamp(db);
  }
  if (!reason.empty()) {
    config_warning(key + ": " + reason + " - left at " + format_fixed6(preamp) + " dB");
    return;
  }
  preamp = round_eq_1(db);
}

// All checks come before the first assignment, so a refused line leaves the channel unchanged and
// does not mix old and new values.
void apply_eq_subsonic(const std::string& key, const std::string& value, EqTarget& eq) {
  // Only the exact key "eqSubsonicR" means the right channel. The plain "eqSubsonic" of a linked
  // EQ goes to the left one, which serves both channels while linked.
  EqChannel& channel = key == "eqSubsonicR" ? eq.right : eq.left;
  const std::vector<std::string> fields = split_fields(value);
  if (fields.size() < 3) {
    config_warning(key + " needs <on|off>,<Hz>,<dB per octave>");
    return;
  }
  // Lenient reading: "18 Hz" counts as 18. A text without a number gives 0, which
  // check_eq_subsonic then refuses because it is below 1 Hz.
  const double hz = leading_double(fields[1]);
  const int32_t slope = parse_int32(fields[2]);
  const std::string reason = check_eq_subsonic(hz, slope);
  if (!reason.empty()) {
    config_warning(key + ": " + reason + " - left off");
    return;
  }
  channel.subsonicOn = parse_bool(fields[0]);
  channel.subsonicHz = round_eq_1(hz);
  channel.subsonicSlope = slope;
}

bool band_type_from_word(const std::string& word, uint32_t& type) {
  // The position of a word is the type number stored in EqBand, so the order must stay in step
  // with band_type_word, which turns the number back into the word. The comparison is exact, upper
  // and lower case included.
  static constexpr const char* kWords[] = {"peak", "lowshelf", "highshelf"};
  for (uint32_t i = 0; i < 3; ++i) {
    if (word == kWords[i]) {
      type = i;
      return true;
    }
  }
  return false;
}

void apply_eq_band(const std::string& key, const std::string& value, EqTarget& eq) {
  // Keys without a side letter go to the left channel, as with the subsonic filter.
  EqChannel& channel = key.starts_with("eqBandR") ? eq.right : eq.left;
  // "eqBand" is six characters long, so key[6] is either the side letter or the first digit of the
  // number: "eqBandR12" is read from position 7 as band 12, "eqBand3" from position 6 as band 3.
  const bool sided = key.size() > 6 && (key[6] == 'L' || key[6] == 'R');
  const int32_t number = parse_int32(std::string_view(key).substr(sided ? 7 : 6));
  if (number < 1 || number > 20) {
    config_warning("EQ band number must be 1-20: " + key);
    return;
  }
  const std::vector<std::string> fields = split_fields(value);
  if (fields.size() < 4) {
    config_warning(key + " needs <type>,<Hz>,<dB>,<Q>");
    return;
  }
  EqBand band;
  if (!band_type_from_word(fields[0], band.type)) {
    config_warning(key + ": type must be peak, lowshelf or highshelf");
    return;
  }
  // A field that holds no number becomes 0. For the frequency and the Q that is out of range and
  // drops the band, but for the gain 0 dB is a valid value.
  band.freq = leading_double(fields[1]);
  band.gain = leading_double(fields[2]);
  band.q = leading_double(fields[3]);
  // The fifth field is optional and only "off" has a meaning. The writer adds it just for bands
  // that are off, so a line with four fields is a band in use.
  band.on = !(fields.size() > 4 && fields[4] == "off");
  // Checked before rounding, so a value just outside a limit is refused even if rounding would
  // bring it back in.
  const std::string reason = check_eq_band(band);
  if (!reason.empty()) {
    config_warning(key + ": " + reason + " - band left out");
    return;
  }
  round_eq_band(band);
  // A later line with the same side and number replaces the earlier band. Gaps in the numbering
  // are allowed.
  channel.bands[number] = band;
}

// Expects a key that is_eq_key accepted. The order of the tests does not matter for the result,
// except that the band case has to stay last because it takes everything left over.
void apply_eq_key(const std::string& key, const std::string& value, EqTarget eq) {
  if (key == "eqEnabled") {
    eq.enabled = parse_bool(value);
  } else if (key == "eqChannels") {
    // Any word other than "separate" means linked.
    eq.separate = value == "separate";
  } else if (key == "eqPreampDb") {
    // older key, superseded by eqPreamp
  } else if (key == "eqPreamp") {
    apply_eq_preamp(key, value, eq.preamp);
  } else if (key.starts_with("eqSubsonic")) {
    apply_eq_subsonic(key, value, eq);
  } else {
    apply_eq_band(key, value, eq);
  }
}

void apply_general_key(Config& c, const std::string& key, const std::string& value) {
  if (is_eq_key(key)) {
    // Tells read_config_file that these values may have to move into the entry of the DAC in use,
    // because apply_dac_settings overwrites the active EQ members right after the lines are read.
    c.eqInGeneralSection = true;
    apply_eq_key(key, value, {c.eqEnabled, c.eqSeparate, c.eqLeft, c.eqRight, c.eqPreamp});
  } else if (key == "friendlyName") {
    c.friendlyName = value;
  } else if (key == "udn") {
    c.udn = value;
  } else if (key == "httpPort") {
    c.httpPort = parse_uint32(value);
  } else if (key == "eventPort") {
    c.eventPort = parse_uint32(value);
  } else if (key == "bindIp") {
    c.bindIp = value;
  } else if (key == "compatibleProtocolInfo") {
    c.compatibleProtocolInfo = parse_bool(value);
  } else if (key == "tlsVerify") {
    c.tlsVerify = parse_bool(value);
  } else if (key == "openHome") {
    c.openHome = parse_bool(value);
  } else if (key == "logFile") {
    c.logFile = value;
  } else if (key == "debug") {
    c.debug = parse_bool(value);
  } else if (key == "engineLogLevel") {
    c.engineLogLevel = parse_int32(value);
  } else if (key == "imagesDir") {
    c.imagesDir = value;
  } else if (key == "outputDevice") {
    c.outputDevice = value;
  } else if (key == "idleTimeoutSec") {
    c.idleTimeoutSec = parse_int32(value);
  } else if (key == "pinCores") {
    c.pinCores = parse_bool(value);
  } else if (key == "streamBufMb") {
    c.streamBufMb = parse_uint32(value);
  } else if (key == "outputBufMb") {
    c.outputBufMb = parse_uint32(value);
  } else if (key == "bufferMaxWaitSec") {
    // Read as signed, so that a negative number fails the range test instead of turning into a
    // huge unsigned one. A refused value leaves the member as it was, which is 15 in a fresh
    // Config.
    const int32_t seconds = parse_int32(value);
    if (seconds >= 1 && seconds <= 300) {
      c.bufferMaxWaitSec = static_cast<uint32_t>(seconds);
    } else {
      config_warning("bufferMaxWaitSec must be 1-300 - using 15");
    }
  } else if (key == "updateMode") {
    c.updateMode = value;
  } else {
    // Only a warning, and reading goes on. The line is not kept in the Config, so the next time
    // the file is written from one it disappears.
    config_warning("Unknown setting in ini file: " + key);
  }
}

void apply_dac_key(DacSettings& d, const std::string& key, const std::string& value) {
  if (is_eq_key(key)) {
    // Set by any EQ key, even one whose value is then refused. From here on the section counts as
    // having its own EQ, and an EQ in the general section no longer applies to this DAC.
    d.eqGiven = true;
    apply_eq_key(key, value, {d.eqEnabled, d.eqSeparate, d.eqLeft, d.eqRight, d.eqPreamp});
  } else if (key == "backendPriority") {
    // Only the exact word "wasapi" chooses WASAPI; any other value puts WDM-KS first.
    d.wdmksFirst = value != "wasapi";
  } else if (key == "latencyMs") {
    d.latencyMs = parse_int32(value);
  } else if (key == "maxBitDepth") {
    d.maxBitDepth = parse_int32(value);
  } else if (key == "bitDepthMode") {
    d.bitDepthMode = parse_bool(value);
  } else if (key == "maxSampleRate") {
    d.maxSampleRate = parse_int32(value);
  } else if (key == "autoDownsample") {
    d.autoDownsample = parse_bool(value);
  } else if (key == "dsd") {
    d.dsdAsDoP = value == "dop";
  } else if (key == "enableDoP") {
    // The older form of "dsd". Both keys set the same member, so the later line in the section
    // wins; the writer puts out only "dsd".
    d.dsdAsDoP = parse_bool(value);
    d.olderDopKey = true;
  } else {
    config_warning("Unknown DAC setting in ini file: " + key);
  }
}

// A value that holds a line break would become lines of its own when read back.
std::string one_line(std::string_view value) {
  // For example, a friendlyName of "Den", a line break and "debug=1" is written as "Dendebug=1" on
  // one line, where otherwise the second part would be read back as the debug setting.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

bool is_blank_or_comment(const std::string& trimmed) {
  // The test for empty must come first, as the others look at the first character. Callers use
  // this too: a line that gets past it has a line[0].
  return trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';';
}

// The name between the brackets of a trimmed section line "[name]", up to the last "]": a
// device name may hold one ("[DAC Out [Front]]"); an unclosed one runs to the end.
std::string section_name(const std::string& trimmed) {
  // Needs a text that begins with "[". For "[DAC Out [Front]]" the last bracket is at 16, so the
  // 15 characters from position 1 are taken, which gives "DAC Out [Front]".
  const size_t close = trimmed.rfind(']');
  return trim(std::string_view(trimmed).substr(
      1, close == std::string::npos ? std::string::npos : close - 1));
}

// Applies the lines in file order on top of what config already holds, so of two lines with the
// same key the later one wins. Section names other than DAC ones are not told apart: a general key
// is accepted under any of them or before the first, and such a header only ends an open DAC
// section.
void apply_lines(Config& config, std::string_view text) {
  DacSettings* dac = nullptr;  // the open DAC section; map nodes stay put
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // without the CRs inside it, as the writer leaves them out: what is read is what a
    // save writes back
    const std::string line = one_line(trim(text.substr(start, end - start)));
    start = end + 1;
    if (is_blank_or_comment(line)) continue;
    if (line[0] == '[') {
      const std::string name = section_name(line);
      if (name.starts_with("DAC ")) {
        // Creates an entry with default values when the key is new. A second section whose name
        // gives the same key, with or without "wdmks:", continues the entry and does not start
        // afresh.
        dac = &config.dacs[dac_key(std::string_view(name).substr(4))];
      } else {
        dac = nullptr;
      }
      continue;
    }
    // Splits at the first "=", so a value may contain more of them. Lines without one are passed
    // over without a warning.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim(std::string_view(line).substr(0, equals));
    const std::string value = trim(std::string_view(line).substr(equals + 1));
    if (dac) {
      apply_dac_key(*dac, key, value);
    } else {
      apply_general_key(config, key, value);
    }
  }
}

// Where a new general line goes: after every general line there is, so that it is read after
// them. That is the end of the text, or, when the text ends in DAC sections, the start of
// the blank and comment lines that lead into the first of them.
size_t general_end(std::string_view text) {
  // For "a=1", a blank line, "[DAC X]" and "dsd=pcm", each ended by a single LF, the blank line
  // starts at 4 and the section at 5. lead is 4 when the section is met, so the result is 4 and a
  // new line lands right after "a=1".
  bool in_dac = false;
  size_t lead = std::string_view::npos;       // blank and comment lines since the last line
  size_t dac_start = std::string_view::npos;  // of the DAC sections that end the text
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    if (is_blank_or_comment(line)) {
      // Keeps the start of the first line in a run of blank and comment lines; later lines of the
      // same run must not move it.
      if (lead == std::string_view::npos) lead = start;
    } else {
      if (line[0] == '[') {
        const bool dac = section_name(line).starts_with("DAC ");
        // Set only on the step from general into DAC sections, so several DAC sections in a row
        // keep the start of the first. After a general section has come between, the next DAC
        // section sets it anew.
        if (dac && !in_dac) dac_start = lead != std::string_view::npos ? lead : start;
        in_dac = dac;
      }
      lead = std::string_view::npos;
    }
    start = end + 1;
  }
  // in_dac is true only after a DAC header was seen, so dac_start has been set whenever it is
  // returned.
  return in_dac ? dac_start : text.size();
}

// "%g" keeps six significant digits and drops trailing zeros. That is enough for EQ values after
// rounding: 12345.6 Hz needs exactly six and a Q of 30 at most with three decimals needs five, so
// reading back gives the same value.
std::string format_g(double value) {
  char buffer[64];
  format_text(buffer, sizeof buffer, "%g", value);
  return buffer;
}

// The reverse of band_type_from_word; a number it does not know is written as "peak".
const char* band_type_word(uint32_t type) {
  switch (type) {
    case 1: return "lowshelf";
    case 2: return "highshelf";
    default: return "peak";
  }
}

// Collects lines, each ended with CR LF as the Windows text mode writes them.
struct Lines {
  std::string text;
  // Writes the text as it is. A caller that puts a stored name into the line has to pass it
  // through one_line first, as add_dac_section does.
  void add(std::string_view line) {
    text.append(line);
    text.append("\r\n");
  }
  // The value is cleared of line breaks here, so callers can pass any stored text. The key is not,
  // and is expected to be a plain name.
  void add(std::string_view key, std::string_view value) {
    text.append(key);
    text.push_back('=');
    text.append(one_line(value));
    text.append("\r\n");
  }
  void flag(std::string_view key, bool value) { add(key, value ? "1" : "0"); }
  void number(std::string_view key, int64_t value) { add(key, std::to_string(value)); }
};

// Gives "on,18,24", the three fields apply_eq_subsonic asks for. A filter that is off is written
// as well, so its frequency and slope survive a save.
void add_subsonic(Lines& out, const char* key, const EqChannel& channel) {
  out.add(key, std::string(channel.subsonicOn ? "on" : "off") + "," +
                   format_g(channel.subsonicHz) + "," + std::to_string(channel.subsonicSlope));
}

// The map keeps the bands in order of their numbers. With the prefix "eqBandL", band 3 becomes
// "eqBandL3=peak,1000,-2.5,0.707", with ",off" at the end if it is not in use.
void add_bands(Lines& out, const char* prefix, const EqChannel& channel) {
  for (const auto& [number, band] : channel.bands) {
    out.add(prefix + std::to_string(number),
            std::string(band_type_word(band.type)) + "," + format_g(band.freq) + "," +
                format_g(band.gain) + "," + format_g(band.q) + (band.on ? "" : ",off"));
  }
}

// Writes the keys that apply_dac_key reads, with the same words. A new DAC setting needs a line in
// both, and in apply_dac_settings and save_active_dac, or it is lost on the way.
void add_dac_section(Lines& out, const std::string& key, const DacSettings& d) {
  out.add("");
  // Reading takes one "wdmks:" off a section's name: a key that begins with one keeps it.
  const std::string prefix = key.starts_with("wdmks:") ? "wdmks:" : "";
  // The key "wdmks:X" is written as "[DAC wdmks:wdmks:X]", from which dac_key makes "wdmks:X"
  // again.
  out.add("[DAC " + prefix + one_line(key) + "]");
  out.add("backendPriority", d.wdmksFirst ? "wdmks" : "wasapi");
  out.number("latencyMs", d.latencyMs);
  out.number("maxBitDepth", d.maxBitDepth);
  out.flag("bitDepthMode", d.bitDepthMode);
  out.number("maxSampleRate", d.maxSampleRate);
  out.flag("autoDownsample", d.autoDownsample);
  out.add("dsd", d.dsdAsDoP ? "dop" : "pcm");
  // Any EQ line would set eqGiven at the next read, so an entry without its own EQ has to be
  // written without one to stay that way.
  if (!d.eqGiven) return;
  out.flag("eqEnabled", d.eqEnabled);
  out.add("eqChannels", d.eqSeparate ? "separate" : "linked");
  out.add("eqPreamp", format_g(d.eqPreamp));
  // While linked, only the left channel is written, under keys without a side letter. Values in
  // eqRight are therefore not saved and come back as defaults.
  if (d.eqSeparate) {
    add_subsonic(out, "eqSubsonicL", d.eqLeft);
    add_bands(out, "eqBandL", d.eqLeft);
    add_subsonic(out, "eqSubsonicR", d.eqRight);
    add_bands(out, "eqBandR", d.eqRight);
  } else {
    add_subsonic(out, "eqSubsonic", d.eqLeft);
    add_bands(out, "eqBand", d.eqLeft);
  }
}

}  // namespace

// Reads on top of the values already in config: general settings the file does not name keep them.
// If the file cannot be read, the result is false and config is untouched.
bool read_config_file(Config& config, const std::string& path) {
  const std::optional<std::string> text = platform::read_file(path);
  if (!text) return false;
  apply_lines(config, *text);

  // The general section's EQ as read, before the DAC's entry overwrites the active values.
  const bool enabled = config.eqEnabled;
  const bool separate = config.eqSeparate;
  EqChannel left = config.eqLeft;
  EqChannel right = config.eqRight;

  // Needs all lines applied first, since outputDevice may stand anywhere among the general lines.
  const std::string key = dac_key(config.outputDevice);
  // Overwrites every per-DAC active member, with defaults if the DAC has no entry, and may give
  // outputDevice the prefix its entry asks for.
  apply_dac_settings(config, key);
  if (config.eqInGeneralSection) {
    const auto entry = config.dacs.find(key);
    // An entry that has its own EQ wins over the general section.
    if (entry == config.dacs.end() || !entry->second.eqGiven) {
      // An older file kept its EQ in the general section: move it into the DAC's entry.
      config.eqEnabled = enabled;
      config.eqSeparate = separate;
      config.eqLeft = std::move(left);
      config.eqRight = std::move(right);
      // Stores all the active members, not just the EQ. The others were filled from the same entry
      // or from defaults a moment ago. This changes only the record in memory; the file follows
      // when the Config is next written.
      save_active_dac(config);
    }
  }
  return true;
}

// The result of the read is not passed on: a file that cannot be read gives a plain default Config
// with the path set. autoDownsample is then true as in Config, whereas a file that was read but
// has no entry for the DAC gives the false of DacSettings.
Config reload_config(const std::string& path) {
  Config config;
  config.iniPath = path;
  read_config_file(config, path);
  return config;
}

// Builds the whole file from the members, so comments and unknown keys added by hand are not
// carried over. The active DAC values are not written: only the entries in dacs are, so a change
// to an active value needs save_active_dac first. Members set from the command line are left out
// too.
std::string format_config_file(const Config& c) {
  Lines out;
  for (const char* line : kBanner) out.add(line);
  out.add("#");
  out.add("# Orvel Dravik Network Renderer settings. Lines starting with # are comments.");
  out.add("# Written by the setup page - make changes there:");
  out.add("#   http://<this PC>:" + std::to_string(c.httpPort) + "/renderer/setup");
  out.add("# (Only edit this file by hand if the page cannot be reached, e.g. its");
  out.add("# port is taken by another program; restart Halvex afterwards.)");
  out.add("");
  out.add("[UPnP]");
  out.add("# Name shown in control points. Empty = \"Orvel Dravik Network Renderer "
          "(<computer name>)\".");
  out.add("friendlyName", c.friendlyName);
  out.add("# Device identity. Generated on first run - leave it alone so control");
  out.add("# points keep recognising this renderer.");
  out.add("udn", c.udn);
  out.number("httpPort", c.httpPort);
  out.number("eventPort", c.eventPort);
  out.add("# LAN address to advertise. Empty = auto-detect.");
  out.add("bindIp", c.bindIp);
  out.add("# 1 = report only FLAC/WAV/MP3 as playable (the short list JPLAY's");
  out.add("# eventing was confirmed against). 0 = report every supported format.");
  out.flag("compatibleProtocolInfo", c.compatibleProtocolInfo);
  out.add("# 1 = check https servers' certificates (Tidal, Qobuz, ...) against");
  out.add("# the system CA bundle.");
  out.flag("tlsVerify", c.tlsVerify);
  out.add("# 1 = also offer OpenHome (the renderer keeps the playlist itself).");
  out.flag("openHome", c.openHome);
  out.add("");
  out.add("[Updates]");
  out.add("# When an Orvel Audio update is available: ask = ask on the setup page,");
  out.add("# all = install every update automatically (only when nothing plays).");
  out.add("updateMode", c.updateMode);
  out.add("");
  out.add("[Audio]");
  out.add("# \"default\", the start of a device name, an index from");
  out.add("# \"Halvex --list-devices\", or wdmks:<device> for WDM-KS.");
  out.add("outputDevice", c.outputDevice);
  out.add("# Release the audio device this many seconds after playback stops.");
  out.add("# 0 = never release it.");
  out.number("idleTimeoutSec", c.idleTimeoutSec);
  out.add("# 1 = UPnP, audio engine and the audio render thread each on their own");
  out.add("# cores, worked out from this PC's CPU (the core of logical processor 0");
  out.add("# left to " + platform::os_release().name + "). Not available below 4 cores.");
  out.flag("pinCores", c.pinCores);
  out.add("# Buffer sizes in MB: stream (default 512) and output (default 1024),");
  out.add("# up to what the free RAM allows (see the setup page).");
  out.number("streamBufMb", c.streamBufMb);
  out.number("outputBufMb", c.outputBufMb);
  out.add("# Network streams (Tidal, Qobuz, ...) on a slow connection: the longest");
  out.add("# wait, in seconds, to buffer before playing or after an auto-pause (1-300).");
  out.number("bufferMaxWaitSec", c.bufferMaxWaitSec);
  out.add("");
  out.add("[Logging]");
  out.add("# Empty = no log at all.");
  out.add("logFile", c.logFile);
  out.add("# 1 = verbose UPnP logging.");
  out.flag("debug", c.debug);
  out.add("# Audio engine: 0 warnings only, 1 info, 2 debug, 3 very verbose.");
  out.number("engineLogLevel", c.engineLogLevel);
  // The folder is written only when it is set and differs from "images" under exe_folder().
  if (!c.imagesDir.empty() && c.imagesDir != platform::path_join(exe_folder(), "images")) {
    out.add("");
    out.add("# Folder holding the logo (LogoOrvel.jpg).");
    out.add("imagesDir", c.imagesDir);
  }
  // The DAC sections must come last: after such a header apply_lines gives each key to that DAC
  // until another section opens, so a general key without a header of its own would be lost there.
  for (const auto& [key, dac] : c.dacs) add_dac_section(out, key, dac);
  // The text is a member of a local, which a plain return would copy.
  return std::move(out.text);
}

bool write_config_file(const Config& config, const std::string& path) {
  // Formatted before the lock, which is held only while the file is replaced. What the file holds
  // at that time is not looked at: the given record replaces it completely.
  const std::string text = format_config_file(config);
  std::lock_guard lock(ini_write_mutex);
  return platform::write_file_replace(path, text, platform::ReplaceMode::kWriteThrough);
}

// Reads, changes and writes under one lock, so a change made by another thread of this process
// through these functions cannot get lost in between. The mutex is not recursive: change must not
// call a function that writes an ini file here, or it would lock up. A file that cannot be read is
// written anew from defaults plus the change.
bool update_config_file(const std::string& path, const std::function<void(Config&)>& change) {
  std::lock_guard lock(ini_write_mutex);
  Config config = reload_config(path);
  change(config);
  return platform::write_file_replace(path, format_config_file(config), platform::ReplaceMode::kWriteThrough);
}

// Edits the text itself and does not go through a Config, so comments, unknown keys and the order
// of the file stay. Since the line comes after all general lines, it wins over an earlier one with
// the same key. A file that cannot be read gives false and none is created.
bool add_general_line(const std::string& path, std::string_view line) {
  std::lock_guard lock(ini_write_mutex);
  std::optional<std::string> text = platform::read_file(path);
  if (!text) return false;
  const size_t at = general_end(*text);
  std::string added;
  // At position 0 there is no line before the new one to end.
  if (at > 0 && (*text)[at - 1] != '\n') added = "\r\n";  // the last line had no end
  added.append(one_line(line)).append("\r\n");
  text->insert(at, added);
  return platform::write_file_replace(path, *text, platform::ReplaceMode::kWriteThrough);
}
