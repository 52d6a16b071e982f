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
// url-encoded text. Setup routes read their bodies themselves (up to kSetupBodyMax), so
// an url-encoded body is not held to the library's 8 KiB; the pages send their long
// forms (many folders, many ids) as text/plain all the same.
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
  // The 403 body of a request the guard refuses; nullptr: no X-Setup needed.
  const char* refusal;
  SetupHandler handler;
  // Whose Host the route answers: only this PC's names (the table's refusal, or the
  // route's own, otherwise), any (files a control point fetches too: icons), or the
  // handler decides (a route that logs its refusals applies setup_request_allowed itself).
  enum Host { kThisPc, kAnyHost, kHandlerChecks } host = kThisPc;
};
using SetupGuard = bool (*)(const httplib::Request&);

// The most a setup page sends in one POST (a settings form with many folders, an EQ
// filter file of 256 KiB url-encoded, many album ids): larger bodies are refused unread.
inline constexpr size_t kSetupBodyMax = size_t{1} << 20;

// from_setup_page, and the Host names this PC (common/host_guard.h).
bool setup_request_allowed(const httplib::Request& request);

// Adds the routes to the server in table order. Every route answers only as its host
// member says: a foreign Host gets send_json(the route's refusal, or host_refusal, 403).
// A guarded route whose request the guard refuses gets send_json(refusal, 403) and
// nothing else. Both refusals, and bodies over kSetupBodyMax (413, a JSON body), are
// answered from the head alone: the body is not read and the connection closes after
// the answer. Ranges are dropped: these answers are served whole.
void add_setup_routes(httplib::Server& server, std::span<const SetupRoute> routes,
                      SetupGuard guard, const char* host_refusal);
