// A control request from any bytes through the SOAP layer and the renderer's argument
// readers: the first line is the SOAPACTION header, the rest the body. Every request gets
// a response or a fault, never a crash.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/config/config.h"
#include "common/soap_fault.h"
#include "common/text.h"
#include "common/xml.h"
#include "renderer/playback/avtransport.h"
#include "renderer/playback/connection_manager.h"
#include "renderer/playback/didl.h"
#include "renderer/playback/rendering_control.h"
#include "renderer/upnp/soap.h"
#include "common/testing/fuzz_seeds.h"

namespace {

// The argument readers of the services, without their engine requests.
SoapArguments read_arguments(const Config& config, const std::string& action, const std::string& body) {
  // Faults raised while reading are left to travel up to handle_soap_request, which turns them
  // into a fault response.
  const SoapArguments in = soap_arguments(body);
  // A missing argument reads as empty text, so the readers below also get to see absent input.
  auto arg = [&](const char* name) {
    const auto it = in.find(name);
    return it == in.end() ? std::string() : it->second;
  };
  if (action == "Seek") {
    return {{"Position", std::to_string(seek_target_ms(arg("Unit"), arg("Target")))}};
  }
  if (action == "SetMute") return {{"Mute", rendering_control_mute_text(arg("DesiredMute")) ? "1" : "0"}};
  if (action == "SetAVTransportURI" || action == "SetNextAVTransportURI") {
    // One branch serves both actions: a normal body carries only one of the two names, so joining
    // them yields whichever is present. A body with both gives one long text, which the parsers
    // must survive as well.
    const std::string uri = arg("CurrentURI") + arg("NextURI");
    const TrackMetadata m = parse_didl(arg("CurrentURIMetaData") + arg("NextURIMetaData"), uri);
    return {{"Title", m.title}, {"Uri", strip_query(uri)}, {"Type", m.mimeType}};
  }
  // Any other action name, including an empty or unknown one, lands in the real dispatcher of this
  // service.
  return handle_connection_manager_action(config, action, body);
}

}  // namespace

// An input of a#Seek, a line feed and some text becomes that header with the text as body, so
// soap_action_of yields Seek.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Config config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t lf = text.find('\n');
  httplib::Request request;
  request.method = "POST";
  request.remote_addr = "127.0.0.1";
  request.headers.emplace("SOAPACTION", std::string(text.substr(0, lf)));
  // Without a line feed the whole input is the header and the body stays empty. The check is
  // needed because npos + 1 wraps to 0, which would make the whole input the body too.
  request.body = lf == std::string_view::npos ? std::string() : std::string(text.substr(lf + 1));
  for (const char* service : {"AVTransport", "ConnectionManager"}) {
    // Needs to be fresh for each pass, as handling a request leaves a content provider and headers
    // in it.
    httplib::Response response;
    handle_soap_request(request, response, config, service, read_arguments);
    // 200 is an answer and 500 a fault; any other status traps, so the fuzzer keeps the input.
    if (response.status != 200 && response.status != 500) __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lays a seed out as the target splits it: the quoted header, a line feed, then the envelope.
  // Only the first line feed splits, so the one after the XML declaration stays in the body.
  const auto seed = [](const std::string& action, const std::string& arguments) {
    return "\"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\"\n" +
           "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body><u:" + action + " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
           "<InstanceID>0</InstanceID>" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
  };
  // Together the seeds reach every branch of read_arguments, the last one its fall-through. The
  // metadata is escaped once, as it travels as text inside the envelope.
  fixtures::write_fuzz_seeds({
      seed("Seek", "<Unit>REL_TIME</Unit><Target>0:01:02.500</Target>"),
      seed("Seek", "<Unit>TRACK_NR</Unit><Target>1</Target>"),
      seed("SetMute", "<Channel>Master</Channel><DesiredMute>true</DesiredMute>"),
      seed("SetAVTransportURI",
           "<CurrentURI>http://nas/a.flac?id=1</CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite&gt;&lt;item&gt;"
           "&lt;dc:title&gt;T&lt;/dc:title&gt;&lt;res protocolInfo=&quot;http-get:*:audio/flac:*&quot;&gt;"
           "http://nas/a.flac?id=1&lt;/res&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>"),
      seed("GetProtocolInfo", ""),
  });
  return 0;
}
