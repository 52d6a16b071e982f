// The media server's SOAP layer: one handler behind both control routes. It reads the
// action name and the in-arguments, calls the service's action function and answers its
// out-arguments in order, or a UPnP fault. No state between requests; any worker thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/soap.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
struct ServerConfig;

// Out-arguments of an answer, written in this order.
using SoapAnswer = std::vector<std::pair<std::string, std::string>>;

// What an action learns about its request.
struct SoapRequestContext {
  std::string baseUrl;  // "http://" + the local address the request arrived on + ":" + httpPort
  std::string client;   // the remote address
};

// (action name, in-arguments, context) -> answer; raises SoapFault for a UPnP error. Any
// other exception it lets out becomes fault 501.
using SoapActionFunction = std::function<SoapAnswer(
    const std::string& action, const SoapArguments& in, const SoapRequestContext& context)>;

// The action name of a SOAPACTION value: the text after its first "#", without trailing
// double quotes and blanks; empty without a "#".
std::string server_soap_action_name(std::string_view header);

// In-arguments of a body: plain elements, also with attributes (ignored); "<name .../>" is
// an empty value.
SoapArguments server_soap_arguments(std::string_view body);

// "http://" + the local address the request arrived on + ":" + httpPort: the base of the
// addresses an answer writes.
std::string soap_base_url(const httplib::Request& request, const ServerConfig& config);

// The whole handling of one SOAP POST to the named service ("ContentDirectory" or
// "ConnectionManager").
void handle_soap(const httplib::Request& request, httplib::Response& response,
                 const ServerConfig& config, const std::string& service,
                 const SoapActionFunction& action_function);

// The envelope of a successful answer.
std::string server_soap_envelope(const std::string& service, const std::string& action,
                                 const SoapAnswer& answer);

// Makes the response a UPnP fault (status 500); logs it when logging is on.
void server_send_soap_fault(httplib::Response& response, int32_t code, const std::string& text);
