// A control request of the media server from any bytes: the first line is the SOAPACTION
// header, the rest the body. The argument reader stays inside the body and every request
// gets an answer or a fault, never a crash.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/testing/fuzz_seeds.h"
#include "server/content/connection_manager.h"
#include "server/content/content_directory.h"
#include "server/content/soap.h"
#include "server/host/server_config.h"

// Makes a POST request of the input, runs the argument reader alone on its body, then hands the
// same request to handle_soap for both services. The service named in the header is not looked at
// here, so an input that fits one service also tests how the other answers a foreign action.
// Statuses 200 and 500 are accepted, anything else traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ServerConfig config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t lf = text.find('\n');
  httplib::Request request;
  request.method = "POST";
  request.remote_addr = "127.0.0.1";
  request.local_addr = "127.0.0.1";
  request.headers.emplace("SOAPACTION", std::string(text.substr(0, lf)));
  request.body = lf == std::string_view::npos ? std::string() : std::string(text.substr(lf + 1));

  for (const auto& [name, value] : server_soap_arguments(request.body)) {
    // A character reference such as &#x41; takes six bytes for one character, so unescaping gives
    // no reason for a name or value to outgrow the body.
    if (name.empty() || name.size() > request.body.size() || value.size() > request.body.size()) {
      __builtin_trap();
    }
  }
  const std::pair<const char*, SoapActionFunction> services[] = {
      {"ContentDirectory", content_directory_action}, {"ConnectionManager", connection_manager_action}};
  for (const auto& [service, action] : services) {
    // Each service gets a fresh response, so the status checked is the one its own call left.
    httplib::Response response;
    handle_soap(request, response, config, service, action);
    if (response.status != 200 && response.status != 500) __builtin_trap();
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_logging(false);
  // Writes the action and the service both in the header line and in the body, so that the two
  // agree. Only the first line feed splits the input; the one after the XML declaration stays in
  // the body.
  const auto seed = [](const std::string& service, const std::string& action,
                       const std::string& arguments) {
    return "\"urn:schemas-upnp-org:service:" + service + ":1#" + action + "\"\n" +
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
           " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + arguments + "</u:" +
           action + "></s:Body></s:Envelope>";
  };
  fixtures::write_fuzz_seeds({
      seed("ContentDirectory", "Browse",
           "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
           "<StartingIndex>0</StartingIndex><RequestedCount>200</RequestedCount><SortCriteria />"),
      seed("ContentDirectory", "Browse",
           "<ObjectID a=\"1\">A:0123456789abcdef</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
           "<Filter>a&amp;b &#x41;&#66; &#;&zz;</Filter>"),
      seed("ContentDirectory", "GetSystemUpdateID", ""),
      seed("ConnectionManager", "GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>"),
      seed("ConnectionManager", "GetProtocolInfo", ""),
  });
  return 0;
}
