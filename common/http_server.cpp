// Connection handling of the HTTP servers: the waiting set, its watcher thread, bounded
// waits for request heads and idle connections, and the stream the library's request
// handling reads and writes through.
#include "common/http_server.h"

#include <algorithm>
#include <deque>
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
constexpr int kBodyGraceMs = 20000;   // a request's reading, before its pace counts
constexpr int kLingerMs = 2000;       // reading what a closed connection's client still sends
constexpr std::string_view kCloseHeader = "\r\nConnection: close\r\n";
enum Kind { kRequest = 0, kStream = 1 };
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

// The stream pool: threads come and go with the streams; streams of one host are capped.
PoolLimits stream_pool_limits() { return {2, 512, 3000}; }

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
  uint32_t peer = 0;          // the client's address: its host's share is counted by it
  int kind = kRequest;        // of the request being served or queued
  bool queued = false;        // its host's workers are busy; no thread holds it
  bool draining = false;      // lingering after its last answer
  bool close_after = false;   // the answer being written says "Connection: close"

  bool has_head() {
    size_t from = input_at;
    const bool whole = head_end(input, from) != 0;
    input_at = from;
    return whole;
  }
};

struct HttpServer::Peer {
  size_t held = 0;
  size_t serving[2] = {0, 0};         // by kind
  std::deque<uint64_t> queued[2];     // connections waiting for a worker, by kind
};

struct HttpServer::State {
  std::mutex mutex;  // guards everything up to the watcher thread
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  std::unordered_map<uint32_t, Peer> peers;
  std::vector<std::string> stream_paths;
  size_t per_host[2] = {pool_limits_for(std::thread::hardware_concurrency()).max_threads / 2,
                        kStreamsPerHost};
  std::unique_ptr<LowPriorityQueue> streams;  // while listening
  int body_ms = kBodyGraceMs, linger_ms = kLingerMs;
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
  ConnectionStream(Connection& c, int read_ms, int write_ms, int body_ms, uint64_t read_max)
      : c_(c), read_ms_(read_ms), write_ms_(write_ms), body_ms_(body_ms), read_max_(read_max) {}

  // A request begins: its reading is bounded from now.
  void begin_request() {
    started_ms_ = now_ms();
    read_bytes_ = 0;
    c_.close_after = false;
  }

  bool is_readable() const override {
    return c_.input_at < c_.input.size() ||
           platform::socket_wait(c_.socket, platform::kWaitReadable, read_wait_ms()) > 0;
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
    if (read_bytes_ >= read_max_) return -1;
    size = static_cast<size_t>(std::min<uint64_t>(size, read_max_ - read_bytes_));
    if (c_.input_at < c_.input.size()) {
      const size_t n = std::min(size, c_.input.size() - c_.input_at);
      c_.input.copy(ptr, n, c_.input_at);
      c_.input_at += n;
      read_bytes_ += n;
      if (c_.input_at == c_.input.size()) {
        c_.input.clear();
        c_.input_at = 0;
      }
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const int wait = read_wait_ms();
      if (wait <= 0 || platform::socket_wait(c_.socket, platform::kWaitReadable, wait) <= 0) return -1;
      if (size >= kReadChunk) {
        const long n = platform::socket_recv(c_.socket, ptr, size);
        if (n > 0) read_bytes_ += static_cast<uint64_t>(n);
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
    if (data.starts_with("HTTP/1.1 ")) {
      const size_t head = data.find("\r\n\r\n");
      if (data.substr(0, head == std::string_view::npos ? size : head + 2).find(kCloseHeader) !=
          std::string_view::npos) {
        c_.close_after = true;
      }
    }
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

  // How long the next wait for request bytes may last: the read time-out, within what is
  // left of the request's reading time (its grace and 1 s per MiB received).
  int read_wait_ms() const {
    const int64_t end = started_ms_ + body_ms_ + static_cast<int64_t>(read_bytes_ >> 20) * 1000;
    return static_cast<int>(std::clamp<int64_t>(end - now_ms(), 0, read_ms_));
  }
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
  const int body_ms_;
  const uint64_t read_max_;  // bytes one request may take in all (head and body)
  int64_t started_ms_ = 0;
  uint64_t read_bytes_ = 0;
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

void HttpServer::set_stream_paths(std::vector<std::string> prefixes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stream_paths = std::move(prefixes);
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
    s.body_ms = scaled_ms(kBodyGraceMs);
    s.linger_ms = scaled_ms(kLingerMs);
    s.streams = std::make_unique<LowPriorityQueue>(stream_pool_limits());
    s.stopping = false;
  }
  s.watcher = std::thread([this] { watch(); });
}

// Runs first in the queue's shutdown: no request is handed to it afterwards. Requests
// being served end with their answer; streams are cut, as they may wait for an hour.
void HttpServer::stop_watching() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
  }
  s.set.wake();
  if (s.watcher.joinable()) s.watcher.join();
  LowPriorityQueue* streams = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<Connection*> idle;
    for (auto& [id, c] : s.connections) {
      if (c->waiting || c->queued) idle.push_back(c.get());
      else if (c->kind == kStream) platform::socket_shutdown(c->socket, platform::kShutdownBoth);
    }
    for (Connection* c : idle) close_locked(*c);
    streams = s.streams.get();
  }
  // The pool itself stays until the next start: a worker may still be returning.
  if (streams) streams->shutdown();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.queue = nullptr;
}

void HttpServer::adopt(int socket) {
  State& s = *state_;
  platform::socket_set_nonblocking(socket, true);
  platform::Ipv4Endpoint peer;
  const bool known = platform::socket_peer_endpoint(socket, &peer) == 0;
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
  if (known) {
    c.peer = peer.address;
    c.peer_ip = platform::format_ipv4(peer.address);
    c.peer_port = peer.port;
  }
  ++s.peers[c.peer].held;
  s.connections.emplace(c.id, std::move(owned));
  const int64_t now = now_ms();
  // A client mostly sends its request along with the connection: then this worker serves
  // it at once, without a round through the watcher.
  Started started;
  if (wait_for_request_locked(c, now) && take_input_locked(c, now)) dispatch_locked(c, started);
  // Room for the newcomer.
  while (s.connections.size() > s.limit) {
    const size_t before = s.connections.size();
    evict_locked();
    if (s.connections.size() == before) break;
  }
  // A started request is neither waiting nor queued: the room was not made at its cost.
  Connection* inline_request = nullptr;
  if (!started.empty() && started.front()->kind == kRequest) {
    inline_request = started.front();
    started.clear();
  }
  lock.unlock();
  start(started);
  if (inline_request) serve(*inline_request);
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

int HttpServer::kind_of(const Connection& c) const {
  // The request target: from the first blank of the request line to the next.
  const size_t blank = c.input.find(' ', c.input_at);
  if (blank == std::string::npos) return kRequest;
  const std::string_view rest = std::string_view(c.input).substr(blank + 1);
  for (const std::string& prefix : state_->stream_paths) {
    if (rest.starts_with(prefix)) return kStream;
  }
  return kRequest;
}

void HttpServer::dispatch_locked(Connection& c, Started& started) {
  State& s = *state_;
  if (s.stopping) {
    close_locked(c);
    return;
  }
  c.kind = kind_of(c);
  Peer& peer = s.peers[c.peer];
  if (peer.serving[c.kind] < s.per_host[c.kind]) {
    ++peer.serving[c.kind];
    started.push_back(&c);
    return;
  }
  c.queued = true;
  peer.queued[c.kind].push_back(c.id);
}

void HttpServer::release_locked(Connection& c, Started& started) {
  State& s = *state_;
  Peer& peer = s.peers[c.peer];
  --peer.serving[c.kind];
  if (s.stopping) return;
  auto& queued = peer.queued[c.kind];
  while (!queued.empty() && peer.serving[c.kind] < s.per_host[c.kind]) {
    Connection& next = *s.connections.at(queued.front());
    queued.pop_front();
    next.queued = false;
    ++peer.serving[c.kind];
    started.push_back(&next);
  }
}

// The workers of started run their requests. Both pools outlive every thread that calls
// this: the watcher and the stream workers are joined before the request queue ends.
void HttpServer::start(const Started& started) {
  if (started.empty()) return;
  State& s = *state_;
  httplib::TaskQueue* requests = nullptr;
  httplib::TaskQueue* streams = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopping || !s.queue) {  // stopped since they were started: nobody serves them
      for (Connection* c : started) {
        --s.peers[c->peer].serving[c->kind];
        close_locked(*c);
      }
      return;
    }
    requests = s.queue;
    streams = s.streams.get();
  }
  for (Connection* c : started) (c->kind == kStream ? streams : requests)->enqueue([this, c] { serve(*c); });
}

// Makes room: the host that holds the most gives up its waiting connection nearest its
// time-out, else its request queued last; when it has neither, whoever waits nearest.
void HttpServer::evict_locked() {
  State& s = *state_;
  const Peer* heaviest = nullptr;
  uint32_t address = 0;
  for (const auto& [a, p] : s.peers) {
    if (!heaviest || p.held > heaviest->held) {
      heaviest = &p;
      address = a;
    }
  }
  if (heaviest) {
    for (const auto& [deadline, id] : s.deadlines) {
      Connection& c = *s.connections.at(id);
      if (c.peer == address) {
        close_locked(c);
        return;
      }
    }
    for (const int kind : {kRequest, kStream}) {
      if (!heaviest->queued[kind].empty()) {
        close_locked(*s.connections.at(heaviest->queued[kind].back()));
        return;
      }
    }
  }
  if (!s.deadlines.empty()) close_locked(*s.connections.at(s.deadlines.begin()->second));
}

void HttpServer::close_locked(Connection& c) {
  State& s = *state_;
  if (c.waiting) s.deadlines.erase({c.deadline_ms, c.id});
  s.set.remove(c.socket);
  platform::socket_shutdown(c.socket, platform::kShutdownBoth);
  platform::socket_close(c.socket);
  const auto peer = s.peers.find(c.peer);
  if (peer != s.peers.end()) {
    if (c.queued) std::erase(peer->second.queued[c.kind], c.id);
    if (--peer->second.held == 0) s.peers.erase(peer);
  }
  s.connections.erase(c.id);  // c is gone from here on
}

void HttpServer::linger_locked(Connection& c, int64_t now) {
  State& s = *state_;
  platform::socket_shutdown(c.socket, platform::kShutdownSend);
  c.input.clear();
  c.input_at = 0;
  c.draining = true;
  c.waiting = true;
  c.deadline_ms = now + s.linger_ms;
  s.deadlines.emplace(c.deadline_ms, c.id);
  if (s.set.arm(c.socket, c.id) != 0) {
    close_locked(c);
    return;
  }
  if (s.deadlines.begin()->second == c.id) s.set.wake();
}

// Reads what the socket holds. True when a whole head has arrived (the connection is then
// out of the waiting set); false when it waits on (armed again) or was closed.
bool HttpServer::take_input_locked(Connection& c, int64_t now) {
  State& s = *state_;
  if (c.draining) {
    // A turn's share at most: a fast sender must not keep the watcher to itself.
    char drop[kReadChunk];
    for (int turn = 0; turn < 16; ++turn) {
      const long n = platform::socket_recv(c.socket, drop, sizeof drop);
      if (n > 0) continue;
      if (n == 0 || platform::last_socket_error() != platform::kWsaWouldBlock) {
        close_locked(c);
        return false;
      }
      break;
    }
    if (s.set.arm(c.socket, c.id) != 0) close_locked(c);
    return false;
  }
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
  Started started;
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
    started.clear();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.stopping) return;
      const int64_t now = now_ms();
      for (int i = 0; i < n; ++i) {
        const auto it = s.connections.find(keys[i]);
        if (it == s.connections.end() || !it->second->waiting) continue;
        Connection& c = *it->second;
        if (take_input_locked(c, now)) dispatch_locked(c, started);
      }
      while (!s.deadlines.empty() && s.deadlines.begin()->first <= now) {
        close_locked(*s.connections.at(s.deadlines.begin()->second));
      }
    }
    start(started);
  }
}

// On a worker: answers the requests whose heads have arrived, then hands the connection
// back to the waiting set or closes it.
void HttpServer::serve(Connection& c) {
  State& s = *state_;
  // A request takes at most its head, the largest body and the chunk lines around it.
  const uint64_t read_max = kHeadMaxBytes + 2 * static_cast<uint64_t>(payload_max_length_);
  ConnectionStream stream(c, s.read_ms, s.write_ms, s.body_ms, read_max);
  for (;;) {
    const bool last = c.served + 1 >= keep_alive_max_count_;
    bool closed = false;
    stream.begin_request();
    const bool handled = process_request(stream, last, closed, nullptr);
    const bool ok = stream.flush() && handled;  // an answer's head goes out in any case
    ++c.served;
    const bool goes_on = ok && !closed && !last && !c.close_after;
    // Pipelined: the next request is here already, and of the same kind.
    if (goes_on && c.has_head() && kind_of(c) == c.kind) continue;
    Started started;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      release_locked(c, started);
      const int64_t now = now_ms();
      if (!goes_on || s.stopping) {
        if (ok && !s.stopping) linger_locked(c, now);
        else close_locked(c);
      } else if (c.has_head()) {
        dispatch_locked(c, started);
      } else {
        wait_for_request_locked(c, now);
      }
    }
    start(started);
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
