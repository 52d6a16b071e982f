// Buffer1, the net thread's loop and the controller's and decode thread's side of the
// stream input. The connection itself is served in net_http.cpp, local files in
// net_file.cpp.
#include "engine/input/net_input.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/engine_log.h"
#include "engine/input/net_internal.h"
#include "common/text.h"
#include "platform/system.h"
#include "platform/tls.h"

// Carries stream bytes from the net thread to the decode thread and keeps the stream's state.
// net_open connects on its caller's thread, leaves socket and request in g_stream and sets the
// work event; thread_main takes that record and hands it to serve or serve_file. input_read_some
// drains the ring and wakes the net thread again once enough space is free. The lock of g_buffer1
// guards ring, g_net and g_stream, and the generation number tells the net thread when its stream
// was replaced. net_init has to succeed before a stream is opened.
LockedRing g_buffer1;
NetStream g_net;

namespace net_detail {

Stream g_stream;                      // under g_buffer1.lock
char g_header_buf[kNetHeaderBytes];  // net thread (read by others only through header_text)

namespace {

constexpr uint64_t kDefaultBuffer1 = 536870912;
constexpr int kShutdownWaitMs = 15000;

// Written by net_init before the net thread exists; read-only while it runs.
int s_verbosity = 1;
bool s_tls_check = false;
NetHooks s_hooks;
platform::TlsClient* s_tls = nullptr;
std::unique_ptr<platform::RtEvent> s_work;   // a stream is queued, or shutdown
std::unique_ptr<platform::RtEvent> s_space;  // free space or a state change
platform::RtThread* s_thread = nullptr;      // main thread only
// Cleared before the events are set in net_shutdown, so a thread woken by them finds it false.
std::atomic<bool> s_running{false};

void thread_main(void*);

}  // namespace

int verbosity() { return s_verbosity; }
bool tls_check() { return s_tls_check; }
platform::TlsClient* tls_client() { return s_tls; }
platform::RtEvent& space_event() { return *s_space; }

// Truncates, then keeps at least 1 ms so that a small scale cannot turn a wait into 0: 15000 at
// scale 0.001 gives 15, 100 gives 0 and so 1.
int scaled_ms(int ms) {
  const int scaled = static_cast<int>(ms * platform::test_wait_scale());
  return scaled < 1 ? 1 : scaled;
}

void queue_work() {
  if (s_work) s_work->set();
}

void wake_controller() {
  if (s_hooks.controller_wake) s_hooks.controller_wake();
}

void wake_decoder() {
  if (s_hooks.decoder_wake) s_hooks.decoder_wake();
}

// thread_main and net_open release request copies with std::free, so a hook has to return memory
// that std::free accepts.
void* net_alloc(size_t bytes) { return s_hooks.alloc ? s_hooks.alloc(bytes) : std::malloc(bytes); }

bool is_current(uint32_t generation) { return generation == g_stream.generation; }

// Reports nothing when the ring is full: the rest of bytes is dropped. The caller has to make sure
// of n free bytes first, or account_stored would count bytes that were not kept.
void store(const uint8_t* bytes, uint64_t n) {
  while (n > 0) {
    // A run is contiguous, so data that crosses the end of the ring takes a second pass from its
    // start.
    const uint64_t run = std::min(n, ring_writable_run(&g_buffer1));
    if (run == 0) return;
    stream_copy(g_buffer1.write, bytes, static_cast<size_t>(run));
    ring_commit_write(&g_buffer1, run);
    bytes += run;
    n -= run;
  }
}

// Returns the wake as a result, so the caller can drop the lock before it runs the controller's
// hook.
bool account_stored(uint64_t n, uint32_t now, bool measure_rate) {
  g_net.bytes_received += n;
  if (measure_rate) net_rate_update(&g_net, now);
  bool wake = false;
  const uint64_t unread = ring_unread(&g_buffer1);
  // Only NET_BODY moves on, so the prebuffer wakes the controller once. With prebuffer_bytes
  // 32768, going from 30000 to 34000 unread bytes does it; the next block finds NET_PREBUFFERED.
  if (g_net.state == NET_BODY && unread >= g_net.prebuffer_bytes) {
    g_net.state = NET_PREBUFFERED;
    wake = true;
  }
  if (g_net.wake_threshold != 0 && unread >= g_net.wake_threshold) {
    // One request gives one wake; net_wait_for_bytes has to set the threshold again for another.
    g_net.wake_threshold = 0;
    wake = true;
  }
  return wake;
}

void end_stream(uint32_t generation, int32_t code) {
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    // Relies on the numeric order of NetState: everything above NET_ENDED is a running stream. A
    // stream already ended keeps its first end_code, and one closed to NET_IDLE stays idle.
    if (is_current(generation) && g_net.state > NET_ENDED) {
      g_net.state = NET_ENDED;
      g_net.end_code = code;
    }
  }
  // Both wakes run after the lock is released. A decoder waiting in input_read_some then looks
  // again and can report the end.
  wake_decoder();
  wake_controller();
}

namespace {

// Lock held.
void empty_ring() { g_buffer1.read = g_buffer1.write = g_buffer1.hist_start = g_buffer1.base; }

// Lock held: an opener's failure.
void fail_open(int32_t code) {
  g_net.state = NET_ENDED;
  g_net.end_code = code;
}

void fail_open_locked(int32_t code) {
  std::lock_guard<RingLock> lock(g_buffer1.lock);
  fail_open(code);
}

void thread_main(void*) {
  while (s_running.load()) {
    s_work->wait(-1);
    // net_shutdown sets the work event too, so a wake does not prove that a stream is queued.
    if (!s_running.load()) break;
    uint32_t generation = 0;
    platform::Socket socket = platform::kInvalidSocket;
    platform::FileHandle file = platform::kInvalidFile;
    bool https = false, unbuffered = false;
    std::string host, header, path;
    char* request = nullptr;
    size_t request_len = 0;
    uint64_t first = 0, count = 0;
    {
      // Everything the serving needs is copied out here, so the controller can close this stream
      // and queue another in g_stream while the old one is still being served.
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      generation = g_stream.generation;
      socket = g_stream.socket;
      https = g_stream.https;
      host = g_stream.host;
      request = g_stream.request;
      request_len = g_stream.request_len;
      // Taking the pointer makes this thread the owner; net_open and net_shutdown free only a
      // request that is still in the record.
      g_stream.request = nullptr;
      file = g_stream.file;
      // With the handle gone from the record net_close cannot close it under the net thread.
      // file_busy, set in the same locked block, still tells net_close that a file is open.
      g_stream.file = platform::kInvalidFile;
      unbuffered = g_stream.unbuffered;
      first = g_stream.first;
      count = g_stream.count;
      header = g_stream.file_header;
      path = g_stream.path;
      if (file != platform::kInvalidFile) {
        g_stream.file_busy = true;
      } else if (socket != platform::kInvalidSocket && request) {
        g_stream.socket_busy = true;
      }
    }
    // A stream closed before this thread woke leaves neither a file nor a socket; the pass then
    // only frees an untaken request and waits again.
    if (file != platform::kInvalidFile) {
      serve_file(generation, file, unbuffered, first, count, header, path);
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      g_stream.file_busy = false;
    } else if (socket != platform::kInvalidSocket && request) {
      serve(generation, socket, https, host, request, request_len);
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      // When the record still holds this socket, it stays open here and a later net_close closes
      // it.
      g_stream.socket_busy = false;
      // A close while we served it left the socket to us.
      if (g_stream.socket != socket) platform::socket_close(socket);
    }
    std::free(request);
  }
}

}  // namespace
}  // namespace net_detail

using namespace net_detail;

void net_set_hooks(const NetHooks& hooks) { s_hooks = hooks; }

bool net_tls_check() { return s_tls_check; }

bool net_init(int verbosity_level, uint64_t buffer1_bytes, bool check_certificates) {
  s_verbosity = verbosity_level;
  s_tls_check = check_certificates;
  // 0 picks the default of 536870912 bytes, which the log shows as 512 MB.
  const uint64_t bytes = buffer1_bytes ? buffer1_bytes : kDefaultBuffer1;
  const uint64_t t0 = engine_tick_ms();
  ring_alloc(&g_buffer1, bytes);
  if (!g_buffer1.base) {
    ENGINE_LOG(s_verbosity, 0, "unable to allocate Buffer1 (%llu MB)",
               static_cast<unsigned long long>(bytes / 1048576));
    return false;
  }
  ENGINE_LOG(s_verbosity, 2, "Buffer1: %llu MB, allocated in %u ms",
             static_cast<unsigned long long>(g_buffer1.size / 1048576),
             static_cast<unsigned>(engine_tick_ms() - t0));
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    g_net = NetStream{};
    g_net.header_text = g_header_buf;
    g_header_buf[0] = '\0';
    // The generation survives the reset and goes up by one. Starting again at 0 could make a
    // number from an earlier run look current.
    const uint32_t generation = g_stream.generation;
    g_stream = Stream{};
    g_stream.generation = generation + 1;
  }

  int roots = 0;
  s_tls = platform::tls_client_create(s_tls_check, &roots);
  // Not fatal: plain http and local files work without TLS, and net_open turns https streams away
  // with NET_END_NO_CONNECTION.
  if (!s_tls)
    ENGINE_LOG(s_verbosity, 1, "HTTPS unavailable: could not set up TLS");
  else if (s_tls_check) {
    std::string files;
    for (const std::string& file : platform::tls_root_files())
      files += (files.empty() ? "" : " and ") + file;
    ENGINE_LOG(s_verbosity, 2, "HTTPS: %d certificates loaded from %s", roots, files.c_str());
  }
  else
    ENGINE_LOG(s_verbosity, 2,
               "HTTPS: server certificates are NOT being checked (turned off on the setup page)");

  // Both events and s_running have to be in place before the thread starts: thread_main tests the
  // flag first and then waits on s_work at once.
  s_work = std::make_unique<platform::RtEvent>(false);
  s_space = std::make_unique<platform::RtEvent>(false);
  s_running = true;
  s_thread = platform::rt_thread_start(thread_main, nullptr, 0);
  if (!s_thread) {
    ENGINE_LOG(s_verbosity, 0, "unable to start the stream thread");
    // Undoes the steps so far. s_thread stays null, so a later net_shutdown returns true without
    // doing anything.
    s_running = false;
    platform::tls_client_free(s_tls);
    s_tls = nullptr;
    ring_free(&g_buffer1);
    return false;
  }
  return true;
}

bool net_shutdown() {
  if (!s_thread) return true;
  // Closing first shuts the socket down, which ends a blocked receive, and makes the generation
  // stale. Only then are the flag cleared and the events set, so the thread can leave from
  // whichever wait it is in.
  net_close();
  s_running = false;
  s_work->set();
  s_space->set();
  const bool ended = platform::rt_thread_join(s_thread, scaled_ms(kShutdownWaitMs));
  if (!ended) {
    // It may still use the TLS context and Buffer1: both are left to the process end.
    platform::rt_thread_abandon(s_thread);
    s_thread = nullptr;
    return false;
  }
  s_thread = nullptr;
  // Only after the join, because a running serve may still use the context.
  platform::tls_client_free(s_tls);
  s_tls = nullptr;
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    // A request that was queued but not taken by the net thread is still owned by the record.
    std::free(g_stream.request);
    g_stream.request = nullptr;
  }
  ring_free(&g_buffer1);
  return true;
}

// Blocks the caller for the connect, up to 10 s before scaling. Each failure leaves NET_ENDED with
// a code in g_net and queues nothing; the ring is emptied only on success.
void net_open(uint32_t ipv4, uint16_t port, bool https, const char* request, size_t request_len,
              uint32_t prebuffer_bytes, bool hold_after_headers) {
  net_close();
  if (https && !s_tls) {
    ENGINE_LOG(s_verbosity, 1, "https stream, but TLS is not available");
    fail_open_locked(NET_END_NO_CONNECTION);
    return;
  }
  // Checked before a socket exists, so a refused request causes no connection.
  if (!net_request_is_sound(request, request_len)) {
    ENGINE_LOG(s_verbosity, 1,
               "request refused: a header line holds a line break or control byte, or Host, "
               "Content-Length or Connection is repeated");
    fail_open_locked(NET_END_NETWORK);
    return;
  }
  char host[256];
  net_host_of_request(request, request_len, host, sizeof host);

  const platform::Socket s = platform::tcp_socket();
  if (s == platform::kInvalidSocket) {
    fail_open_locked(NET_END_NO_CONNECTION);
    return;
  }
  // The highest byte comes first: 0xC0A80001 prints as 192.168.0.1.
  ENGINE_LOG(s_verbosity, 2, "connecting to %u.%u.%u.%u:%u", (ipv4 >> 24) & 255,
             (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255, static_cast<unsigned>(port));
  int32_t code = 0;
  // Non-blocking only while connecting, so that the wait below limits the time instead of the
  // system's own connect timeout.
  platform::socket_set_nonblocking(s, true);
  if (platform::socket_connect(s, {ipv4, port}) != 0) {
    if (platform::last_socket_error() != platform::kWsaWouldBlock) {
      code = NET_END_NO_CONNECTION;
    } else {
      const int ready = platform::socket_wait(s, platform::kWaitWritable, scaled_ms(10000));
      // A socket that became ready has not necessarily connected; the pending error has to be 0 as
      // well.
      int pending = 0;
      if (ready == 0)
        code = NET_END_TIMEOUT;
      else if (ready < 0 || platform::socket_pending_error(s, &pending) != 0 || pending != 0)
        code = NET_END_NO_CONNECTION;
    }
  }
  char* copy = nullptr;
  if (code == 0) {
    // The net thread works with a blocking socket whose sends and receives give up after 30 s.
    platform::socket_set_nonblocking(s, false);
    platform::socket_set_timeouts(s, scaled_ms(30000), scaled_ms(30000));
    // The net thread reads the request after this call has returned, when the caller's buffer may
    // be gone. The extra byte holds a terminating zero.
    copy = static_cast<char*>(net_alloc(request_len + 1));
    if (!copy) {
      code = NET_END_LOCAL;
    } else {
      std::memcpy(copy, request, request_len);
      copy[request_len] = '\0';
    }
  }
  if (code != 0) {
    platform::socket_close(s);
    fail_open_locked(code);
    return;
  }
  {
    // Ring, record and counters change in one locked step, so the net thread cannot see the new
    // socket with the old stream's numbers.
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    empty_ring();
    // The second step of an open: net_close took 7 to 8, this makes it 9, and work begun under 7
    // or 8 is stale.
    ++g_stream.generation;
    g_stream.https = https;
    std::memcpy(g_stream.host, host, sizeof host);
    g_stream.socket = s;
    // net_close leaves an untaken request in the record, so the old one is released here.
    std::free(g_stream.request);
    g_stream.request = copy;
    g_stream.request_len = request_len;
    g_net.hold_after_headers = hold_after_headers;
    g_net.prebuffer_bytes = prebuffer_bytes;
    g_net.push_back_len = g_net.push_back_pos = 0;
    g_net.bytes_received = 0;
    g_net.rate_bps = 0;
    g_net.rate_window_tick = 0;
    g_net.rate_window_bytes = 0;
    g_net.header_len = 0;
    g_net.header_text = g_header_buf;
    g_net.state = NET_QUEUED;
    g_net.end_code = NET_END_NORMAL;
  }
  // Set last, when the record is complete and the lock is free again.
  queue_work();
}

bool net_close() {
  bool was_open = false;
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    ++g_stream.generation;
    if (g_stream.socket != platform::kInvalidSocket) {
      // The shutdown ends a receive the net thread may be blocked in.
      platform::socket_shutdown(g_stream.socket, platform::kShutdownBoth);
      if (!g_stream.socket_busy) platform::socket_close(g_stream.socket);
      g_stream.socket = platform::kInvalidSocket;
      was_open = true;
    }
    // A handle still in the record was not taken by the net thread, so it can be closed here.
    if (g_stream.file != platform::kInvalidFile) {
      platform::file_close(g_stream.file);
      g_stream.file = platform::kInvalidFile;
      was_open = true;
    }
    // A file being served is no longer in the record; the busy flag is what shows it was open.
    if (g_stream.file_busy) was_open = true;
    g_net.push_back_len = g_net.push_back_pos = 0;
    g_net.state = NET_IDLE;
    // Otherwise a threshold set for this stream could wake the controller over the bytes of the
    // next one.
    g_net.wake_threshold = 0;
  }
  // The net thread may be waiting for space or for a release; it wakes and can find its generation
  // stale.
  if (s_space) s_space->set();
  return was_open;
}

bool net_push_back(const void* bytes, size_t n) {
  // 256 bytes fit, 257 are refused and the earlier push-back stays as it was. An accepted call
  // replaces earlier bytes, it does not append.
  if (n > kPushBackBytes) return false;
  std::lock_guard<RingLock> lock(g_buffer1.lock);
  if (n) std::memcpy(g_net.push_back, bytes, n);
  g_net.push_back_len = n;
  g_net.push_back_pos = 0;
  return true;
}

void net_wake() {
  if (s_space) s_space->set();
}

bool net_release_held() {
  bool released = false;
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    if (g_net.state == NET_HELD) {
      g_net.state = NET_BODY;
      released = true;
    }
  }
  net_wake();
  return released;
}

bool net_copy_headers(char* dst, size_t capacity) {
  // Without room for the terminating zero, dst cannot be touched at all.
  if (capacity == 0) return false;
  std::lock_guard<RingLock> lock(g_buffer1.lock);
  if (g_net.state != NET_HELD || !g_net.header_text) {
    dst[0] = '\0';
    return false;
  }
  const size_t n = std::min<size_t>(std::strlen(g_net.header_text), capacity - 1);
  std::memcpy(dst, g_net.header_text, n);
  dst[n] = '\0';
  return true;
}

void net_wait_for_bytes(uint64_t count) {
  bool now = false;
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    // A count of 0 is met at once. The hook runs below, after the lock is released.
    if (ring_unread(&g_buffer1) < count) {
      g_net.wake_threshold = count;
    } else {
      g_net.wake_threshold = 0;
      now = true;
    }
  }
  if (now) wake_controller();
}

void net_empty_buffer() {
  std::lock_guard<RingLock> lock(g_buffer1.lock);
  empty_ring();
}

// Returns as soon as it has some bytes, so the result may be smaller than n. It waits only when
// nothing was copied and the input has not ended.
uint64_t input_read_some(void* dst, uint64_t n, bool* at_end) {
  *at_end = false;
  if (n == 0) return 0;
  auto* out = static_cast<uint8_t*>(dst);
  for (;;) {
    uint64_t copied = 0;
    bool wake_net = false;
    {
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      const uint64_t pushed = g_net.push_back_len - g_net.push_back_pos;
      if (pushed > 0) {
        copied = std::min(n, pushed);
        std::memcpy(out, g_net.push_back + g_net.push_back_pos, static_cast<size_t>(copied));
        g_net.push_back_pos += copied;
        // Back to 0 once used up, because the end test below reads push_back_len.
        if (g_net.push_back_pos == g_net.push_back_len) g_net.push_back_len = g_net.push_back_pos = 0;
      }
      // Up to two runs when the unread data wraps: one to the end of the ring, one from its start.
      while (copied < n) {
        const uint64_t run = std::min(n - copied, ring_readable_run(&g_buffer1));
        if (run == 0) break;
        std::memcpy(out + copied, g_buffer1.read, static_cast<size_t>(run));
        ring_advance_read(&g_buffer1, run);
        copied += run;
      }
      // Waiting for low_water avoids a wake for each small read, and clearing buffer_full gives
      // one wake per full buffer.
      if (copied > 0 && g_net.buffer_full && ring_free_space(&g_buffer1) >= g_net.low_water) {
        g_net.buffer_full = false;
        wake_net = true;
      }
      // Can be set together with the last bytes. NET_IDLE counts as an end too, so a closed stream
      // ends once the ring and the push-back are empty.
      if (ring_unread(&g_buffer1) == 0 && g_net.state <= NET_ENDED && g_net.push_back_len == 0)
        *at_end = true;
    }
    if (wake_net) net_wake();
    if (copied > 0 || *at_end) return copied;
    // Returning 0 without *at_end lets a decoder that is being stopped leave this loop instead of
    // waiting for data.
    if (!s_hooks.decoding || !s_hooks.decoding()) return 0;
    if (s_hooks.decoder_wait) s_hooks.decoder_wait();
  }
}

// ---------------------------------------------------------------- pure helpers

namespace {

bool line_starts_nocase(const char* line, size_t len, const char* word) {
  const size_t n = std::strlen(word);
  // The line is not zero-terminated, so its length is tested before its characters.
  if (len < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (ascii_lower(line[i]) != ascii_lower(word[i])) return false;
  }
  return true;
}

}  // namespace

// Takes the first Host line: "Host: example.com:8080" fills host with "example.com" and returns
// 11. Without one host is empty and the result 0. capacity has to be at least 1.
size_t net_host_of_request(const char* request, size_t len, char* host, size_t capacity) {
  host[0] = '\0';
  size_t at = 0;
  while (at < len) {
    size_t end = at;
    while (end < len && request[end] != '\n') ++end;
    const char* line = request + at;
    const size_t line_len = end - at;
    at = end + 1;
    if (line_len < 6 || !line_starts_nocase(line, line_len, "host:")) continue;
    size_t from = 5;
    while (from < line_len && (line[from] == ' ' || line[from] == '\t')) ++from;
    size_t to = line_len;
    while (to > from && (line[to - 1] == '\r' || line[to - 1] == ' ')) --to;
    size_t n = std::min(to - from, std::min<size_t>(255, capacity - 1));
    std::memcpy(host, line + from, n);
    host[n] = '\0';
    char* colon = std::strrchr(host, ':');
    if (colon && !std::strchr(host, ']')) {
      *colon = '\0';
      n = static_cast<size_t>(colon - host);
    }
    return n;
  }
  return 0;
}

bool net_request_is_sound(const char* request, size_t len) {
  if (!request || len < 4) return false;
  const char* blank = nullptr;
  for (size_t i = 0; i + 3 < len; ++i) {
    if (std::memcmp(request + i, "\r\n\r\n", 4) == 0) {
      blank = request + i;
      break;
    }
  }
  // The first blank line has to be the last four bytes, so a request with a body or a second
  // header block is refused.
  if (!blank || static_cast<size_t>(blank - request) + 4 != len) return false;
  int host = 0, length = 0, connection = 0;
  size_t at = 0;
  bool first = true;
  while (at < len - 2) {
    size_t end = at;
    while (end < len && request[end] != '\r' && request[end] != '\n') {
      const auto c = static_cast<unsigned char>(request[end]);
      // Tabs pass, and so do bytes from 0x80 up; other control characters and 0x7f do not.
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      ++end;
    }
    // Every line ends in CR LF: a lone CR or LF would start a line of the sender's choosing.
    if (end + 1 >= len || request[end] != '\r' || request[end + 1] != '\n') return false;
    const char* line = request + at;
    const size_t line_len = end - at;
    if (line_len == 0) break;
    // The request line is not a header and is left out of the counts.
    if (!first) {
      if (line_starts_nocase(line, line_len, "host:")) ++host;
      if (line_starts_nocase(line, line_len, "content-length:")) ++length;
      if (line_starts_nocase(line, line_len, "connection:")) ++connection;
    }
    first = false;
    at = end + 2;
  }
  return host <= 1 && length <= 1 && connection <= 1;
}

void net_rate_update(NetStream* stream, uint32_t now) {
  // The first call only opens a window; bytes received up to then are its baseline and do not
  // count in the rate.
  if (stream->rate_window_tick == 0) {
    stream->rate_window_bytes = stream->bytes_received;
    // 0 means no window is open, so a tick of 0 is stored as 1.
    stream->rate_window_tick = now ? now : 1;
    return;
  }
  // Unsigned subtraction stays right when the tick wraps: from 4294966796 to 500 gives 1000.
  const uint32_t elapsed = now - stream->rate_window_tick;
  if (elapsed < 1000) return;
  // Bytes per second over the real length of the window: 200000 bytes in 1250 ms give 160000.
  const uint64_t rate = (stream->bytes_received - stream->rate_window_bytes) * 1000 / elapsed;
  stream->rate_bps = static_cast<uint32_t>(std::min<uint64_t>(rate, 4294967295u));
  stream->rate_window_bytes = stream->bytes_received;
  stream->rate_window_tick = now ? now : 1;
}
