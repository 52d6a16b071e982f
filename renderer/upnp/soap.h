// SOAP control: a POST to a service's control route becomes one call of that service's
// action dispatcher, its answer a SOAP response or a UPnP fault. Runs on the HTTP workers;
// each request holds the change-event dispatcher until its response has been written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/soap.h"
#include "common/xml.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
struct Config;

// Takes the settings, the action name and the whole request body; returns the
// out-arguments or raises SoapFault (also for an action it does not know).
using ActionDispatcher =
    std::function<SoapArguments(const Config&, const std::string&, const std::string&)>;

// Larger control bodies are refused before any parsing; real ones are a few kilobytes.
inline constexpr size_t kMaxSoapBodyBytes = 1 << 20;

// Whether the control point whose request this thread answers is on this PC (loopback or
// one of the PC's addresses). Outside a request (the renderer's own calls) it is.
bool soap_caller_on_this_pc();
// The control point's address for log lines; empty outside a request.
std::string soap_caller_address();
// Names the control point of the request answered on this thread while it lives.
class SoapCallerScope {
 public:
  SoapCallerScope(std::string remote, std::string local);
  ~SoapCallerScope();
  SoapCallerScope(const SoapCallerScope&) = delete;
  SoapCallerScope& operator=(const SoapCallerScope&) = delete;

 private:
  const SoapCallerScope* outer_;
  friend bool soap_caller_on_this_pc();
  friend std::string soap_caller_address();
  std::string remote_, local_;
};

// The word after the last "#" of the SOAPACTION header (quotes and trailing blanks
// allowed after it); empty when the header is missing or does not have that form.
std::string soap_action_of(const httplib::Request& request);

// Answers one control request of the named service through the dispatcher.
void handle_soap_request(const httplib::Request& request, httplib::Response& response,
                         const Config& config, const std::string& service,
                         const ActionDispatcher& dispatcher);

// The response envelope, out-arguments in map order.
std::string build_soap_response(const std::string& service, const std::string& action,
                                const SoapArguments& out);
// The same, reusing the last envelope of this service and action while its out-arguments
// are unchanged (for the polled actions).
std::string cached_soap_response(const std::string& service, const std::string& action,
                                 const SoapArguments& out);

// Status 500 with a UPnP fault body; logs the fault.
void send_soap_fault(httplib::Response& response, int32_t code, const std::string& message);
