// SOAP 1.1 control answers of the suite's servers: the answer envelope and the UPnP fault,
// written by string concatenation in one of two layouts (each program keeps its own). No
// state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/soap_fault.h"
#include "common/xml.h"

namespace httplib {
struct Response;
}  // namespace httplib

// How a program writes its envelopes.
struct SoapStyle {
  std::string_view declaration;   // the XML declaration, always followed by a line feed
  bool line_breaks;               // a line feed after the Envelope start tag and around the answer
  std::string_view log_category;  // of the fault's WARN line
};

// "<name>" + escaped value + "</name>" for each (name, value) pair in the given order; names
// are written as they are.
template <typename Pairs>
std::string soap_argument_elements(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) append_xml_element(out, name, value);
  return out;
}

// The answer envelope of an action of the service type, holding the argument elements.
std::string soap_response_envelope(const SoapStyle& style, std::string_view service_type,
                                   std::string_view action, std::string_view arguments);
// The envelope's text before and after the argument elements.
void append_response_head(std::string& out, const SoapStyle& style, std::string_view service_type,
                          std::string_view action);
void append_response_tail(std::string& out, const SoapStyle& style, std::string_view action);

// The same envelope with the argument elements of the (name, value) pairs escaped straight
// into it: one buffer, sized once, for answers that carry megabytes.
template <typename Pairs>
std::string soap_response_envelope_of(const SoapStyle& style, std::string_view service_type,
                                      std::string_view action, const Pairs& pairs) {
  size_t size = 512 + service_type.size() + 2 * action.size();
  // Escaped markup grows by less than half; the room not written to costs nothing for a
  // large buffer, whose pages the system gives only when touched.
  for (const auto& [name, value] : pairs) size += 2 * name.size() + 5 + value.size() + value.size() / 2;
  std::string out;
  out.reserve(size);
  append_response_head(out, style, service_type, action);
  for (const auto& [name, value] : pairs) append_xml_element(out, name, value);
  append_response_tail(out, style, action);
  return out;
}
// The UPnP fault envelope with the code and the escaped text.
std::string soap_fault_envelope(const SoapStyle& style, int32_t code, std::string_view text);

// Status 200, header EXT with an empty value, the envelope as text/xml.
void send_soap_response(httplib::Response& response, const std::string& envelope);
// The same, the envelope becoming the body without a copy.
void send_soap_response(httplib::Response& response, std::string&& envelope);
// Logs the fault (WARN) when logging is on, then status 500 with the fault envelope; no EXT.
void send_soap_fault(httplib::Response& response, const SoapStyle& style, int32_t code,
                     const std::string& text);
