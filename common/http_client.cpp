// http_request: build the request, send it, read until the peer closes, parse the head.
#include "common/http_client.h"

#include <string_view>

#include "common/net.h"
#include "common/text.h"

namespace {

// RFC 9110 token characters: what a method or a header name may hold.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// No blank or control character: the text cannot end or split the request line.
bool is_line_safe(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as a control
    // character. With the cast, UTF-8 bytes pass here, while is_token refuses them.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool is_value_safe(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; as a plain C string it would end after "\r\n".
  // An empty value is accepted.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The client writes these itself; a second copy would let the peer pick either.
bool is_own_header(std::string_view name) {
  return equals_ignoring_case(name, "Host") || equals_ignoring_case(name, "Content-Length") ||
         equals_ignoring_case(name, "Connection");
}

// Takes the head without its closing empty line, so the last line has no line feed and ends the
// loop by emptying head. The first line gives only the status; the others go into reply->headers.
void parse_head(std::string_view head, HttpReply* reply) {
  bool first = true;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      const size_t blank = line.find(' ');
      // "HTTP/1.1 200 OK" gives 200, read from "200 OK". A line without a blank leaves the status
      // as it was, 0 in a fresh reply.
      if (blank != std::string_view::npos) reply->status = leading_decimal(line.substr(blank + 1));
      continue;
    }
    const size_t colon = line.find(':');
    // A line without a colon is skipped and does not fail the whole reply.
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    const size_t start = value.find_first_not_of(' ');
    // Only leading spaces go; tabs and trailing blanks stay, and a value made of spaces alone is
    // kept as it is.
    if (start != std::string_view::npos) value.remove_prefix(start);
    // The name keeps the peer's spelling and the map compares case, so a lookup of "Content-Type"
    // misses "content-type".
    reply->headers[std::string(line.substr(0, colon))] = std::string(value);
  }
}

}  // namespace

// Failures are told through reply.error, with ok left false. An HTTP error status is not such a
// failure: a 404 or 500 whose head was read comes back with ok true and an empty error, so callers
// must look at status too.
HttpReply http_request(const std::string& host, int port, const std::string& method,
                       const std::string& path, const HttpHeaders& headers,
                       const std::string& body, int timeout_ms) {
  HttpReply reply;
  if (!is_line_safe(host) || !is_token(method) || !is_line_safe(path)) {
    reply.error = "invalid request (bad character in the host, method or path)";
    return reply;
  }
  for (const auto& [name, value] : headers) {
    if (!is_token(name) || !is_value_safe(value)) {
      reply.error = "invalid request header (line break or bad character in a name or value)";
      return reply;
    }
  }

  // Everything was checked before this point, so a refused request opens no socket. From here on,
  // each way out after a successful connect has to close it.
  const Socket s = tcp_connect(host, port, timeout_ms);
  if (s == kInvalidSocket) {
    reply.error = last_net_error().empty() ? "could not connect" : last_net_error();
    return reply;
  }

  std::string request = method + " " + path + " HTTP/1.1\r\n";
  request += "Host: " + host + ":" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) {
    if (!is_own_header(name)) request += name + ": " + value + "\r\n";
  }
  // Written for an empty body as well, as 0. The size is in bytes and must match the body appended
  // below.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n";
  request += body;
  if (!send_all(s, request)) {
    // The error code is read before close_socket, which could replace it.
    reply.error = "connected, but sending failed (error " +
                  std::to_string(platform::last_socket_error()) + ")";
    close_socket(s);
    return reply;
  }

  RecvEnd end = RecvEnd::kClosed;
  const std::string data = recv_all(s, timeout_ms, &end);
  close_socket(s);
  // Tested before parsing, so that a body cut off at the limit is not handed out as a good reply.
  if (end == RecvEnd::kTooLarge) {
    reply.error = "sent, but the reply was too large (more than " +
                  std::to_string(kRecvAllMaxBytes) + " bytes)";
    return reply;
  }
  // Any other end of the receive is judged by the data alone: once a whole head is there the reply
  // is accepted, and the body is whatever came after it.
  if (!parse_http_reply(data, &reply)) {
    if (!data.empty()) {
      reply.error = "sent, but the reply was incomplete (" + std::to_string(data.size()) + " bytes)";
    } else {
      // With no data at all, a time-out and an early close are not told apart, so the text names
      // both.
      reply.error = "sent, but no reply within " + std::to_string(timeout_ms) +
                    " ms or the connection was closed";
    }
  }
  return reply;
}

bool parse_http_reply(std::string_view data, HttpReply* reply) {
  const size_t head_end = data.size() > 3 ? data.find("\r\n\r\n") : std::string_view::npos;
  if (head_end == std::string_view::npos) return false;
  parse_head(data.substr(0, head_end), reply);
  reply->body = std::string(data.substr(head_end + 4));
  // The return value says only that a head was found. With a fresh reply and no number in the
  // status line, this gives true with ok false and no error text.
  reply->ok = reply->status > 0;
  return true;
}
