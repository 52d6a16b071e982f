// A loopback HTTP and HTTPS server for tests that play the upstream: routes by path, each
// answering with a reply made by a handler (status, headers, body), with Range support,
// redirects, throttled sending, a connection dropped after N body bytes, headers that never
// end, a close before any header and a server that never answers. HTTPS uses a CA and a
// server certificate made in code (make_test_pki); the CA can be written to a file for
// ORVEL_EXTRA_CA_FILE. Listens on 127.0.0.1 only; every connection runs on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace testhttp {

// A CA and one server certificate signed by it, as PEM text.
struct TestPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};
// The server certificate names these DNS names and IPv4 addresses (subjectAltName).
TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses);
// Writes text to a new file in the system's temporary folder; returns its path.
std::string write_temp_file(const std::string& name, const std::string& text);

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  std::string head;    // the whole request head
  std::map<std::string, std::string> headers;  // names lower-cased; the last one wins
  std::string sni;     // TLS server name the client sent; empty without one
  std::string body;    // the request body, as long as its Content-Length says (at most 4 MiB)
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw_head;             // sent as it is in place of the status line and headers
  size_t drop_after = SIZE_MAX;     // close after this many body bytes
  size_t chunk = 0;                 // throttling: send the body in pieces of chunk bytes ...
  uint32_t pause_ms = 0;            // ... with this pause after each
  bool close_without_reply = false; // read the request, then close
  bool never_reply = false;         // read the request, then wait until the server stops
  bool endless_head = false;        // send header lines for ever
};

using Handler = std::function<Reply(const Request&)>;

// A reply for body, honouring the request's "Range: bytes=a-" or "a-b" (206, or 416 beyond
// the end); content_type may be empty.
Reply ranged_reply(const Request& request, const std::string& body, const std::string& content_type);
Reply redirect_reply(int status, const std::string& location);
Reply status_reply(int status, const std::string& reason);

class HttpTestServer {
 public:
  // tls: nullptr for plain HTTP.
  explicit HttpTestServer(const TestPki* tls = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https), without a slash at the end.
  std::string base_url() const;
  // Routes by exact path (query ignored); unknown paths get 404.
  void route(const std::string& path, Handler handler);
  // Every request received so far, in order.
  std::vector<Request> requests() const;
  // Ends every connection and the listener.
  void stop();

 private:
  struct Tls;
  void accept_loop();
  void serve(platform::Socket c);
  void forget(platform::Socket c);

  std::unique_ptr<Tls> tls_;
  platform::Socket listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards the four members below
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::vector<platform::Socket> open_;  // connections being served
  std::thread acceptor_;
};

}  // namespace testhttp
