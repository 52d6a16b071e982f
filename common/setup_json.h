// The frame both programs' setup APIs are built on: the reply writer and the JSON text
// helpers every setup handler composes its replies with, the X-Setup guard, the form-field
// readers and the guarded route table. Replies are objects written as text in a fixed
// member order, without blanks; every text from outside goes through json_text. Routes are
// registered on the HTTP server thread before listening starts; handlers run on the
// server's workers. Any thread; no state.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

// Status, "Cache-Control: no-store" and the body as "application/json; charset=utf-8".
void send_json(httplib::Response& response, const std::string& body, int status);

// "true" or "false".
const char* json_bool(bool flag);
// The text with TAB, LF and CR as \t, \n and \r, '"' and '\' escaped, every other byte
// below 0x20 as \u00xx; all other bytes (UTF-8 sequences, '/', DEL) unchanged.
std::string json_escaped(std::string_view text);
// json_escaped between double quotes.
std::string json_text(std::string_view text);
// "[", each text as json_text joined by ",", "]"; "[]" for none.
std::string json_text_array(const std::vector<std::string>& texts);
// Six significant digits without trailing zeros or point (1000, 0.7071, -3, 18.5); the
// exponent form only for very large or very small values.
std::string json_real(double value);

// True only when the request's X-Setup header (name in any letter case) is exactly "1".
bool from_setup_page(const httplib::Request& request);

// Form fields come from the URL query and from the body: an url-encoded body as the HTTP
// library parses it, or, for any other content type (text/plain), the body parsed here as
// url-encoded text. The library refuses url-encoded bodies above 8 KiB before a handler
// runs; the pages send their long forms (many folders, many ids) as text/plain.
//
// The query's and the body's name=value pairs in order, names and values decoded ('+' is
// a blank, %XX a byte; a bad escape stays as written).
httplib::Params form_fields(const httplib::Request& request);
// Name=value pairs of url-encoded text, in order.
httplib::Params parse_form_text(std::string_view text);
// The name occurs, also with no value.
bool has_field(const httplib::Request& request, const std::string& name);
// The first value given for the name; empty when there is none.
std::string field_text(const httplib::Request& request, const std::string& name);
// field_text is exactly "1", "true" or "on".
bool field_flag(const httplib::Request& request, const std::string& name);

// One entry of a setup route table.
using SetupHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
struct SetupRoute {
  enum Method { kGet, kPost } method;
  const char* pattern;  // matched against the whole path, without the query
  // The 403 body of a request the guard refuses; nullptr: open to any caller (a route
  // that logs its refusals applies the guard itself).
  const char* refusal;
  SetupHandler handler;
};
using SetupGuard = bool (*)(const httplib::Request&);

// Adds the routes to the server in table order, each guarded one wrapped so that a request
// the guard refuses gets send_json(refusal, 403) and nothing else.
void add_setup_routes(httplib::Server& server, std::span<const SetupRoute> routes,
                      SetupGuard guard);
