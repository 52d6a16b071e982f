// Connection handling of the HTTP servers: the waiting set, its watcher thread, bounded
// waits for request heads and idle connections, and the stream the library's request
// handling reads and writes through.
#include "common/http_server.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/task_queue.h"
#include "platform/net.h"
#include "platform/socket_set.h"
#include "platform/system.h"

namespace httpserver {

namespace {

constexpr size_t kHeadMaxBytes = size_t{64} << 10;  // a request line and headers
constexpr size_t kReadChunk = 4096;
constexpr int kListenBacklog = 4096;  // pending connections the kernel keeps for us
constexpr const char kHeadTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

int64_t now_ms() { return static_cast<int64_t>(platform::monotonic_ms()); }

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

int scaled_ms(int ms) {
  return std::max(1, static_cast<int>(ms * platform::test_wait_scale()));
}

size_t default_connection_limit() {
  return std::clamp<size_t>(platform::open_files_limit() / 2, 64, 4096);
}

// Where the first request head in text[from..] ends (one past its blank line), with the
// empty lines a client may send before a request skipped; 0 while it is incomplete.
size_t head_end(const std::string& text, size_t& from) {
  while (from < text.size() && (text[from] == '\r' || text[from] == '\n')) ++from;
  const size_t at = text.find("\n\r\n", from);
  return at == std::string::npos ? 0 : at + 3;
}

}  // namespace

struct HttpServer::Connection {
  platform::Socket socket = platform::kInvalidSocket;
  uint64_t id = 0;
  std::string input;    // received and not yet read by the request handling
  size_t input_at = 0;  // where the unread part of input begins
  size_t served = 0;    // requests answered
  bool waiting = false;       // in the waiting set; false while a worker serves it
  bool head_started = false;  // part of the next head has arrived
  int64_t deadline_ms = 0;    // closed when still waiting then
  std::string held_head;      // an answer's head, sent together with what follows it
  std::string peer_ip, local_ip;  // looked up once
  int peer_port = 0, local_port = 0;

  bool has_head() {
    size_t from = input_at;
    const bool whole = head_end(input, from) != 0;
    input_at = from;
    return whole;
  }
};

struct HttpServer::State {
  std::mutex mutex;  // guards everything up to the watcher thread
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  std::set<std::pair<int64_t, uint64_t>> deadlines;  // waiting connections, nearest first
  uint64_t next_id = 1;
  bool stopping = true;  // not listening, or listening is ending
  size_t limit = default_connection_limit();
  int head_ms = 5000, idle_ms = 5000;    // bounded waits, fixed when listening starts
  int read_ms = 5000, write_ms = 5000;   // per read and write once a request is served
  LowPriorityQueue* queue = nullptr;     // the listen loop's queue while it lives
  platform::SocketSet set;
  std::thread watcher;
};

// What the library's request handling reads and writes: the bytes the watcher received
// first, then the socket, each wait bounded by the server's read and write time-outs.
class HttpServer::ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, int read_ms, int write_ms)
      : c_(c), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override {
    return c_.input_at < c_.input.size() ||
           platform::socket_wait(c_.socket, platform::kWaitReadable, read_ms_) > 0;
  }

  // As the library judges a socket: writable in time, and the peer has not gone. A held
  // head goes out first.
  bool is_writable() const override {
    if (!c_.held_head.empty() && !send_held_head()) return false;
    return platform::socket_wait(c_.socket, platform::kWaitWritable, write_ms_) > 0 &&
           !platform::socket_peer_closed(c_.socket);
  }

  // The library writes an answer's head and its body separately; sent apart, each wakes
  // the client, and the pair costs the server a second send. The head waits for the body.
  bool send_held_head() const {
    const std::string head = std::move(c_.held_head);
    c_.held_head.clear();
    return send_all(head.data(), head.size());
  }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.input_at < c_.input.size()) {
      const size_t n = std::min(size, c_.input.size() - c_.input_at);
      c_.input.copy(ptr, n, c_.input_at);
      c_.input_at += n;
      if (c_.input_at == c_.input.size()) {
        c_.input.clear();
        c_.input_at = 0;
      }
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (platform::socket_wait(c_.socket, platform::kWaitReadable, read_ms_) <= 0) return -1;
      if (size >= kReadChunk) {
        const long n = platform::socket_recv(c_.socket, ptr, size);
        if (n >= 0 || platform::last_socket_error() != platform::kWsaWouldBlock) return n;
        continue;
      }
      // Small reads (the library reads lines a byte at a time) go through the buffer.
      c_.input.resize(kReadChunk);
      const long n = platform::socket_recv(c_.socket, c_.input.data(), kReadChunk);
      c_.input.resize(static_cast<size_t>(std::max(n, 0L)));
      if (n > 0) return read(ptr, size);
      if (n == 0 || platform::last_socket_error() != platform::kWsaWouldBlock) return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    const std::string_view data(ptr, size);
    // Only the head of an answer of known length waits: an interim answer (100 Continue)
    // and a streamed answer's head go at once, as their client waits for them.
    if (c_.held_head.empty() && size <= kHeldHeadMax && data.starts_with("HTTP/1.1 ") &&
        data.size() > 9 && data[9] != '1' && data.ends_with("\r\n\r\n") &&
        data.find("\r\nContent-Length: ") != std::string_view::npos) {
      c_.held_head.assign(data);
      return static_cast<ssize_t>(size);
    }
    if (!c_.held_head.empty()) {
      if (size > kJoinedBodyMax) {
        if (!send_held_head()) return -1;
      } else {
        c_.held_head.append(data);
        const bool sent = send_held_head();
        return sent ? static_cast<ssize_t>(size) : -1;
      }
    }
    return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  // Sends what is left of a held head; the stream's part once the library is done.
  bool flush() { return c_.held_head.empty() || send_held_head(); }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    endpoint(platform::socket_peer_endpoint, c_.peer_ip, c_.peer_port, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    endpoint(platform::socket_local_endpoint, c_.local_ip, c_.local_port, ip, port);
  }

  socket_t socket() const override { return c_.socket; }

 private:
  static constexpr size_t kHeldHeadMax = 8192;
  static constexpr size_t kJoinedBodyMax = 64 << 10;  // larger bodies follow in their own sends

  // An end of the connection as text, looked up once and kept in known_ip/known_port.
  void endpoint(int (*lookup)(platform::Socket, platform::Ipv4Endpoint*), std::string& known_ip,
                int& known_port, std::string& ip, int& port) const {
    if (known_ip.empty()) {
      platform::Ipv4Endpoint e;
      if (lookup(c_.socket, &e) != 0) return;
      known_ip = platform::format_ipv4(e.address);
      known_port = e.port;
    }
    ip = known_ip;
    port = known_port;
  }

  // Writes all of data, each wait for room bounded by the write time-out.
  bool send_all(const char* data, size_t size) const {
    while (size > 0) {
      const long n = platform::socket_send(c_.socket, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && platform::last_socket_error() != platform::kWsaWouldBlock) return false;
      if (platform::socket_wait(c_.socket, platform::kWaitWritable, write_ms_) <= 0) return false;
    }
    return true;
  }

  Connection& c_;
  const int read_ms_;
  const int write_ms_;
};

HttpServer::HttpServer() : state_(std::make_unique<State>()) {
  new_task_queue = [this]() -> httplib::TaskQueue* {
    auto* queue = static_cast<LowPriorityQueue*>(make_low_priority_queue([this] { stop_watching(); }));
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->queue = queue;
    }
    start_watching();
    return queue;
  };
}

HttpServer::~HttpServer() {
  stop_watching();
  std::lock_guard<std::mutex> lock(state_->mutex);
  while (!state_->connections.empty()) close_locked(*state_->connections.begin()->second);
}

void HttpServer::set_connection_limit(size_t limit) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->limit = limit == 0 ? default_connection_limit() : limit;
}

size_t HttpServer::connection_limit() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->limit;
}

size_t HttpServer::held_connections() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->connections.size();
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  adopt(sock);
  return true;
}

void HttpServer::start_watching() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.head_ms = scaled_ms(to_ms(read_timeout_sec_, read_timeout_usec_));
    s.idle_ms = scaled_ms(to_ms(keep_alive_timeout_sec_, 0));
    s.read_ms = to_ms(read_timeout_sec_, read_timeout_usec_);
    s.write_ms = to_ms(write_timeout_sec_, write_timeout_usec_);
    s.stopping = false;
  }
  s.watcher = std::thread([this] { watch(); });
}

// Runs first in the queue's shutdown: no request is handed to it afterwards. Connections
// being served close when their request ends.
void HttpServer::stop_watching() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.set.wake();
  if (s.watcher.joinable()) s.watcher.join();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<Connection*> waiting;
  for (auto& [id, c] : s.connections) {
    if (c->waiting) waiting.push_back(c.get());
  }
  for (Connection* c : waiting) close_locked(*c);
  s.queue = nullptr;
}

void HttpServer::adopt(int socket) {
  State& s = *state_;
  platform::socket_set_nonblocking(socket, true);
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.stopping) {
    platform::socket_shutdown(socket, platform::kShutdownBoth);
    platform::socket_close(socket);
    return;
  }
  auto owned = std::make_unique<Connection>();
  Connection& c = *owned;
  c.socket = socket;
  c.id = s.next_id++;
  s.connections.emplace(c.id, std::move(owned));
  const int64_t now = now_ms();
  // A client mostly sends its request along with the connection: then this worker serves
  // it at once, without a round through the watcher.
  Connection* ready = nullptr;
  if (wait_for_request_locked(c, now) && take_input_locked(c, now)) ready = &c;
  // Room for the newcomer: the waiting connection nearest its time-out goes first.
  while (s.connections.size() > s.limit && !s.deadlines.empty()) {
    close_locked(*s.connections.at(s.deadlines.begin()->second));
  }
  lock.unlock();
  if (ready) serve(*ready);
}

bool HttpServer::wait_for_request_locked(Connection& c, int64_t now) {
  State& s = *state_;
  if (c.input_at > 0) {
    c.input.erase(0, c.input_at);
    c.input_at = 0;
  }
  c.waiting = true;
  c.head_started = !c.input.empty();
  c.deadline_ms = now + (c.head_started ? s.head_ms : s.idle_ms);
  s.deadlines.emplace(c.deadline_ms, c.id);
  if (s.set.arm(c.socket, c.id) != 0) {
    close_locked(c);
    return false;
  }
  if (s.deadlines.begin()->second == c.id) s.set.wake();  // the watcher's wait is shorter now
  return true;
}

void HttpServer::close_locked(Connection& c) {
  State& s = *state_;
  if (c.waiting) s.deadlines.erase({c.deadline_ms, c.id});
  s.set.remove(c.socket);
  platform::socket_shutdown(c.socket, platform::kShutdownBoth);
  platform::socket_close(c.socket);
  s.connections.erase(c.id);  // c is gone from here on
}

// Reads what the socket holds. True when a whole head has arrived (the connection is then
// out of the waiting set); false when it waits on (armed again) or was closed.
bool HttpServer::take_input_locked(Connection& c, int64_t now) {
  State& s = *state_;
  for (;;) {
    if (c.has_head()) {
      s.deadlines.erase({c.deadline_ms, c.id});
      c.waiting = false;
      return true;
    }
    if (c.input.size() - c.input_at >= kHeadMaxBytes) {
      platform::socket_send(c.socket, kHeadTooLarge, sizeof kHeadTooLarge - 1);
      close_locked(c);
      return false;
    }
    const size_t old = c.input.size();
    c.input.resize(old + kReadChunk);
    const long n = platform::socket_recv(c.socket, c.input.data() + old, kReadChunk);
    c.input.resize(old + static_cast<size_t>(std::max(n, 0L)));
    if (n > 0) continue;
    if (n == 0 || platform::last_socket_error() != platform::kWsaWouldBlock) {
      close_locked(c);
      return false;
    }
    break;
  }
  c.has_head();  // drops the empty lines before a head
  if (!c.head_started && c.input_at < c.input.size()) {
    // The head's own bound starts with its first byte.
    s.deadlines.erase({c.deadline_ms, c.id});
    c.head_started = true;
    c.deadline_ms = now + s.head_ms;
    s.deadlines.emplace(c.deadline_ms, c.id);
  }
  if (s.set.arm(c.socket, c.id) != 0) close_locked(c);
  return false;
}

void HttpServer::watch() {
  lower_thread_priority_once();
  State& s = *state_;
  uint64_t keys[128];
  std::vector<Connection*> ready;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.stopping) return;
      if (!s.deadlines.empty()) {
        timeout = static_cast<int>(std::max<int64_t>(0, s.deadlines.begin()->first - now_ms()));
      }
    }
    const int n = s.set.wait(keys, std::size(keys), timeout);
    ready.clear();
    LowPriorityQueue* queue = nullptr;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.stopping) return;
      const int64_t now = now_ms();
      for (int i = 0; i < n; ++i) {
        const auto it = s.connections.find(keys[i]);
        if (it == s.connections.end() || !it->second->waiting) continue;
        if (take_input_locked(*it->second, now)) ready.push_back(it->second.get());
      }
      while (!s.deadlines.empty() && s.deadlines.begin()->first <= now) {
        close_locked(*s.connections.at(s.deadlines.begin()->second));
      }
      queue = s.queue;
    }
    // The queue lives until stop_watching has joined this thread.
    for (Connection* c : ready) queue->enqueue([this, c] { serve(*c); });
  }
}

// On a worker: answers the requests whose heads have arrived, then hands the connection
// back to the waiting set or closes it.
void HttpServer::serve(Connection& c) {
  State& s = *state_;
  ConnectionStream stream(c, s.read_ms, s.write_ms);
  for (;;) {
    const bool last = c.served + 1 >= keep_alive_max_count_;
    bool closed = false;
    const bool handled = process_request(stream, last, closed, nullptr);
    const bool ok = stream.flush() && handled;  // an answer's head goes out in any case
    ++c.served;
    if (ok && !closed && !last && c.has_head()) continue;  // pipelined: it is here already
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!ok || closed || last || s.stopping) close_locked(c);
    else wait_for_request_locked(c, now_ms());
    return;
  }
}

void set_server_limits(HttpServer& server, time_t write_timeout_sec) {
  server.set_idle_interval(3600, 0);
  // Large and streamed answers go out in several writes; without this each later piece on
  // a kept-alive connection waits for the peer's delayed acknowledgement (tens of ms).
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(write_timeout_sec, 0);
  server.set_payload_max_length(size_t{100} << 20);
}

int bind_http_server(HttpServer& server, const std::string& host, int port) {
  // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a
  // second server bind a port in use and never report it.
  int listen_socket = -1;
  server.set_socket_options([&listen_socket](int sock) {
    platform::socket_set_reuse_address(sock, true);
    listen_socket = sock;
  });
  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  // The library listens with a backlog of 5: a burst of connections (many clients, or one
  // page's parallel fetches) overflows it into seconds-long stalls and resets.
  if (port > 0 && listen_socket >= 0) platform::socket_listen(listen_socket, kListenBacklog);
  server.set_socket_options([](int sock) { platform::socket_set_reuse_address(sock, true); });
  return port > 0 ? port : -1;
}

}  // namespace httpserver
