// RenderingControl actions: each turns into an engine-client request or a status read;
// changes raise ControlChanged so the LastChange follows the SOAP answer.
#include "renderer/playback/rendering_control.h"

#include <functional>

#include "common/soap_fault.h"
#include "common/text.h"
#include "engine/protocol.h"
#include "renderer/host/engine_client.h"
#include "renderer/playback/player_events.h"

namespace {

using Action = std::function<SoapArguments(const SoapArguments& in)>;

// Asks the engine anew on each call and keeps nothing, so two calls in a row may see different
// values. The result of engine_status is not looked at; callers get whatever the structure then
// holds.
EngineStatus current_status() {
  EngineStatus status;
  engine_status(&status);
  return status;
}

SoapArguments set_volume(const SoapArguments& in) {
  const auto it = in.find("DesiredVolume");
  if (it == in.end()) throw SoapFault("Missing DesiredVolume", 402);
  // Not range-checked: the engine plays the nearest bound of 0..100.
  engine_set_volume(leading_decimal(it->second));
  // Raised after the request has gone out, because the evented values are read back from the
  // engine status and not from the argument.
  playerevents::raise(playerevents::kControlChanged);
  return {};
}

SoapArguments get_volume(const SoapArguments&) {
  return {{"CurrentVolume", std::to_string(current_status().volume)}};
}

SoapArguments set_mute(const SoapArguments& in) {
  const auto it = in.find("DesiredMute");
  // A missing DesiredMute unmutes instead of raising a fault, unlike a missing DesiredVolume; so
  // does an unlisted text such as "on".
  const bool mute = it != in.end() && rendering_control_mute_text(it->second);
  engine_set_mute(mute ? 1 : 0);
  playerevents::raise(playerevents::kControlChanged);
  return {};
}

SoapArguments get_mute(const SoapArguments&) {
  return {{"CurrentMute", current_status().mute != 0 ? "1" : "0"}};
}

SoapArguments list_presets(const SoapArguments&) {
  return {{"CurrentPresetNameList", "FactoryDefaults"}};
}

// Whatever preset is named is accepted, with no engine request and no event.
SoapArguments select_preset(const SoapArguments&) { return {}; }

// Built on the first call, which C++ guards against concurrent callers, and only read afterwards,
// so the HTTP workers need no lock for it.
const std::map<std::string, Action>& action_table() {
  static const std::map<std::string, Action> table = {
      {"SetVolume", set_volume},       {"GetVolume", get_volume},
      {"SetMute", set_mute},           {"GetMute", get_mute},
      {"ListPresets", list_presets},   {"SelectPreset", select_preset},
  };
  return table;
}

}  // namespace

bool rendering_control_mute_text(std::string_view text) {
  // The whole text must match: " 1" and "tRUE" both read as false.
  for (const char* yes : {"1", "true", "True", "TRUE", "yes", "Yes", "YES"}) {
    if (text == yes) return true;
  }
  return false;
}

SoapArguments handle_rendering_control_action(const Config&, const std::string& action,
                                              const std::string& body) {
  const SoapArguments in = soap_arguments(body);
  const auto& table = action_table();
  const auto it = table.find(action);
  if (it == table.end()) throw SoapFault("Invalid Action", 401);
  return it->second(in);
}

EventedVariables rendering_control_evented_state(const Config&) {
  // One snapshot serves both variables, so Mute and Volume belong to the same moment.
  const EngineStatus status = current_status();
  return {{"Mute", status.mute != 0 ? "1" : "0"}, {"Volume", std::to_string(status.volume)}};
}
