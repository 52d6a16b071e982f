// Device description and the three UPnP service descriptions. The action and state tables
// below are the renderer's whole declaration of AVTransport, RenderingControl and
// ConnectionManager; the handlers answer exactly these actions.
#include "renderer/upnp/descriptions.h"

#include <utility>

#include "common/device_description.h"
#include "common/xml.h"
#include "common/config/config.h"
#include "renderer/playback/openhome.h"
#include "renderer/setup/setup_routes.h"

// Builds the XML that tells control points what the renderer offers and where to reach it. The
// service list made here feeds the device description, which fills in the URNs a service leaves
// empty and derives its description, control and event URLs. Three further functions each pair a
// table of actions with a table of state variables and hand both to scpd_xml. An action's
// arguments refer to state variables by name, so the two tables have to change together.
std::vector<DescribedService> renderer_described_services(bool openhome) {
  std::vector<DescribedService> list = {
      {"AVTransport", "/renderer/AVTransport", "", ""},
      {"RenderingControl", "/renderer/RenderingControl", "", ""},
      {"ConnectionManager", "/renderer/ConnectionManager", "", ""},
  };
  if (openhome) {
    // OpenHome entries bring their complete type and id, because the UPnP defaults added later
    // would put them in the wrong namespace.
    for (const std::string& name : openhome_service_names()) {
      list.push_back({name, "/renderer/" + name, openhome_service_type(name),
                      "urn:av-openhome-org:serviceId:" + name});
    }
  }
  return list;
}

// Searching from position 0 only makes this a prefix test; "urn:" further along does not count.
static bool is_urn(const std::string& text) { return text.rfind("urn:", 0) == 0; }

// Fills a DeviceRecord from the arguments and settings and leaves the XML writing to
// write_device_description. Services appear in the order of the list passed in. The address is
// placed in the URLs as given, so it has to be one the caller can reach.
std::string renderer_description_xml(const Config& config, const std::string& address,
                                     const std::string& udn, const std::string& friendly_name,
                                     const std::string& device_type_name,
                                     const std::string& model_name,
                                     const std::string& model_description,
                                     const std::vector<DescribedService>& services) {
  DeviceRecord device;
  device.declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  device.url_base =
      "http://" + address + ":" + std::to_string(static_cast<int32_t>(config.httpPort)) + "/";
  device.device_type = "urn:schemas-upnp-org:device:" + device_type_name + ":1";
  device.friendly_name = friendly_name;
  device.manufacturer = "Orvel Audio";
  device.model_name = model_name;
  device.model_description = model_description;
  device.udn = udn;
  device.icon_folder = "/renderer/images/";
  for (const DescribedService& s : services) {
    DeviceServiceEntry& entry = device.services.emplace_back();
    // An empty type falls back to the short name, and anything that is not yet a URN is wrapped:
    // "RenderingControl" becomes "urn:schemas-upnp-org:service:RenderingControl:1", while an
    // OpenHome type passes through unchanged.
    entry.service_type = s.serviceType.empty() ? s.name : s.serviceType;
    if (!is_urn(entry.service_type)) {
      entry.service_type = "urn:schemas-upnp-org:service:" + entry.service_type + ":1";
    }
    // Same fallback as for the type, but with the id prefix and no version: "AVTransport" becomes
    // "urn:upnp-org:serviceId:AVTransport".
    entry.service_id = s.serviceId.empty() ? s.name : s.serviceId;
    if (!is_urn(entry.service_id)) entry.service_id = "urn:upnp-org:serviceId:" + entry.service_id;
    // The description and control URLs stay relative to the base URL: "/renderer/AVTransport"
    // gives "/renderer/AVTransport.xml" for the description.
    entry.scpd_url = s.path + ".xml";
    entry.control_url = s.path;
    // Absolute, unlike the two URLs above, because events are served on eventPort while the base
    // URL carries httpPort. The last segment is the short name, the word by which the event
    // listener tells services apart.
    entry.event_sub_url = "http://" + address + ":" +
                          std::to_string(static_cast<int32_t>(config.eventPort)) +
                          "/renderer/" + s.name;
  }
  device.presentation_url = setup_page_url(config, address);
  return write_device_description(device);
}

// Shared so that AVTransport and RenderingControl declare the argument alike. Both variable tables
// must therefore contain "A_ARG_TYPE_InstanceID".
ScpdArgument scpd_instance_id_argument() {
  return scpd_in_argument("InstanceID", "A_ARG_TYPE_InstanceID");
}

// State-variable builders for the tables below.
static ScpdStateVariable var(const char* name, const char* type,
                             std::vector<std::string> values = {}) {
  ScpdStateVariable v;
  v.name = name;
  v.data_type = type;
  // The list is taken by value and moved in, so a table can pass a braced list or a shared vector
  // such as media, which is copied and stays usable for the next entry.
  v.allowed_values = std::move(values);
  return v;
}

// Used for LastChange alone in these tables; the other variables keep the default of send_events.
static ScpdStateVariable evented(const char* name, const char* type) {
  ScpdStateVariable v = var(name, type);
  v.send_events = true;
  return v;
}

// Both bounds belong to the declared range. Without has_step the step is stored as 0 whatever was
// passed: NumberOfTracks declares 0 to 65535 and no step, CurrentTrack the same range with step 1.
static ScpdStateVariable ranged(const char* name, const char* type, int32_t minimum,
                                int32_t maximum, bool has_step, int32_t step) {
  ScpdStateVariable v = var(name, type);
  v.has_range = true;
  v.minimum = minimum;
  v.maximum = maximum;
  v.has_step = has_step;
  v.step = has_step ? step : 0;
  return v;
}

// Each action lists its arguments in order, with the InstanceID first, and each argument pairs its
// own name with the variable that gives its type. Several arguments may share a variable:
// CurrentURI is an input of SetAVTransportURI and an output of GetMediaInfo, both typed by
// AVTransportURI.
std::string avtransport_description() {
  const auto in = scpd_in_argument;
  const auto out = scpd_out_argument;
  const ScpdArgument id = scpd_instance_id_argument();
  // Argument order is part of the interface, since UPnP callers send and expect arguments in the
  // declared order. Adding an action here also needs a handler that answers it.
  const std::vector<ScpdAction> actions = {
      scpd_action("SetAVTransportURI", {id, in("CurrentURI", "AVTransportURI"),
                                        in("CurrentURIMetaData", "AVTransportURIMetaData")}),
      scpd_action("SetNextAVTransportURI",
                  {id, in("NextURI", "NextAVTransportURI"),
                   in("NextURIMetaData", "NextAVTransportURIMetaData")}),
      scpd_action("Play", {id, in("Speed", "TransportPlaySpeed")}),
      scpd_action("Pause", {id}),
      scpd_action("Stop", {id}),
      scpd_action("Seek", {id, in("Unit", "A_ARG_TYPE_SeekMode"),
                           in("Target", "A_ARG_TYPE_SeekTarget")}),
      scpd_action("Next", {id}),
      scpd_action("Previous", {id}),
      scpd_action("SetPlayMode", {id, in("NewPlayMode", "CurrentPlayMode")}),
      scpd_action("GetTransportInfo", {id, out("CurrentTransportState", "TransportState"),
                                       out("CurrentTransportStatus", "TransportStatus"),
                                       out("CurrentSpeed", "TransportPlaySpeed")}),
      scpd_action("GetPositionInfo",
                  {id, out("Track", "CurrentTrack"),
                   out("TrackDuration", "CurrentTrackDuration"),
                   out("TrackMetaData", "CurrentTrackMetaData"),
                   out("TrackURI", "CurrentTrackURI"), out("RelTime", "RelativeTimePosition"),
                   out("AbsTime", "AbsoluteTimePosition"),
                   out("RelCount", "RelativeCounterPosition"),
                   out("AbsCount", "AbsoluteCounterPosition")}),
      scpd_action("GetMediaInfo",
                  {id, out("NrTracks", "NumberOfTracks"),
                   out("MediaDuration", "CurrentMediaDuration"),
                   out("CurrentURI", "AVTransportURI"),
                   out("CurrentURIMetaData", "AVTransportURIMetaData"),
                   out("NextURI", "NextAVTransportURI"),
                   out("NextURIMetaData", "NextAVTransportURIMetaData"),
                   out("PlayMedium", "PlaybackStorageMedium"),
                   out("RecordMedium", "RecordStorageMedium"),
                   out("WriteStatus", "RecordMediumWriteStatus")}),
      scpd_action("GetDeviceCapabilities",
                  {id, out("PlayMedia", "PossiblePlaybackStorageMedia"),
                   out("RecMedia", "PossibleRecordStorageMedia"),
                   out("RecQualityModes", "PossibleRecordQualityModes")}),
      scpd_action("GetTransportSettings",
                  {id, out("PlayMode", "CurrentPlayMode"),
                   out("RecQualityMode", "CurrentRecordQualityMode")}),
      scpd_action("GetCurrentTransportActions", {id, out("Actions", "CurrentTransportActions")}),
  };
  // One list serves both the current playback medium and the possible ones, so the two cannot
  // drift apart.
  const std::vector<std::string> media = {"NONE", "UNKNOWN", "CD-DA", "HDD", "NETWORK"};
  // The sole allowed value of the five recording variables, as the renderer only plays. They still
  // have to be declared because GetMediaInfo, GetDeviceCapabilities and GetTransportSettings
  // return them.
  const std::vector<std::string> not_implemented = {"NOT_IMPLEMENTED"};
  // LastChange is the only evented entry and belongs to no action. Changes of the transport state
  // or track reach subscribers inside its value, not as events of their own.
  const std::vector<ScpdStateVariable> variables = {
      var("CurrentPlayMode", "string",
          {"NORMAL", "REPEAT_ONE", "REPEAT_ALL", "SHUFFLE", "SHUFFLE_NOREPEAT"}),
      var("RecordStorageMedium", "string", not_implemented),
      evented("LastChange", "string"),
      var("RelativeTimePosition", "string"),
      var("CurrentTrackURI", "string"),
      var("CurrentTrackDuration", "string"),
      var("CurrentRecordQualityMode", "string", not_implemented),
      var("CurrentMediaDuration", "string"),
      var("AbsoluteCounterPosition", "i4"),
      var("RelativeCounterPosition", "i4"),
      var("A_ARG_TYPE_InstanceID", "ui4"),
      var("AVTransportURI", "string"),
      var("TransportState", "string",
          {"STOPPED", "PAUSED_PLAYBACK", "PLAYING", "TRANSITIONING", "NO_MEDIA_PRESENT"}),
      var("CurrentTrackMetaData", "string"),
      var("NextAVTransportURI", "string"),
      var("PossibleRecordQualityModes", "string", not_implemented),
      ranged("CurrentTrack", "ui4", 0, 65535, true, 1),
      var("AbsoluteTimePosition", "string"),
      var("NextAVTransportURIMetaData", "string"),
      var("PlaybackStorageMedium", "string", media),
      var("CurrentTransportActions", "string"),
      var("RecordMediumWriteStatus", "string", not_implemented),
      var("PossiblePlaybackStorageMedia", "string", media),
      var("AVTransportURIMetaData", "string"),
      ranged("NumberOfTracks", "ui4", 0, 65535, false, 0),
      var("A_ARG_TYPE_SeekMode", "string", {"REL_TIME", "ABS_TIME", "TRACK_NR"}),
      var("A_ARG_TYPE_SeekTarget", "string"),
      var("PossibleRecordStorageMedia", "string", not_implemented),
      var("TransportStatus", "string", {"OK", "ERROR_OCCURRED"}),
      var("TransportPlaySpeed", "string", {"1"}),
  };
  return scpd_xml(actions, variables);
}

// The actions come from a shared helper and only the variables are listed here, so these names
// must match the ones the helper's arguments refer to. None is marked evented, in line with the
// empty evented state of ConnectionManager.
std::string connection_manager_description() {
  const std::vector<ScpdAction> actions = connection_manager_scpd_actions();
  const std::vector<ScpdStateVariable> variables = {
      var("SourceProtocolInfo", "string"),
      var("SinkProtocolInfo", "string"),
      var("CurrentConnectionIDs", "string"),
      var("A_ARG_TYPE_ConnectionStatus", "string",
          {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel",
           "Unknown"}),
      var("A_ARG_TYPE_ConnectionManager", "string"),
      var("A_ARG_TYPE_Direction", "string", {"Input", "Output"}),
      var("A_ARG_TYPE_ProtocolInfo", "string"),
      var("A_ARG_TYPE_ConnectionID", "i4"),
      var("A_ARG_TYPE_AVTransportID", "i4"),
      var("A_ARG_TYPE_RcsID", "i4"),
  };
  return scpd_xml(actions, variables);
}

// Has the same shape as the AVTransport description, with volume, mute and presets as its subject.
std::string rendering_control_description() {
  const auto in = scpd_in_argument;
  const auto out = scpd_out_argument;
  const ScpdArgument id = scpd_instance_id_argument();
  // Shared by the four volume and mute actions, where it follows the InstanceID. The preset
  // actions take no channel.
  const ScpdArgument channel = in("Channel", "A_ARG_TYPE_Channel");
  const std::vector<ScpdAction> actions = {
      scpd_action("SetVolume", {id, channel, in("DesiredVolume", "Volume")}),
      scpd_action("GetVolume", {id, channel, out("CurrentVolume", "Volume")}),
      scpd_action("SetMute", {id, channel, in("DesiredMute", "Mute")}),
      scpd_action("GetMute", {id, channel, out("CurrentMute", "Mute")}),
      scpd_action("ListPresets", {id, out("CurrentPresetNameList", "PresetNameList")}),
      scpd_action("SelectPreset", {id, in("PresetName", "A_ARG_TYPE_PresetName")}),
  };
  // Volume runs from 0 to 100 in steps of 1, and "Master" is the only channel, so there is no
  // separate left or right level. Volume and Mute are not evented themselves; LastChange carries
  // their changes. Both preset variables allow the same single name, so whatever ListPresets may
  // report is also accepted by the declaration of SelectPreset.
  const std::vector<ScpdStateVariable> variables = {
      evented("LastChange", "string"),
      var("A_ARG_TYPE_Channel", "string", {"Master"}),
      var("A_ARG_TYPE_InstanceID", "ui4"),
      ranged("Volume", "ui2", 0, 100, true, 1),
      var("Mute", "boolean"),
      var("PresetNameList", "string", {"FactoryDefaults"}),
      var("A_ARG_TYPE_PresetName", "string", {"FactoryDefaults"}),
  };
  return scpd_xml(actions, variables);
}
