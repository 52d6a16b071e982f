// The OpenHome frame: names, start-up, dispatch and the service descriptions.
#include "renderer/playback/openhome.h"

#include "common/config/config.h"
#include "common/log.h"
#include "common/settings_file.h"
#include "common/soap_fault.h"
#include "platform/fs.h"
#include "renderer/playback/openhome_state.h"
#include "renderer/playback/playlist.h"
#include "renderer/playback/playlist_state.h"
#include "renderer/upnp/gena.h"

namespace {

using Args = std::vector<OpenHomeArgument>;

// The third value names the state variable that gives the argument its type. It has to appear in
// the same service's variable table, or the description refers to a variable it does not declare.
// The same holds for out().
OpenHomeArgument in(const char* name, const char* variable) { return {name, false, variable}; }
OpenHomeArgument out(const char* name, const char* variable) { return {name, true, variable}; }

// One event flag covers the whole list, so a service with both evented and non-evented variables
// needs two calls joined by append. The allowed values stay empty.
std::vector<OpenHomeStateVariable> vars(std::initializer_list<std::pair<const char*, const char*>> list,
                                        bool send_events = true) {
  std::vector<OpenHomeStateVariable> v;
  for (const auto& [name, type] : list) v.push_back({name, type, send_events, {}});
  return v;
}

// The two vectors must be different objects, because insert may not take its range from the vector
// it grows.
void append(std::vector<OpenHomeStateVariable>& to, const std::vector<OpenHomeStateVariable>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::pair<std::vector<OpenHomeAction>, std::vector<OpenHomeStateVariable>> product_tables() {
  // These tables only describe the service. Calls go through handle_openhome_action to
  // handle_product_action without consulting them, so a new action needs an entry here and support
  // in the handler. A variable may serve several arguments: Source returns both SystemName and
  // Name through A_ARG_SourceName.
  std::vector<OpenHomeAction> a = {
      {"Manufacturer", {out("Name", "ManufacturerName"), out("Info", "ManufacturerInfo"),
                        out("Url", "ManufacturerUrl"), out("ImageUri", "ManufacturerImageUri")}},
      {"Model", {out("Name", "ModelName"), out("Info", "ModelInfo"), out("Url", "ModelUrl"),
                 out("ImageUri", "ModelImageUri")}},
      {"Product", {out("Room", "ProductRoom"), out("Name", "ProductName"), out("Info", "ProductInfo"),
                   out("Url", "ProductUrl"), out("ImageUri", "ProductImageUri")}},
      {"Standby", {out("Value", "Standby")}},
      {"SetStandby", {in("Value", "Standby")}},
      {"SourceCount", {out("Value", "SourceCount")}},
      {"SourceXml", {out("Value", "SourceXml")}},
      {"SourceIndex", {out("Value", "SourceIndex")}},
      {"SetSourceIndex", {in("Value", "SourceIndex")}},
      {"SetSourceIndexByName", {in("Value", "A_ARG_SourceName")}},
      {"Source", {in("Index", "SourceIndex"), out("SystemName", "A_ARG_SourceName"),
                  out("Type", "A_ARG_SourceType"), out("Name", "A_ARG_SourceName"),
                  out("Visible", "A_ARG_SourceVisible")}},
      {"Attributes", {out("Value", "Attributes")}},
      {"SourceXmlChangeCount", {out("Value", "A_ARG_SourceXmlChangeCount")}},
  };
  std::vector<OpenHomeStateVariable> v = vars({{"ManufacturerName", "string"}, {"ManufacturerInfo", "string"},
                                                {"ManufacturerUrl", "string"}, {"ManufacturerImageUri", "string"},
                                                {"ModelName", "string"}, {"ModelInfo", "string"},
                                                {"ModelUrl", "string"}, {"ModelImageUri", "string"},
                                                {"ProductRoom", "string"}, {"ProductName", "string"},
                                                {"ProductInfo", "string"}, {"ProductUrl", "string"},
                                                {"ProductImageUri", "string"}, {"Standby", "boolean"},
                                                {"SourceIndex", "ui4"}, {"SourceCount", "ui4"},
                                                {"SourceXml", "string"}, {"Attributes", "string"}});
  // The A_ARG_ variables exist to give arguments a type and are marked as not evented.
  // SourceXmlChangeCount is such a case: control points can query it, but the description promises
  // no event for it.
  append(v, vars({{"A_ARG_SourceName", "string"}, {"A_ARG_SourceType", "string"},
                  {"A_ARG_SourceVisible", "boolean"}, {"A_ARG_SourceXmlChangeCount", "ui4"}},
                 false));
  return {a, v};
}

std::pair<std::vector<OpenHomeAction>, std::vector<OpenHomeStateVariable>> playlist_tables() {
  // Actions without arguments have an empty list. Insert uses Id twice, for the entry to insert
  // after and for the new entry's id, so both have the type ui4. As UPnP requires, in-arguments
  // stand before out-arguments, as in Read, ReadList and Insert.
  std::vector<OpenHomeAction> a = {
      {"Play", {}},
      {"Pause", {}},
      {"Stop", {}},
      {"Next", {}},
      {"Previous", {}},
      {"SetRepeat", {in("Value", "Repeat")}},
      {"Repeat", {out("Value", "Repeat")}},
      {"SetShuffle", {in("Value", "Shuffle")}},
      {"Shuffle", {out("Value", "Shuffle")}},
      {"SeekSecondAbsolute", {in("Value", "A_ARG_Seconds")}},
      {"SeekSecondRelative", {in("Value", "A_ARG_RelativeSeconds")}},
      {"SeekId", {in("Value", "Id")}},
      {"SeekIndex", {in("Value", "A_ARG_Index")}},
      {"TransportState", {out("Value", "TransportState")}},
      {"Id", {out("Value", "Id")}},
      {"Read", {in("Id", "Id"), out("Uri", "A_ARG_Uri"), out("Metadata", "A_ARG_Metadata")}},
      {"ReadList", {in("IdList", "A_ARG_IdList"), out("TrackList", "A_ARG_TrackList")}},
      {"Insert", {in("AfterId", "Id"), in("Uri", "A_ARG_Uri"), in("Metadata", "A_ARG_Metadata"),
                  out("NewId", "Id")}},
      {"DeleteId", {in("Value", "Id")}},
      {"DeleteAll", {}},
      {"TracksMax", {out("Value", "TracksMax")}},
      {"IdArray", {out("Token", "A_ARG_Token"), out("Array", "IdArray")}},
      {"IdArrayChanged", {in("Token", "A_ARG_Token"), out("Value", "A_ARG_Changed")}},
      {"ProtocolInfo", {out("Value", "ProtocolInfo")}},
  };
  // Written out instead of going through vars, which cannot carry allowed values. The spellings
  // are OpenHome's own and differ from AVTransport's: "Stopped" here, "STOPPED" there.
  std::vector<OpenHomeStateVariable> v = {{"TransportState", "string", true, {"Playing", "Paused", "Stopped", "Buffering"}}};
  append(v, vars({{"Repeat", "boolean"}, {"Shuffle", "boolean"}, {"Id", "ui4"}, {"IdArray", "bin.base64"},
                  {"TracksMax", "ui4"}, {"ProtocolInfo", "string"}}));
  // Relative seconds are signed, so a seek can go backwards; absolute seconds and the index are
  // unsigned.
  append(v, vars({{"A_ARG_Seconds", "ui4"}, {"A_ARG_RelativeSeconds", "i4"}, {"A_ARG_Index", "ui4"},
                  {"A_ARG_Uri", "string"}, {"A_ARG_Metadata", "string"}, {"A_ARG_IdList", "string"},
                  {"A_ARG_TrackList", "string"}, {"A_ARG_Token", "ui4"}, {"A_ARG_Changed", "boolean"}},
                 false));
  return {a, v};
}

// The actions here take no in-arguments, and each out-argument relates to an evented variable. The
// description therefore needs no A_ARG_ entries, and a single vars call is enough.
std::pair<std::vector<OpenHomeAction>, std::vector<OpenHomeStateVariable>> info_tables() {
  std::vector<OpenHomeAction> a = {
      {"Counters", {out("TrackCount", "TrackCount"), out("DetailsCount", "DetailsCount"),
                    out("MetatextCount", "MetatextCount")}},
      {"Track", {out("Uri", "Uri"), out("Metadata", "Metadata")}},
      {"Details", {out("Duration", "Duration"), out("BitRate", "BitRate"), out("BitDepth", "BitDepth"),
                   out("SampleRate", "SampleRate"), out("Lossless", "Lossless"), out("CodecName", "CodecName")}},
      {"Metatext", {out("Value", "Metatext")}},
  };
  return {a, vars({{"TrackCount", "ui4"}, {"DetailsCount", "ui4"}, {"MetatextCount", "ui4"}, {"Uri", "string"},
                   {"Metadata", "string"}, {"Duration", "ui4"}, {"BitRate", "ui4"}, {"BitDepth", "ui4"},
                   {"SampleRate", "ui4"}, {"Lossless", "boolean"}, {"CodecName", "string"},
                   {"Metatext", "string"}})};
}

std::pair<std::vector<OpenHomeAction>, std::vector<OpenHomeStateVariable>> time_tables() {
  // The out-arguments carry the same names as the variables for a reason: handle_openhome_action
  // answers the Time action with the evented state itself. Renaming one side alone would make the
  // answer disagree with this description.
  return {{{"Time", {out("TrackCount", "TrackCount"), out("Duration", "Duration"), out("Seconds", "Seconds")}}},
          vars({{"TrackCount", "ui4"}, {"Duration", "ui4"}, {"Seconds", "ui4"}})};
}

std::pair<std::vector<OpenHomeAction>, std::vector<OpenHomeStateVariable>> volume_tables() {
  // The Inc and Dec actions take no step argument. VolumeLimit and the six values of
  // Characteristics are readable but have no setter.
  std::vector<OpenHomeAction> a = {
      {"Characteristics", {out("VolumeMax", "VolumeMax"), out("VolumeUnity", "VolumeUnity"),
                           out("VolumeSteps", "VolumeSteps"), out("VolumeMilliDbPerStep", "VolumeMilliDbPerStep"),
                           out("BalanceMax", "BalanceMax"), out("FadeMax", "FadeMax")}},
      {"SetVolume", {in("Value", "Volume")}},
      {"VolumeInc", {}},
      {"VolumeDec", {}},
      {"Volume", {out("Value", "Volume")}},
      {"SetBalance", {in("Value", "Balance")}},
      {"BalanceInc", {}},
      {"BalanceDec", {}},
      {"Balance", {out("Value", "Balance")}},
      {"SetFade", {in("Value", "Fade")}},
      {"FadeInc", {}},
      {"FadeDec", {}},
      {"Fade", {out("Value", "Fade")}},
      {"SetMute", {in("Value", "Mute")}},
      {"Mute", {out("Value", "Mute")}},
      {"VolumeLimit", {out("Value", "VolumeLimit")}},
  };
  // Balance and Fade are signed because they can lean to either side, while their maxima are
  // unsigned. All eleven variables are declared as evented.
  return {a, vars({{"Volume", "ui4"}, {"Mute", "boolean"}, {"Balance", "i4"}, {"Fade", "i4"},
                   {"VolumeLimit", "ui4"}, {"VolumeMax", "ui4"}, {"VolumeUnity", "ui4"}, {"VolumeSteps", "ui4"},
                   {"VolumeMilliDbPerStep", "ui4"}, {"BalanceMax", "ui4"}, {"FadeMax", "ui4"}})};
}

}  // namespace

// The same five names are repeated in the branches of handle_openhome_action and
// openhome_service_description. A new service has to be added in all three places, or it is listed
// without being served or described.
const std::vector<std::string>& openhome_service_names() {
  static const std::vector<std::string> names = {"Product", "Playlist", "Info", "Time", "Volume"};
  return names;
}

// The comparison is exact: "product" is not a service.
bool is_openhome_service(std::string_view service) {
  for (const std::string& name : openhome_service_names()) {
    if (name == service) return true;
  }
  return false;
}

std::string openhome_service_type(const std::string& name) {
  // "Playlist" gives "urn:av-openhome-org:service:Playlist:1". The name is not checked against the
  // list, so callers pass one of the known names.
  return "urn:av-openhome-org:service:" + name + ":1";
}

void start_openhome(const Config& config, const std::string& address) {
  // address is the bare host; the scheme, the port from the settings and the icon's path are added
  // here.
  set_openhome_identity(config.friendlyName, "http://" + address + ":" + std::to_string(config.httpPort) +
                                                 "/renderer/images/Orvel-icon-335.png");
  // Only the function is handed over here. It takes the config and a service name, as the call for
  // the Time action below shows.
  set_openhome_state_provider(openhome_evented_state);
  // Set ahead of load_playlist, which takes no path argument of its own.
  set_playlist_path(platform::path_join(data_folder(), "Playlist.xml"));
  {
    // The inner block releases the mutex before the saver is started, so start_playlist_saver is
    // not called with it held. Starting the saver after the load also means it does not run before
    // the stored list has been read.
    std::lock_guard<std::mutex> lock(playlist_mutex);
    load_playlist();
  }
  start_playlist_saver();
  if (logging_on()) log_line(LOG_INFO, "openhome", "OpenHome on: Product, Playlist, Info, Time, Volume");
}

SoapArguments handle_openhome_action(const Config& config, const std::string& service,
                                     const std::string& action, const std::string& body) {
  // Parsed once, ahead of the service checks, so the handlers receive named arguments and never
  // the raw body.
  const SoapArguments args = soap_arguments(body);
  // For these four services any action name is passed on, and judging it is left to the handler.
  // The 401 below covers an unknown service and a Time action with a name other than "Time".
  if (service == "Product") return handle_product_action(config, action, args);
  if (service == "Info") return handle_info_action(config, action, args);
  if (service == "Volume") return handle_volume_action(config, action, args);
  if (service == "Playlist") return handle_playlist_action(config, action, args);
  // The action's answer is the service's evented state, so a polled time and an evented one come
  // from the same function.
  if (service == "Time" && action == "Time") return openhome_evented_state(config, "Time");
  throw SoapFault("Invalid Action", 401);
}

// The tables and the XML are built afresh on each call. An unknown name gives an empty text rather
// than a fault, so the caller has to test for that.
std::string openhome_service_description(const std::string& name) {
  std::pair<std::vector<OpenHomeAction>, std::vector<OpenHomeStateVariable>> t;
  if (name == "Product") t = product_tables();
  else if (name == "Playlist") t = playlist_tables();
  else if (name == "Info") t = info_tables();
  else if (name == "Time") t = time_tables();
  else if (name == "Volume") t = volume_tables();
  else return {};
  return openhome_scpd_xml(t.first, t.second);
}

// Names and types are inserted without escaping, so the tables must hold plain identifiers free of
// XML markup characters. Actions, arguments and variables keep their table order.
std::string openhome_scpd_xml(const std::vector<OpenHomeAction>& actions,
                              const std::vector<OpenHomeStateVariable>& variables) {
  std::string x = "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">";
  x += "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>";
  for (const OpenHomeAction& a : actions) {
    // The argumentList element is written even for actions such as Play that have no arguments; it
    // is then empty.
    x += "<action><name>" + a.name + "</name><argumentList>";
    for (const OpenHomeArgument& arg : a.arguments)
      x += "<argument><name>" + arg.name + "</name><direction>" + (arg.out ? "out" : "in") +
           "</direction><relatedStateVariable>" + arg.variable + "</relatedStateVariable></argument>";
    x += "</argumentList></action>";
  }
  x += "</actionList><serviceStateTable>";
  for (const OpenHomeStateVariable& v : variables) {
    // The explicit std::string is needed because two plain character pointers cannot be joined
    // with "+".
    x += std::string("<stateVariable sendEvents=\"") + (v.send_events ? "yes" : "no") + "\"><name>" + v.name +
         "</name><dataType>" + v.type + "</dataType>";
    // An allowedValueList must hold at least one value, so it is left out when there are none. Of
    // the tables above, only the Playlist's TransportState gets one.
    if (!v.allowed.empty()) {
      x += "<allowedValueList>";
      for (const std::string& value : v.allowed) x += "<allowedValue>" + value + "</allowedValue>";
      x += "</allowedValueList>";
    }
    x += "</stateVariable>";
  }
  return x + "</serviceStateTable></scpd>";
}
