// The suite's HTTP servers: cpp-httplib's request handling (routes, ranges, keep-alive
// count, payload limit) over connection handling of our own. A connection waiting for a
// request (a new one, or a kept-alive one between requests) waits in one readiness set
// watched by a single thread, and takes a worker of the low-priority task queue only once
// a whole request head has arrived. A head must be complete within the read time-out of
// its first byte, the next request of an idle connection must begin within the keep-alive
// time-out, and at most connection_limit() connections are held: to make room, the host
// that holds the most gives up its waiting connection nearest its time-out (or the
// request it queued last).
//
// Once its head is in, a request is served on a worker: of the task queue, or for the
// paths set_stream_paths names (media, covers, event streams and long polls, whose
// answers may stall for as long as the write time-out) of a pool of their own, so that a
// stalled reader never holds a worker the descriptions, SOAP and setup need. One host runs
// at most half the task queue's workers, and at most kStreamsPerHost streams, at once; its
// further requests wait without a thread until one of its own ends. A request's body must
// arrive within 20 s, plus 1 s for each MiB received, however it trickles. A connection
// that ends after an answer (the answer or the request says "Connection: close", or it
// was its last request) has its sending side shut, and what the client still sends is
// read and dropped for up to 2 s: the client reads the answer before the close (a
// refusal given before the body was read relies on this).
// The library's listen thread accepts; the watcher thread runs from the start of
// listening to its end.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace httpserver {

class HttpServer : public httplib::Server {
 public:
  HttpServer();
  ~HttpServer() override;

  // The most connections held at once (waiting or being served); 0 restores the default,
  // half the descriptors the process may open, between 64 and 4096.
  void set_connection_limit(size_t limit);
  size_t connection_limit() const;
  // Connections held now.
  size_t held_connections();

  // Requests whose path begins with one of these are streams (see above). Set before
  // listening.
  void set_stream_paths(std::vector<std::string> prefixes);
  static constexpr size_t kStreamsPerHost = 16;

 private:
  struct Connection;
  struct Peer;
  struct State;
  class ConnectionStream;
  using Started = std::vector<Connection*>;

  // Called by the library's listen loop on a worker for each accepted socket: the socket
  // joins the waiting set; it is served and closed later.
  bool process_and_close_socket(socket_t sock) override;

  void start_watching();
  void stop_watching();
  void watch();
  void adopt(int socket);
  bool take_input_locked(Connection& c, int64_t now_ms);
  // False when the connection could not wait and was closed.
  bool wait_for_request_locked(Connection& c, int64_t now_ms);
  // A connection whose head is in: started (added to started) when its host has a free
  // worker of its kind, else queued.
  void dispatch_locked(Connection& c, Started& started);
  // Its worker is free again: the host's next queued request of that kind starts.
  void release_locked(Connection& c, Started& started);
  void start(const Started& started);
  void evict_locked();
  void close_locked(Connection& c);
  // Shuts the sending side and drops what still arrives until the client closes.
  void linger_locked(Connection& c, int64_t now_ms);
  int kind_of(const Connection& c) const;
  void serve(Connection& c);

  std::unique_ptr<State> state_;
};

// The limits both programs' servers use: at most 100 requests on a kept-alive connection,
// 5 s keep-alive and read time-outs, bodies up to 100 MiB, the accept loop's idle hook at
// most hourly, no delayed small writes; and the given write time-out.
void set_server_limits(HttpServer& server, time_t write_timeout_sec);

// Binds the server as bind_to_port does (port 0: any free port), with address reuse but
// not port sharing, so a port in use is reported, and a wide accept queue. Returns the
// port, or -1 when binding failed.
int bind_http_server(HttpServer& server, const std::string& host, int port);

}  // namespace httpserver
