// EQ settings: JSON, the band and subsonic fields of the form, the curve limit and the
// switch of the running engine.
#include "renderer/setup/eq_settings.h"

#include <httplib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/config/dac_settings.h"
#include "common/config/ini_file.h"
#include "common/log.h"
#include "common/text.h"
#include "engine/decode/eq.h"
#include "engine/engine_config.h"
#include "engine/engine_main.h"
#include "renderer/host/engine_client.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/setup_routes.h"

namespace {

// Turns EQ settings into JSON and form fields back into EQ settings, and switches the EQ of the
// running engine. Form text is cut by split, its numbers are read and checked, and only then
// rounded; a channel changes only after its whole field has passed, otherwise a message goes into
// the caller's SetupErrors. The parsers call neither the gain limit nor the comparison, so a
// caller that wants them has to ask for them itself. set_eq_enabled is the one function here that
// reaches the engine and the ini file.
constexpr double kGainLimitDb = 6.05;  // the message names +6
// The message in parse_bands_field spells this number out, so the two have to change together.
constexpr int kMaxBands = 20;

// Keeps empty parts: n separators always give n + 1 parts, so "a,,b" gives three and an empty text
// gives one empty part. Callers can therefore index the parts after testing only their count.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The reverse of band_type_of for 0 to 2; any other number is written as "peak" too.
const char* band_type_word(uint32_t type) {
  switch (type) {
    case 1: return "lowshelf";
    case 2: return "highshelf";
    default: return "peak";
  }
}

// 0 peak, 1 low shelf, 2 high shelf; 3 (invalid) for any other word.
uint32_t band_type_of(const std::string& word) {
  if (word == "peak") return 0;
  if (word == "lowshelf") return 1;
  if (word == "highshelf") return 2;
  return 3;
}

// The band numbered n from its five parts; an empty text when it is valid.
std::string read_band(const std::string& piece, int n, EqBand& band) {
  const std::string prefix = "band " + std::to_string(n) + ": ";
  const std::vector<std::string> parts = split(piece, ',');
  // Parts after the fifth are ignored.
  if (parts.size() < 5) return prefix + "incomplete";
  band.type = band_type_of(parts[0]);
  if (!whole_real(parts[1], band.freq) || !whole_real(parts[2], band.gain) ||
      !whole_real(parts[3], band.q)) {
    return prefix + "not a number";
  }
  band.on = parts[4] == "1";
  // The check sees the values as typed and the rounding follows it, so a value just outside a
  // limit can't be rounded into the range first.
  const std::string reason = check_eq_band(band);
  if (!reason.empty()) return prefix + reason;
  round_eq_band(band);
  return {};
}

}  // namespace

// Leaves out untouched when it returns false.
bool whole_real(const std::string& text, double& out) {
  if (text.empty()) return false;
  const char* start = text.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so a value left by an earlier call
  // would make a good number fail.
  errno = 0;
  const double value = std::strtod(start, &end);
  // Finite values only: "nan", "inf" and a number beyond the range of a double are text a
  // range test could not be trusted with.
  if (end != start + text.size() || !std::isfinite(value) || errno == ERANGE) return false;
  out = value;
  return true;
}

// The band numbers are not written; the place in the array stands for them, as the map is walked
// in ascending order.
std::string eq_channel_json(const EqChannel& channel) {
  std::string out = "{\"bands\":[";
  bool first = true;
  for (const auto& [number, band] : channel.bands) {
    if (!first) out += ',';
    first = false;
    out += "{\"type\":" + json_text(band_type_word(band.type)) +
           ",\"freq\":" + json_real(band.freq) + ",\"gain\":" + json_real(band.gain) +
           ",\"q\":" + json_real(band.q) + ",\"on\":" + json_bool(band.on) + "}";
  }
  out += "],\"subsonic\":{\"on\":" + std::string(json_bool(channel.subsonicOn)) +
         ",\"hz\":" + json_real(channel.subsonicHz) +
         ",\"slope\":" + std::to_string(channel.subsonicSlope) + "}}";
  return out;
}

std::string eq_json(bool enabled, bool separate, const EqChannel& left, const EqChannel& right,
                    double preamp) {
  return "{\"enabled\":" + std::string(json_bool(enabled)) +
         ",\"separate\":" + json_bool(separate) + ",\"preamp\":" + json_real(preamp) +
         ",\"L\":" + eq_channel_json(left) + ",\"R\":" + eq_channel_json(right) + "}";
}

// The field "1,20,24" means on, 20 Hz, slope 24. Values are collected in locals and reach the
// channel only when there is no message.
void parse_subsonic_field(const httplib::Request& request, const std::string& key,
                          EqChannel& channel, const std::string& label, SetupErrors& errors) {
  if (!has_field(request, key)) return;
  const std::vector<std::string> parts = split(field_text(request, key), ',');
  std::string message;
  double hz = 0;
  int32_t slope = 0;
  if (parts.size() < 3) {
    message = label + ": incomplete";
  } else if (!whole_real(parts[1], hz)) {
    message = label + ": subsonic filter frequency: not a number";
  } else {
    slope = parse_int32(parts[2]);
    const std::string reason = check_eq_subsonic(hz, slope);
    if (!reason.empty()) message = label + ": " + reason;
  }
  if (!message.empty()) {
    // Both channels share this key, so when both fail, the message of the channel parsed last
    // remains; the label tells which one it is.
    errors["eqSubsonic"] = message;
    return;
  }
  channel.subsonicOn = parts[0] == "1";
  channel.subsonicHz = round_eq_1(hz);
  channel.subsonicSlope = slope;
}

void parse_bands_field(const httplib::Request& request, const std::string& key,
                       EqChannel& channel, const std::string& label, SetupErrors& errors) {
  // An absent field keeps the bands, whereas a field that is present but empty goes through the
  // loop without adding any and so clears them.
  if (!has_field(request, key)) return;
  std::map<int32_t, EqBand> bands;
  int n = 0;
  for (const std::string& piece : split(field_text(request, key), ';')) {
    // Empty pieces are skipped before the count, so a trailing ";" does no harm and the bands are
    // numbered from 1 without gaps: "a;;b" gives bands 1 and 2.
    if (piece.empty()) continue;
    ++n;
    std::string message;
    EqBand band;
    if (n > kMaxBands) {
      message = "at most 20 bands";
    } else {
      message = read_band(piece, n, band);
    }
    if (!message.empty()) {
      errors["eqBands"] = label + ", " + message;
      return;
    }
    bands[n] = band;
  }
  channel.bands = std::move(bands);
}

bool eq_channel_equal(const EqChannel& a, const EqChannel& b) {
  if (a.subsonicOn != b.subsonicOn || a.subsonicHz != b.subsonicHz ||
      a.subsonicSlope != b.subsonicSlope || a.bands.size() != b.bands.size()) {
    return false;
  }
  // The sizes are equal at this point, so testing only x against its end keeps y in range as well.
  // Maps iterate in key order, so equal channels meet pair by pair.
  for (auto x = a.bands.begin(), y = b.bands.begin(); x != a.bands.end(); ++x, ++y) {
    const EqBand& p = x->second;
    const EqBand& q = y->second;
    if (x->first != y->first || p.type != q.type || p.freq != q.freq || p.gain != q.gain ||
        p.q != q.q || p.on != q.on) {
      return false;
    }
  }
  return true;
}

std::string eq_gain_limit_message(const EqChannel& channel) {
  EngineEqChannel engine_channel;
  eq_channel_for_engine(channel, &engine_channel);
  double freq = 0;
  const double level = eq_peak_gain(engine_channel, &freq);
  // The limit lies slightly above 6 to agree with the one decimal of the message: 6.04 would print
  // as +6.0 and passes, while anything refused prints as +6.1 or more.
  if (level <= kGainLimitDb) return {};
  char text[200];
  format_text(text, sizeof text,
              "the bands together reach +%.1f dB at %.0f Hz; the most allowed is +%.0f dB - "
              "lower or narrow the bands",
              level, freq, 6.0);
  return text;
}

void set_eq_enabled(const Config& running, const httplib::Request& request,
                    httplib::Response& response) {
  const bool on = field_text(request, "on") == "1";
  // The engine is asked before anything is saved, so the answer -1 ends the request with the ini
  // file untouched. The answers 1 and -2 still lead to a save and only add a sentence to the
  // reply.
  const int32_t answer = engine_set_eq(on);
  if (answer == -1) {
    send_json(response,
              R"({"ok":false,"message":"No EQ bands are saved that change anything: add bands and Save first."})",
              400);
    return;
  }
  // Starts from the reloaded settings rather than from running, so that the write doesn't put back
  // older values for settings that have nothing to do with this switch.
  Config config = reload_config(running.iniPath);
  if (config.udn.empty()) config.udn = running.udn;
  config.eqEnabled = on;
  // Has to come after eqEnabled is set and before the write, so that it works with the new value.
  save_active_dac(config);
  if (!write_config_file(config, running.iniPath)) {
    engine_set_eq(!on);
    send_write_failed(response, running.iniPath);
    return;
  }
  if (logging_on()) {
    log_line(LOG_INFO, "setup",
             std::string("EQ switched ") + (on ? "on" : "off") + " from the setup page by " +
                 request.remote_addr);
  }
  std::string message = std::string("EQ ") + (on ? "on" : "off") + ".";
  if (answer == 1) {
    message += " This track can't be decoded again: the change applies from the next track.";
  } else if (answer == -2) {
    message += " The audio engine is not running: applies when it starts.";
  }
  send_json(response, "{\"ok\":true,\"message\":" + json_text(message) + "}", 200);
}
