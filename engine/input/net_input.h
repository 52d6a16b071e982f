// Stream input: Buffer1, the big locked ring of raw stream bytes, and the net thread that
// fills it from an HTTP or HTTPS connection or from a local file (for which it makes up
// an HTTP/1.0 response header, so both look alike to the stream opening). The controller
// opens, releases and closes streams; the decode thread empties Buffer1 through
// input_read_some. Buffer1's lock guards the ring and every member of g_net.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/output/output_ring.h"
#include "platform/file_read.h"

enum NetState : int32_t {
  NET_IDLE = 0,
  NET_ENDED = 1,         // end_code says why; Buffer1 may still hold unread data
  NET_HELD = 2,          // headers in, held until the controller releases the stream
  NET_BODY = 3,          // receiving the body, prebuffering
  NET_PREBUFFERED = 4,   // prebuffer_bytes are unread
  NET_QUEUED = 5,        // connected or file opened, waiting for the net thread
  NET_REQUEST_SENT = 6,  // waiting for the response headers
};

enum NetEndCode : int32_t {
  NET_END_NORMAL = 0,         // the server closed after the body, or the local range was read
  NET_END_LOCAL = 1,          // file seek/read failed or Buffer1 changed; HTTP: no memory
  NET_END_NETWORK = 2,        // request not sent, closed before the headers, bad headers, receive failed
  NET_END_NO_CONNECTION = 3,  // no TLS, connect failed, handshake failed, file not openable
  NET_END_TIMEOUT = 4,        // the connect wait or a receive timed out
};

inline constexpr size_t kNetHeaderBytes = 4096;  // response headers: at most 4095 bytes
inline constexpr size_t kPushBackBytes = 256;
inline constexpr uint32_t kNetPrebufferBytes = 32768;  // what the openers pass

struct NetStream {
  int32_t state = NET_IDLE;
  int32_t end_code = NET_END_NORMAL;  // valid in NET_ENDED
  const char* header_text = nullptr;  // status line through the blank line, zero-terminated
  uint64_t header_len = 0;            // including the final CR LF CR LF
  bool hold_after_headers = false;
  uint32_t prebuffer_bytes = 0;
  uint64_t bytes_received = 0;        // body bytes stored since the open
  uint32_t rate_bps = 0;              // last measured rate; 0 = none yet
  uint32_t rate_window_tick = 0;      // 0 = no window open
  uint64_t rate_window_bytes = 0;
  uint64_t wake_threshold = 0;        // unread bytes at which the controller is woken once
  bool buffer_full = false;           // the net thread waits for space
  uint64_t low_water = 0;             // free bytes at which a reader wakes the net thread
  uint8_t push_back[kPushBackBytes] = {};
  uint64_t push_back_len = 0;
  uint64_t push_back_pos = 0;
};

extern LockedRing g_buffer1;
extern NetStream g_net;  // under g_buffer1.lock

// What the input needs of its neighbours; set by the engine start before net_init. A
// missing hook does nothing (and a missing decoding hook reads as "not decoding").
struct NetHooks {
  void (*controller_wake)() = nullptr;
  void (*decoder_wake)() = nullptr;
  void (*decoder_wait)() = nullptr;  // the decode thread's wait for its wake event
  bool (*decoding)() = nullptr;      // decode_state is 2 (running)
  void* (*alloc)(size_t bytes) = nullptr;  // tests make it fail; nullptr = malloc
};
void net_set_hooks(const NetHooks& hooks);

// Engine start: allocates Buffer1 (0 bytes = 512 MiB), sets up TLS (tls_check: verify the
// servers' certificates), creates the events and starts the net thread. False when
// Buffer1 cannot be allocated or the thread cannot be started.
bool net_init(int verbosity, uint64_t buffer1_bytes, bool tls_check);
// Whether server certificates are checked (tlsVerify), for other requests of the engine.
bool net_tls_check();
// Engine shutdown: closes the stream, ends the net thread (at most 15 s) and frees the TLS
// context and Buffer1 when it ended. Returns whether it ended.
bool net_shutdown();

// ---- controller thread; each takes Buffer1's lock itself ----

// Connects to ipv4:port (host byte order) and queues request (the whole request text) for
// the net thread. Read g_net.state afterwards: NET_ENDED = failed with end_code.
void net_open(uint32_t ipv4, uint16_t port, bool https, const char* request, size_t request_len,
              uint32_t prebuffer_bytes, bool hold_after_headers);
// Opens a "file:" address for the net thread, bytes from..to (to inclusive; 0 = the end).
void net_open_file(const char* url, uint64_t from, uint64_t to, uint32_t prebuffer_bytes,
                   bool hold_after_headers);
// Ends the stream (state 0); Buffer1's content stays. True when a socket or file was open.
bool net_close();
// Bytes that readers take before Buffer1's data; false (nothing stored) above 256 bytes.
bool net_push_back(const void* bytes, size_t n);
// Sets the space event (a held stream was released, or space was freed).
void net_wake();
// A held stream (state 2) goes on receiving (state 3). True when one was held.
bool net_release_held();
// Copies the held response headers (state 2) with a terminating zero, at most capacity - 1
// bytes. False when no headers are held.
bool net_copy_headers(char* dst, size_t capacity);
// The controller is woken once count bytes are unread (at once when they already are).
void net_wait_for_bytes(uint64_t count);
// Empties Buffer1 (read = write = start).
void net_empty_buffer();

// ---- decode thread ----

// Up to n bytes: push-back bytes first, then Buffer1's. Waits while nothing is there and
// decoding runs. 0 with *at_end: the input ended; 0 without: decoding is being stopped.
uint64_t input_read_some(void* dst, uint64_t n, bool* at_end);

// ---- local files, any thread ----

// Opens a "file:" address (or refuses one that names no local path). Logs its failures
// unless unbuffered; *win_error (when given) gets the Windows error.
platform::FileHandle open_local_as(const char* url, bool unbuffered, uint32_t* win_error);
// Reads count bytes from offset into dst; true only when all of them were read.
bool local_read_range(const char* url, uint64_t offset, uint64_t count, void* dst);

// ---- pure helpers, for the input and its tests ----

// The TLS server name of a request: its first "Host:" line without the port.
size_t net_host_of_request(const char* request, size_t len, char* host, size_t capacity);
// A request is sent only when its header block ends at its one blank line, every line
// ends in CR LF, no control byte sits inside a line, and Host, Content-Length and
// Connection appear at most once each.
bool net_request_is_sound(const char* request, size_t len);
// The receive rate after bytes_received changed at tick now.
void net_rate_update(NetStream* stream, uint32_t now);
// The response header a local file read stands for (from, to as net_open_file takes
// them); *first and *count: the bytes to deliver.
void net_file_header(uint64_t size, uint64_t from, uint64_t to, char (&header)[256],
                     uint64_t* first, uint64_t* count);
