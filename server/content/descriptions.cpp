// Device and service descriptions of the media server.
#include "server/content/descriptions.h"

#include <httplib.h>

#include "common/device_description.h"
#include "common/log.h"
#include "common/net.h"
#include "common/scpd.h"
#include "common/xml.h"
#include "server/host/server_config.h"
#include "server/host/server_log.h"

namespace {

// Writes the XML documents by which a control point learns what the server is and how to call it:
// one device description and one description for each of its two services. The device description
// names the paths of the service descriptions and the control and event addresses. Each serve
// function builds its document anew for the request and passes it to one shared answer function,
// so status, headers and logging are the same for all three. Nothing is cached or shared between
// requests.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr const char* kXmlType = "text/xml; charset=\"utf-8\"";

// By default a variable is not evented and has no list of allowed values.
ScpdStateVariable variable(const char* name, const char* type, bool evented = false,
                           std::vector<std::string> allowed = {}) {
  ScpdStateVariable v;
  v.name = name;
  v.data_type = type;
  v.send_events = evented;
  v.allowed_values = std::move(allowed);
  return v;
}

void answer(const httplib::Request& request, httplib::Response& response, const char* what,
            const std::string& document) {
  // The client's address is appended directly to the text, so each caller's text has to end with a
  // space.
  if (logging_on() && log_info_on()) log_line(LOG_INFO, "http", what + request.remote_addr);
  response.status = 200;
  // The library names byte ranges in its answer to HEAD; GET says the same, so both
  // carry the same headers (it serves ranges of these bodies itself).
  response.set_header("Accept-Ranges", "bytes");
  response.set_content(document, kXmlType);
}

}  // namespace

// The address is the one the client reached the server on, so on a machine with several networks
// each client is given URLs on its own network.
std::string device_description_xml(const ServerConfig& config, const std::string& local_address) {
  DeviceRecord device;
  device.declaration = kDeclaration;
  device.device_type = "urn:schemas-upnp-org:device:MediaServer:1";
  device.friendly_name = config.friendlyName;
  device.manufacturer = "Orvel Audio";
  device.model_name = "Orvel Dravik Media Server";
  device.model_number = "0.4.4";
  device.model_description = "Music library server for UPnP and DLNA players";
  device.udn = config.udn;
  device.dlna_doc = "DMS-1.50";
  device.icon_folder = "/images/";
  // Both services follow one naming pattern: ContentDirectory gets /ContentDirectory.xml and
  // /ctl/ContentDirectory. The routes must use the same paths. The event URL is absolute because
  // it names a port of its own, while the relative ones resolve against the place the description
  // was fetched from.
  for (const std::string n : {"ContentDirectory", "ConnectionManager"}) {
    device.services.push_back({.service_type = "urn:schemas-upnp-org:service:" + n + ":1",
                               .service_id = "urn:upnp-org:serviceId:" + n,
                               .scpd_url = "/" + n + ".xml",
                               .control_url = "/ctl/" + n,
                               .event_sub_url = "http://" + local_address + ":" +
                                                std::to_string(config.eventPort) + "/event/" + n});
  }
  // Also absolute, but built from the host name form of the address and the HTTP port.
  device.presentation_url =
      "http://" + dns_host_name(local_address) + ":" + std::to_string(config.httpPort) + "/setup";
  return write_device_description(device);
}

// Arguments are tied to state variables by name: the second text of each argument must equal the
// name of a variable in the list, or a control point can't find its type.
std::string content_directory_scpd() {
  const auto in = scpd_in_argument;
  const auto out = scpd_out_argument;
  const std::vector<ScpdStateVariable> variables = {
      variable("A_ARG_TYPE_SearchCriteria", "string"),
      variable("SearchCapabilities", "string"),
      variable("SortCapabilities", "string"),
      variable("SystemUpdateID", "ui4", true),
      variable("ContainerUpdateIDs", "string", true),
      variable("A_ARG_TYPE_ObjectID", "string"),
      variable("A_ARG_TYPE_Result", "string"),
      variable("A_ARG_TYPE_BrowseFlag", "string", false, {"BrowseMetadata", "BrowseDirectChildren"}),
      variable("A_ARG_TYPE_Filter", "string"),
      variable("A_ARG_TYPE_SortCriteria", "string"),
      variable("A_ARG_TYPE_Index", "ui4"),
      variable("A_ARG_TYPE_Count", "ui4"),
      variable("A_ARG_TYPE_UpdateID", "ui4"),
  };
  // Shared by Browse and Search; the names and their order are those of the answer cds_browse
  // returns.
  const std::vector<ScpdArgument> answer = {
      out("Result", "A_ARG_TYPE_Result"), out("NumberReturned", "A_ARG_TYPE_Count"),
      out("TotalMatches", "A_ARG_TYPE_Count"), out("UpdateID", "A_ARG_TYPE_UpdateID")};
  // These are the names cds_browse looks up in the request, so renaming one here means renaming it
  // there.
  std::vector<ScpdArgument> browse = {
      in("ObjectID", "A_ARG_TYPE_ObjectID"),   in("BrowseFlag", "A_ARG_TYPE_BrowseFlag"),
      in("Filter", "A_ARG_TYPE_Filter"),       in("StartingIndex", "A_ARG_TYPE_Index"),
      in("RequestedCount", "A_ARG_TYPE_Count"), in("SortCriteria", "A_ARG_TYPE_SortCriteria")};
  // Differs from Browse in two places: the container is named ContainerID, though it has the type
  // of an object id, and SearchCriteria stands where BrowseFlag was.
  std::vector<ScpdArgument> search = {
      in("ContainerID", "A_ARG_TYPE_ObjectID"), in("SearchCriteria", "A_ARG_TYPE_SearchCriteria"),
      in("Filter", "A_ARG_TYPE_Filter"),        in("StartingIndex", "A_ARG_TYPE_Index"),
      in("RequestedCount", "A_ARG_TYPE_Count"), in("SortCriteria", "A_ARG_TYPE_SortCriteria")};
  // The results go behind the inputs because UPnP wants all in arguments listed before the out
  // arguments.
  browse.insert(browse.end(), answer.begin(), answer.end());
  search.insert(search.end(), answer.begin(), answer.end());
  // Keep in step with content_directory_action, which answers these five and raises fault 401 for
  // others.
  const std::vector<ScpdAction> actions = {
      scpd_action("GetSearchCapabilities", {out("SearchCaps", "SearchCapabilities")}),
      scpd_action("GetSortCapabilities", {out("SortCaps", "SortCapabilities")}),
      scpd_action("GetSystemUpdateID", {out("Id", "SystemUpdateID")}),
      scpd_action("Browse", browse),
      scpd_action("Search", search),
  };
  return scpd_xml(actions, variables, kDeclaration);
}

std::string connection_manager_scpd() {
  // The ids are signed because the connection answer gives -1 for those that don't apply. Its
  // status OK and direction Output must stay among the allowed values listed here.
  const std::vector<ScpdStateVariable> variables = {
      variable("SourceProtocolInfo", "string", true),
      variable("SinkProtocolInfo", "string", true),
      variable("CurrentConnectionIDs", "string", true),
      variable("A_ARG_TYPE_ConnectionStatus", "string", false,
               {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel", "Unknown"}),
      variable("A_ARG_TYPE_ConnectionManager", "string"),
      variable("A_ARG_TYPE_Direction", "string", false, {"Input", "Output"}),
      variable("A_ARG_TYPE_ProtocolInfo", "string"),
      variable("A_ARG_TYPE_ConnectionID", "i4"),
      variable("A_ARG_TYPE_AVTransportID", "i4"),
      variable("A_ARG_TYPE_RcsID", "i4"),
  };
  // The actions come from a shared helper, so the names in the list above have to match the ones
  // its arguments refer to.
  return scpd_xml(connection_manager_scpd_actions(), variables, kDeclaration);
}

void serve_description_xml(const ServerConfig& config, const httplib::Request& request,
                           httplib::Response& response) {
  // Uses the server's own end of this connection, not the client's address, which goes only into
  // the log line.
  answer(request, response, "device description requested by ",
         device_description_xml(config, request.local_addr));
}

void serve_content_directory_xml(const httplib::Request& request, httplib::Response& response) {
  // The service documents depend on neither the configuration nor the address, so every client
  // gets the same text.
  answer(request, response, "ContentDirectory description requested by ", content_directory_scpd());
}

void serve_connection_manager_xml(const httplib::Request& request, httplib::Response& response) {
  answer(request, response, "ConnectionManager description requested by ",
         connection_manager_scpd());
}
