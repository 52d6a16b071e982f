// A small blocking HTTP/1.1 client for plain "http://" peers on the local network: one
// request per connection, the reply read until the peer closes. GENA NOTIFY messages and
// the local-file lookup use it. No TLS, redirects, chunked bodies or keep-alive.
// Any thread; each call has its own socket.
#pragma once

#include <map>
#include <string>
#include <string_view>

using HttpHeaders = std::map<std::string, std::string>;

struct HttpReply {
  int status = 0;       // from the status line; 0 when none was read
  HttpHeaders headers;  // by name as received; a later header replaces an earlier one
  std::string body;     // everything after the first empty line
  bool ok = false;      // a reply head was read and its status is above 0
  std::string error;    // empty on success
};

// Sends method + path with the given headers and body to host:port and reads the reply.
// The time-out bounds the connect and each send and receive (the whole receive lasts at
// most a few time-outs, see recv_all). "Host", "Content-Length" and "Connection" are
// always the client's own: callers' headers of those names are left out. A method, path,
// host or header that would break the request's lines (line breaks, blanks in the request
// line, ":" in a name) is refused before anything is sent. Never raises.
HttpReply http_request(const std::string& host, int port, const std::string& method,
                       const std::string& path, const HttpHeaders& headers,
                       const std::string& body, int timeout_ms);

// A reply as received (head, empty line, body) into status, headers and body; false, the
// reply untouched, when the data holds no whole head.
bool parse_http_reply(std::string_view data, HttpReply* reply);

// The media server's name for the same exchange (its GENA event sender).
using ExchangeReply = HttpReply;
inline ExchangeReply http_exchange(const std::string& host, int port, const std::string& method,
                                   const std::string& path, const HttpHeaders& headers,
                                   const std::string& body, int timeout_ms) {
  return http_request(host, port, method, path, headers, body, timeout_ms);
}
