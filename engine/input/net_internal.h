// What the three files of the stream input share: the stream's connection or file as the
// openers leave it for the net thread, the net thread's buffers and the small steps both
// readers of a stream (HTTP and local file) take. Buffer1's lock guards the Stream record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/input/net_input.h"
#include "platform/net.h"
#include "platform/rt_thread.h"
#include "platform/tls.h"

namespace net_detail {

// The stream as queued by an opener (under Buffer1's lock).
struct Stream {
  uint32_t generation = 0;  // + 1 by every open and close
  platform::Socket socket = platform::kInvalidSocket;
  bool socket_busy = false;  // the net thread serves it: a close leaves closing to that thread
  bool https = false;
  char host[256] = {};
  char* request = nullptr;  // taken by the net thread
  size_t request_len = 0;
  platform::FileHandle file = platform::kInvalidFile;  // taken by the net thread
  bool file_busy = false;
  bool unbuffered = false;
  uint64_t first = 0;  // first byte to deliver
  uint64_t count = 0;  // bytes to deliver
  char file_header[256] = {};
  std::string path;    // for the buffered reopen after a refused unbuffered read
};
extern Stream g_stream;

// Set by net_init, read by every thread afterwards.
int verbosity();
bool tls_check();
platform::TlsClient* tls_client();
platform::RtEvent& space_event();

// The net thread's header buffer: header_text points into it.
extern char g_header_buf[kNetHeaderBytes];

// Waits of the Parts, shortened by the test wait scale.
int scaled_ms(int ms);

// Sets the work event: a stream is queued for the net thread.
void queue_work();
void wake_controller();
void wake_decoder();
void* net_alloc(size_t bytes);

// Lock held: the stream the net thread works on is still the one queued.
bool is_current(uint32_t generation);
// Lock held: copies bytes into Buffer1 in contiguous runs (stops when no space is left).
void store(const uint8_t* bytes, uint64_t n);
// Lock held, after bytes were stored: counts them, then the prebuffer and wake-threshold
// checks. True when the controller is to be woken.
bool account_stored(uint64_t n, uint32_t now, bool measure_rate);
// Ends the stream with code when it is still current and running; wakes both readers.
void end_stream(uint32_t generation, int32_t code);

// Net thread bodies.
void serve(uint32_t generation, platform::Socket s, bool https, const std::string& host,
           const char* request, size_t request_len);
void serve_file(uint32_t generation, platform::FileHandle file, bool unbuffered, uint64_t first,
                uint64_t count, const std::string& header, const std::string& path);

}  // namespace net_detail
