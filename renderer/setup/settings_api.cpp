// Settings API: the settings JSON and the save with its engine or whole restart.
#include "renderer/setup/settings_api.h"

#include <httplib.h>

#include "common/config/config.h"
#include "common/config/dac_settings.h"
#include "common/config/ini_file.h"
#include "common/cpu_layout.h"
#include "common/log.h"
#include "common/service.h"
#include "common/settings_file.h"
#include "renderer/host/dac_watch.h"
#include "renderer/host/engine_host.h"
#include "renderer/setup/devices.h"
#include "renderer/setup/eq_settings.h"
#include "renderer/setup/restarts.h"
#include "renderer/setup/settings_form.h"
#include "renderer/setup/setup_json.h"
#include "renderer/setup/setup_routes.h"

namespace {

// Settings are served from and saved to a Config reloaded from the ini file on each request, while
// the running Config supplies facts in force now, such as the UDN and the file's path. Replies are
// built as text: member() joins a name to an already encoded value, and the object builders nest
// up to settings_json. A save goes through reload, form, DAC adjustments, file write and restart
// in that order, and an error in the form or the write ends it before anything restarts.
constexpr const char* kVersion = "0.6.7";

// json_value is inserted as it stands, so text must have gone through json_text first. The first
// member of an object passes true to leave out the comma: member("a", "1", true) + member("b",
// "2") gives "a":1,"b":2.
std::string member(const char* name, const std::string& json_value, bool first = false) {
  return std::string(first ? "" : ",") + "\"" + name + "\":" + json_value;
}

std::string number(int64_t value) { return std::to_string(value); }

// Keys are those the form reader filed its messages under; an empty map gives {}.
std::string errors_json(const SetupErrors& errors) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, message] : errors) {
    if (!first) out += ',';
    first = false;
    out += json_text(key) + ":" + json_text(message);
  }
  return out + "}";
}

std::string settings_object(const Config& c) {
  std::string out = "{";
  out += member("friendlyName", json_text(c.friendlyName), true);
  out += member("outputDevice", json_text(c.outputDevice));
  out += member("latencyMs", number(c.latencyMs));
  out += member("maxBitDepth", number(c.maxBitDepth));
  out += member("nativeBitDepth", json_bool(c.bitDepthMode));
  out += member("idleTimeoutSec", number(c.idleTimeoutSec));
  out += member("maxSampleRate", number(c.maxSampleRate));
  out += member("autoDownsample", json_bool(c.autoDownsample));
  // Shown as off on a processor below the minimum even when the ini file says on.
  // apply_settings_form applies the same rule when saving.
  out += member("pinCores", json_bool(c.pinCores && cpu_info().meets_minimum));
  out += member("enableDoP", json_bool(c.dsdAsDoP));
  out += member("eq", eq_json(c.eqEnabled, c.eqSeparate, c.eqLeft, c.eqRight, c.eqPreamp));
  out += member("profiles", profiles_json(c));
  out += member("streamBufMb", number(c.streamBufMb));
  out += member("outputBufMb", number(c.outputBufMb));
  out += member("httpPort", number(c.httpPort));
  out += member("eventPort", number(c.eventPort));
  out += member("bindIp", json_text(c.bindIp));
  out += member("compatibleProtocolInfo", json_bool(c.compatibleProtocolInfo));
  out += member("tlsVerify", json_bool(c.tlsVerify));
  out += member("openHome", json_bool(c.openHome));
  // There is no separate flag in the Config: file logging is on exactly when a path is set.
  out += member("logToFile", json_bool(!c.logFile.empty()));
  out += member("logFile", json_text(c.logFile));
  out += member("debug", json_bool(c.debug));
  out += member("engineLogLevel", number(c.engineLogLevel));
  return out + "}";
}

}  // namespace

// Commas between DACs are placed here because member() only handles those inside one object. With
// no saved DAC the result is {}.
std::string profiles_json(const Config& config) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, d] : config.dacs) {
    if (!first) out += ',';
    first = false;
    out += json_text(key) + ":{";
    out += member("backend", json_text(d.wdmksFirst ? "wdmks" : "wasapi"), true);
    out += member("latencyMs", number(d.latencyMs));
    out += member("maxBitDepth", number(d.maxBitDepth));
    out += member("nativeBitDepth", json_bool(d.bitDepthMode));
    out += member("maxSampleRate", number(d.maxSampleRate));
    out += member("autoDownsample", json_bool(d.autoDownsample));
    out += member("enableDoP", json_bool(d.dsdAsDoP));
    out += member("eq", eq_json(d.eqEnabled, d.eqSeparate, d.eqLeft, d.eqRight, d.eqPreamp));
    out += "}";
  }
  return out + "}";
}

std::string cpu_json() {
  const CpuInfo& cpu = cpu_info();
  std::string out = "{";
  out += member("name", json_text(cpu.name), true);
  out += member("physical", number(cpu.physical));
  out += member("logical", number(cpu.logical));
  out += member("hybrid", json_bool(cpu.hybrid));
  out += member("minCores", number(kMinPhysicalCores));
  out += member("meetsMinimum", json_bool(cpu.meets_minimum));
  out += member("perfCores", number(cpu.performance_cores));
  out += member("eCores", number(cpu.efficiency_cores));
  out += member("layoutText", json_text(cpu.description));
  return out + "}";
}

std::string ram_json() {
  const RamFigures ram = setup_ram_figures();
  const EngineStartReport report = engine_start_report();
  // RAM left for everything else: a quarter of the installed amount plus 50 MB. This, the engine
  // share and the sum below must match check_buffer_budget, or the page would offer sizes that the
  // save refuses.
  const int64_t kept = static_cast<int64_t>(ram.installedMb / 4 + 50);
  // A running engine already holds its buffers, and free RAM does not include them, so they are
  // added back. The stream figure counts twice, the output figure once.
  const int64_t engine_mb =
      report.running ? 2 * static_cast<int64_t>(report.memoryMb[4]) + report.memoryMb[5] : 0;
  // With 16384 MB installed, 8000 free and a running engine at 256 stream and 128 output: kept is
  // 4146, the engine share 640, and 8000 + 640 - 4146 leaves 4494. The signed type matters, since
  // little free RAM makes this negative and the reply then shows 0.
  const int64_t buffers_max = static_cast<int64_t>(ram.freeMb) + engine_mb - kept;
  std::string out = "{";
  out += member("totalMb", number(static_cast<int64_t>(ram.totalMb)), true);
  out += member("installedMb", number(static_cast<int64_t>(ram.installedMb)));
  out += member("freeMb", number(static_cast<int64_t>(ram.freeMb)));
  out += member("keptMb", number(kept));
  out += member("buffersMaxMb", number(buffers_max > 0 ? buffers_max : 0));
  out += member("minStreamMb", "32");
  out += member("minOutputMb", "32");
  // A start report arrived: the memory figures of its frame are there.
  const bool known = report.complete || report.running || !report.message.empty();
  out += member("engineKnown", json_bool(known));
  out += member("engineRunning", json_bool(report.running));
  // Sent whatever state the report is in; engineKnown tells the reader whether a report stands
  // behind these figures.
  out += member("streamMb", number(report.memoryMb[4]));
  out += member("outputMb", number(report.memoryMb[5]));
  out += member("reduced", json_bool(report.reduced));
  out += member("belowMinimum", json_bool(report.belowMinimum));
  out += member("startError", json_text(report.message));
  return out + "}";
}

// Only "settings" comes from fresh. The name, UDN, log state and path come from running, so after
// a save that awaits its restart the two halves can differ.
std::string settings_json(const Config& fresh, const Config& running) {
  std::string out = "{";
  out += member("version", json_text(kVersion), true);
  out += member("configPath", json_text(running.iniPath));
  out += member("defaultName", json_text(running.friendlyName));
  out += member("logViewable", json_bool(!running.logFile.empty()));
  out += member("udn", json_text(running.udn));
  out += member("defaultLogPath", json_text(default_log_path()));
  out += member("service", json_bool(running_as_service()));
  out += member("ram", ram_json());
  out += member("cpu", cpu_json());
  out += member("settings", settings_object(fresh));
  return out + "}";
}

void get_settings(const Config& running, httplib::Response& response) {
  send_json(response, settings_json(reload_config(running.iniPath), running), 200);
}

void save_settings(const Config& running, const std::string& address,
                   const httplib::Request& request, httplib::Response& response) {
  Config config = reload_config(running.iniPath);
  if (config.udn.empty()) config.udn = running.udn;  // a save never changes the identity
  // Copied after the UDN is filled in, so that this addition does not count as a change when the
  // two records are compared below.
  const Config before = config;
  SetupErrors errors;
  apply_settings_form(request, config, errors);
  // One bad field refuses the whole form. The valid fields were already stored, but only in this
  // local config, which is dropped here.
  if (!errors.empty()) {
    send_json(response,
              "{\"ok\":false,\"message\":\"Some settings are not valid.\",\"errors\":" +
                  errors_json(errors) + "}",
              400);
    return;
  }
  // The DSD handling follows the DAC: its saved entry, then what its listing declares.
  const std::string key = dac_key(config.outputDevice);
  // Compared by key, so the saved choice is looked up only when the DAC really changes. A DAC
  // without a saved entry starts with DoP off.
  if (key != dac_key(before.outputDevice)) {
    const auto entry = config.dacs.find(key);
    config.dsdAsDoP = entry != config.dacs.end() && entry->second.dsdAsDoP;
  }
  // 1 turns DoP on and 0 turns it off, both overriding the saved entry; a negative answer leaves
  // the value as it is.
  const int declared = dsd_declared(key);
  if (declared >= 0) config.dsdAsDoP = declared == 1;
  // Has to follow the DSD decision and precede the write, because the file is written from this
  // config.
  save_active_dac(config);
  if (!write_config_file(config, running.iniPath)) {
    send_write_failed(response, running.iniPath);
    return;
  }
  if (logging_on()) {
    log_line(LOG_INFO, "setup",
             "settings saved to " + running.iniPath + " from " + request.remote_addr);
  }
  // Built from the new record, since a changed port or bind address moves the page. An empty
  // bindIp falls back to the address the server runs with.
  const std::string url =
      restart_url(config.bindIp.empty() ? address : config.bindIp, config.httpPort);
  // The engine-only path answers after the engine has started or failed; the other path answers
  // first and restarts afterwards.
  if (same_host_settings(before, config)) {
    // The DAC in use may have changed: the shown name follows once the engine is up.
    restart_engine_and_reply(url, response, update_renderer_name);
    return;
  }
  send_json(response, "{\"ok\":true,\"restartUrl\":" + json_text(url) + "}", 200);
  schedule_restart();
}
