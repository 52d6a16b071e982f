// The setup API's reply writer and the JSON text helpers every setup handler composes its
// replies with. Replies are objects written as text in a fixed member order, without
// blanks; every text from outside goes through json_text. Any thread; no state.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
struct Response;
}

// Status, "Cache-Control: no-store" and the body as "application/json; charset=utf-8".
void send_json(httplib::Response& response, const std::string& body, int status);

// "true" or "false".
const char* json_bool(bool flag);
// The text with TAB, LF and CR as \t, \n and \r, '"' and '\' escaped, every other byte
// below 0x20 as \u00xx; all other bytes (UTF-8 sequences, '/') unchanged.
std::string json_escaped(std::string_view text);
// json_escaped between double quotes.
std::string json_text(std::string_view text);
// Six significant digits without trailing zeros or point (1000, 0.7071, -3, 18.5); the
// exponent form only for very large or very small values.
std::string json_real(double value);

// 500 {"ok":false,"message":"Could not write " + path}: the reply of a failed ini write.
void send_write_failed(httplib::Response& response, const std::string& path);
