// SOAP envelopes and faults.
#include "common/soap.h"

#include <httplib.h>

#include "common/log.h"

namespace {

constexpr const char* kContentType = "text/xml; charset=\"utf-8\"";

// Leaves the Envelope element open for the caller to close. The line feed after the declaration is
// written in both layouts; line_breaks governs only the one after the start tag.
std::string envelope_start(const SoapStyle& style) {
  std::string out(style.declaration);
  out +=
      "\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
  if (style.line_breaks) out += '\n';
  return out;
}

}  // namespace

// Leaves Body and the response element open, so append_response_tail must follow with the same
// style and action for the tags to match. Action and service type are written unescaped.
void append_response_head(std::string& out, const SoapStyle& style, std::string_view service_type,
                          std::string_view action) {
  out += envelope_start(style);
  out += "<s:Body>";
  if (style.line_breaks) out += '\n';
  out += "<u:";
  out += action;
  out += "Response xmlns:u=\"";
  out += service_type;
  out += "\">";
}

void append_response_tail(std::string& out, const SoapStyle& style, std::string_view action) {
  const char* br = style.line_breaks ? "\n" : "";
  out += "</u:";
  out += action;
  out += "Response>";
  out += br;
  out += "</s:Body>";
  out += br;
  // This final line feed belongs to both layouts.
  out += "</s:Envelope>\n";
}

std::string soap_response_envelope(const SoapStyle& style, std::string_view service_type,
                                   std::string_view action, std::string_view arguments) {
  std::string out;
  append_response_head(out, style, service_type, action);
  // The arguments go in as they are, so they must already be escaped XML, as
  // soap_argument_elements builds them.
  out += arguments;
  append_response_tail(out, style, action);
  return out;
}

std::string soap_fault_envelope(const SoapStyle& style, int32_t code, std::string_view text) {
  std::string out = envelope_start(style);
  // The fault is written on one line after the envelope start, whatever line_breaks says. Only the
  // description is escaped, since the rest is fixed markup and a number.
  out +=
      "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
      "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
  out += std::to_string(code);
  out += "</errorCode><errorDescription>";
  out += xml_escape(text);
  out += "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\n";
  return out;
}

void send_soap_response(httplib::Response& response, const std::string& envelope) {
  response.status = 200;
  response.set_header("EXT", "");
  response.set_content(envelope, kContentType);
}

// Chosen for a temporary or a moved string; a named string passed plainly takes the copying
// overload above.
void send_soap_response(httplib::Response& response, std::string&& envelope) {
  response.status = 200;
  response.set_header("EXT", "");
  response.body = std::move(envelope);
  // set_header adds an entry rather than replacing one, so an earlier Content-Type has to go first
  // or the answer would carry two.
  response.headers.erase("Content-Type");
  response.set_header("Content-Type", kContentType);
}

void send_soap_fault(httplib::Response& response, const SoapStyle& style, int32_t code,
                     const std::string& text) {
  // Checking first avoids building the message when the log is off. The log gets the text
  // unescaped, while the envelope escapes it.
  if (logging_on()) {
    log_line(LOG_WARN, style.log_category,
             "SOAP fault " + std::to_string(code) + ": " + text);
  }
  response.status = 500;
  response.set_content(soap_fault_envelope(style, code, text), kContentType);
}
