// SOAP control endpoint of the media server.
#include "server/content/soap.h"

#include <httplib.h>

#include <atomic>
#include <exception>

#include "common/log.h"
#include "platform/memory.h"
#include "server/content/browse_stats.h"
#include "server/host/server_config.h"
#include "server/host/server_log.h"

namespace {

// An answer this large has its pages handed back once it is made.
constexpr size_t kLargeAnswer = 4u << 20;
std::atomic<bool> trimming{false};  // one thread hands memory back at a time

constexpr SoapStyle kServerSoap = {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", false, "http"};

}  // namespace

// For example "urn:schemas-upnp-org:service:ContentDirectory:1#Browse" with its quotes around it
// gives Browse: everything up to the first "#" goes, then the closing quote. A header that is
// missing or has no "#" gives an empty name, which the action function has to answer with a fault.
std::string server_soap_action_name(std::string_view header) {
  const size_t hash = header.find('#');
  if (hash == std::string_view::npos) return {};
  std::string_view name = header.substr(hash + 1);
  while (!name.empty() && (name.back() == '"' || name.back() == ' ')) name.remove_suffix(1);
  return std::string(name);
}

SoapArguments server_soap_arguments(std::string_view body) {
  return soap_arguments(body, SoapTags::kWithAttributes);
}

std::string server_soap_envelope(const std::string& service, const std::string& action,
                                 const SoapAnswer& answer) {
  return soap_response_envelope_of(kServerSoap, "urn:schemas-upnp-org:service:" + service + ":1", action,
                                   answer);
}

void server_send_soap_fault(httplib::Response& response, int32_t code, const std::string& text) {
  send_soap_fault(response, kServerSoap, code, text);
}

std::string soap_base_url(const httplib::Request& request, const ServerConfig& config) {
  return "http://" + request.local_addr + ":" + std::to_string(config.httpPort);
}

// Faults and successful answers both leave through the response, so the caller has nothing to
// catch for an exception derived from std::exception or for a SoapFault.
void handle_soap(const httplib::Request& request, httplib::Response& response,
                 const ServerConfig& config, const std::string& service,
                 const SoapActionFunction& action_function) {
  const std::string action = server_soap_action_name(request.get_header_value("SOAPACTION"));
  SoapRequestContext context{soap_base_url(request, config), request.remote_addr};
  // Browse is summarised by the request statistics instead.
  if (action != "Browse" && logging_on() && log_info_on()) {
    log_line(LOG_INFO, "http", "SOAP " + service + "#" + action + " from " + context.client);
  }
  try {
    const SoapArguments in = server_soap_arguments(request.body);
    // The answer of the action function is a temporary of this statement, so its strings are freed
    // at the semicolon and only the envelope and the request's arguments remain.
    std::string envelope = server_soap_envelope(service, action, action_function(action, in, context));
    if (service == "ContentDirectory" && (action == "Browse" || action == "Search")) {
      // Counted before the send, because the envelope is moved into the response below. A fault
      // never gets here and so adds no bytes.
      add_client_bytes(context.client, envelope.size());
    }
    // Also measured before the move, which leaves the string's size unspecified.
    const bool large = envelope.size() >= kLargeAnswer;
    send_soap_response(response, std::move(envelope));
    // The answer's own buffers are gone by now; what the heap keeps of their room goes back.
    if (large && !trimming.exchange(true)) {
      platform::release_free_memory();
      trimming.store(false);
    }
  } catch (const SoapFault& fault) {
    if (logging_on() && log_debug_on()) log_line(LOG_DEBUG, "http", "request was: " + request.body);
    server_send_soap_fault(response, fault.code, fault.message);
  } catch (const std::exception& e) {
    server_send_soap_fault(response, 501, e.what());
  }
}
