// SOAP action layer: action name, guarded dispatch, envelopes and faults, and the cache of
// the polled answers.
#include "renderer/upnp/soap.h"

#include <httplib.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/log.h"
#include "common/net.h"
#include "common/soap.h"
#include "common/text.h"
#include "common/http_range.h"
#include "renderer/playback/openhome.h"
#include "renderer/playback/player_events.h"

namespace {

struct CachedSoapResponse {
  SoapArguments arguments;
  std::string response;  // empty until first built
};

std::mutex soap_cache_mutex;  // guards soap_response_cache, held across a rebuild
std::map<std::string, CachedSoapResponse> soap_response_cache;

constexpr SoapStyle kRendererSoap = {"<?xml version=\"1.0\"?>", true, "http-server"};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Refuses bodies no dispatcher should see: oversized, or not UTF-8 text. Anything else,
// also a body without the action element, goes to the action, which says what it misses.
void check_soap_body(const std::string& body) {
  if (body.size() > kMaxSoapBodyBytes) throw SoapFault("Request body too large", 501);
  if (body.find('\0') != std::string::npos || !is_valid_utf8(body)) {
    throw SoapFault("Invalid Args", 402);
  }
}

thread_local const SoapCallerScope* soap_caller = nullptr;

}  // namespace

SoapCallerScope::SoapCallerScope(std::string remote, std::string local)
    : outer_(soap_caller), remote_(std::move(remote)), local_(std::move(local)) {
  soap_caller = this;
}

SoapCallerScope::~SoapCallerScope() { soap_caller = outer_; }

bool soap_caller_on_this_pc() {
  return soap_caller == nullptr || is_local_peer(soap_caller->remote_, soap_caller->local_);
}

std::string soap_caller_address() { return soap_caller ? soap_caller->remote_ : std::string(); }

std::string soap_action_of(const httplib::Request& request) {
  // Same result as searching #(\w+)"?\s*$, without a backtracking regex on a header a
  // caller controls.
  const std::string header = request.get_header_value("SOAPACTION");
  std::string_view v = header;
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.back() == '"') v.remove_suffix(1);
  size_t start = v.size();
  while (start > 0 && is_word_char(v[start - 1])) --start;
  if (start == v.size() || start == 0 || v[start - 1] != '#') return {};
  return std::string(v.substr(start));
}

std::string build_soap_response(const std::string& service, const std::string& action,
                                const SoapArguments& out) {
  const std::string type = is_openhome_service(service)
                               ? openhome_service_type(service)
                               : "urn:schemas-upnp-org:service:" + service + ":1";
  return soap_response_envelope(kRendererSoap, type, action, soap_argument_elements(out));
}

std::string cached_soap_response(const std::string& service, const std::string& action,
                                 const SoapArguments& out) {
  std::lock_guard<std::mutex> lock(soap_cache_mutex);
  CachedSoapResponse& entry = soap_response_cache[service + "#" + action];
  if (entry.response.empty() || entry.arguments != out) {
    entry.arguments = out;
    entry.response = build_soap_response(service, action, out);
  }
  return entry.response;
}

void send_soap_fault(httplib::Response& response, int32_t code, const std::string& message) {
  send_soap_fault(response, kRendererSoap, code, message);
}

void handle_soap_request(const httplib::Request& request, httplib::Response& response,
                         const Config& config, const std::string& service,
                         const ActionDispatcher& dispatcher) {
  const std::string action = soap_action_of(request);
  auto hold = std::make_shared<playerevents::Hold>();
  const bool polled = action == "GetPositionInfo" || action == "GetTransportInfo";
  if (!polled && logging_on()) {
    log_line(LOG_INFO, "http-server",
             "SOAP " + service + "#" + action + " from " + request.remote_addr);
  }
  try {
    check_soap_body(request.body);
    const SoapCallerScope caller(request.remote_addr, request.local_addr);
    const SoapArguments out = dispatcher(config, action, request.body);
    const std::string body = polled ? cached_soap_response(service, action, out)
                                    : build_soap_response(service, action, out);
    send_soap_response(response, body);
  } catch (const SoapFault& fault) {
    send_soap_fault(response, fault.code, fault.message);
  } catch (const std::exception& e) {
    send_soap_fault(response, 501, e.what());
  }

  // The body goes out through a provider whose releaser keeps the hold: the library drops
  // it only after writing the response, and the action's events follow the answer.
  auto text = std::make_shared<std::string>(std::move(response.body));
  response.body.clear();
  const std::string type = response.get_header_value("Content-Type");
  response.headers.erase("Content-Type");
  if (!httpserver::ranges_within(request, text->size())) {
    httpserver::refuse_range(response, text->size());
    return;
  }
  response.set_content_provider(
      text->size(), type,
      [text](size_t offset, size_t length, httplib::DataSink& sink) {
        if (offset >= text->size()) return false;
        return sink.write(text->data() + offset, std::min(length, text->size() - offset));
      },
      [hold](bool) {});
}
