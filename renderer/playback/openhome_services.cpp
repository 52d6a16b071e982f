// The OpenHome Product, Info and Volume services. Read actions answer from the evented
// state, so an action and a GENA event always report the same values.
#include <algorithm>

#include "common/settings_file.h"
#include "common/soap_fault.h"
#include "common/text.h"
#include "engine/protocol.h"
#include "renderer/host/engine_client.h"
#include "renderer/playback/openhome.h"
#include "renderer/playback/openhome_state.h"
#include "renderer/playback/player_events.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each handler ends here, so an action name that matched none of its comparisons becomes a fault
// with code 401. The noreturn mark lets a handler that must return a value finish on this call.
[[noreturn]] void invalid_action() { throw SoapFault("Invalid Action", 401); }

void set_volume(int volume) {
  engine_set_volume(std::clamp(volume, 0, 100));
  // Raised after the engine call, so the pass this wakes cannot run ahead of the request. The
  // control bit lies outside the URI and OpenHome bits, so with OpenHome on and the state not
  // TRANSITIONING, notify_mask gives 3 and both kinds of subscriber hear of the change.
  playerevents::raise(playerevents::kControlChanged);
}

}  // namespace

bool parse_action_bool(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower == "1" || lower == "true" || lower == "yes";
}

std::string soap_argument_value(const SoapArguments& in, const std::string& name) {
  const auto it = in.find(name);
  return it == in.end() ? std::string() : it->second;
}

// In a pair the first name is what the control point receives and the second must be a key that
// openhome_evented_state writes: {"Value", "Standby"} returns Standby's text as Value. A misspelt
// key gives an empty argument, not a fault.
SoapArguments openhome_answer_from_state(const EventedVariables& state, const Pairs& pairs) {
  SoapArguments out;
  for (const auto& [argument, variable] : pairs) {
    const auto it = state.find(variable);
    out[argument] = it == state.end() ? std::string() : it->second;
  }
  return out;
}

SoapArguments handle_product_action(const Config& config, const std::string& action, const SoapArguments& in) {
  // Built before the action is looked at, so setters and unknown names also cost one engine status
  // request.
  const EventedVariables s = openhome_evented_state(config, "Product");
  if (action == "Manufacturer")
    return openhome_answer_from_state(s, {{"Name", "ManufacturerName"}, {"Info", "ManufacturerInfo"},
                                          {"Url", "ManufacturerUrl"}, {"ImageUri", "ManufacturerImageUri"}});
  if (action == "Model")
    return openhome_answer_from_state(
        s, {{"Name", "ModelName"}, {"Info", "ModelInfo"}, {"Url", "ModelUrl"}, {"ImageUri", "ModelImageUri"}});
  if (action == "Product")
    return openhome_answer_from_state(s, {{"Room", "ProductRoom"}, {"Name", "ProductName"}, {"Info", "ProductInfo"},
                                          {"Url", "ProductUrl"}, {"ImageUri", "ProductImageUri"}});
  if (action == "Standby") return openhome_answer_from_state(s, {{"Value", "Standby"}});
  // Accepted without effect: Standby is worked out from the DAC's readiness on each read, so there
  // is no stored value to set.
  if (action == "SetStandby") return {};
  // This answer and those for SourceXml, SourceIndex and Attributes do not come from s. They have
  // to change together with the Product branch of openhome_evented_state, or actions and events
  // would disagree.
  if (action == "SourceCount") return {{"Value", "1"}};
  if (action == "SourceXml") return {{"Value", kOpenHomeSourceXml}};
  if (action == "SourceIndex") return {{"Value", "0"}};
  if (action == "SetSourceIndex" || action == "Source") {
    // The two actions share the range check but name their argument differently. With a single
    // source only index 0 passes; "1" gives fault 800.
    const std::string index = soap_argument_value(in, action == "Source" ? "Index" : "Value");
    if (parse_int32(index) != 0) throw SoapFault("Source index out of range", 800);
    if (action == "SetSourceIndex") return {};
    return {{"SystemName", "Playlist"}, {"Type", "Playlist"}, {"Name", "Playlist"}, {"Visible", "true"}};
  }
  if (action == "SetSourceIndexByName") {
    // The comparison is exact, so "playlist" in lower case is refused with fault 800.
    if (soap_argument_value(in, "Value") != "Playlist") throw SoapFault("Source not found", 800);
    return {};
  }
  if (action == "Attributes") return {{"Value", "Info Time Volume"}};
  if (action == "SourceXmlChangeCount") return {{"Value", "0"}};
  invalid_action();
}

SoapArguments handle_info_action(const Config& config, const std::string& action, const SoapArguments&) {
  const EventedVariables s = openhome_evented_state(config, "Info");
  if (action == "Counters")
    return openhome_answer_from_state(
        s, {{"TrackCount", "TrackCount"}, {"DetailsCount", "DetailsCount"}, {"MetatextCount", "MetatextCount"}});
  if (action == "Track") return openhome_answer_from_state(s, {{"Uri", "Uri"}, {"Metadata", "Metadata"}});
  if (action == "Details")
    return openhome_answer_from_state(s, {{"Duration", "Duration"}, {"BitRate", "BitRate"}, {"BitDepth", "BitDepth"},
                                          {"SampleRate", "SampleRate"}, {"Lossless", "Lossless"},
                                          {"CodecName", "CodecName"}});
  // A constant that agrees with the evented state, where Metatext is empty and MetatextCount stays
  // "0".
  if (action == "Metatext") return {{"Value", ""}};
  invalid_action();
}

SoapArguments handle_volume_action(const Config&, const std::string& action, const SoapArguments& in) {
  EngineStatus status;
  engine_status(&status);
  // The base for the two step actions: at 40, VolumeInc asks for 41. Being a signed int it lets
  // VolumeDec at 0 ask for -1, which the clamp in set_volume turns back into 0; an unsigned value
  // would wrap round and be clamped to 100.
  const int volume = static_cast<int>(status.volume);
  if (action == "Characteristics")
    return {{"VolumeMax", "100"}, {"VolumeUnity", "100"}, {"VolumeSteps", "100"},
            {"VolumeMilliDbPerStep", "500"}, {"BalanceMax", "0"}, {"FadeMax", "0"}};
  if (action == "SetVolume") {
    // No range fault here: a request for 130 is clamped and sets 100.
    set_volume(parse_int32(soap_argument_value(in, "Value")));
    return {};
  }
  if (action == "VolumeInc") {
    set_volume(volume + 1);
    return {};
  }
  if (action == "VolumeDec") {
    set_volume(volume - 1);
    return {};
  }
  if (action == "Volume") return {{"Value", std::to_string(volume)}};
  // BalanceMax and FadeMax are 0, so there is nothing to move: these succeed with no engine call
  // and no event, and the reads below answer 0.
  if (action == "SetBalance" || action == "BalanceInc" || action == "BalanceDec" || action == "SetFade" ||
      action == "FadeInc" || action == "FadeDec")
    return {};
  if (action == "Balance" || action == "Fade") return {{"Value", "0"}};
  if (action == "SetMute") {
    // Text that parse_action_bool does not know, an absent Value included, counts as false and
    // unmutes.
    engine_set_mute(parse_action_bool(soap_argument_value(in, "Value")) ? 1 : 0);
    playerevents::raise(playerevents::kControlChanged);
    return {};
  }
  if (action == "Mute") return {{"Value", status.mute ? "true" : "false"}};
  if (action == "VolumeLimit") return {{"Value", "100"}};
  invalid_action();
}
