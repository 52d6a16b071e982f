// The net thread's HTTP side: the TLS handshake, sending the request, receiving the
// response headers and then the body into Buffer1 until the server closes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/engine_log.h"
#include "engine/input/net_internal.h"
#include "engine/input/stream_open.h"

namespace net_detail {

namespace {

// Carries one HTTP exchange on a connected socket and puts the response body into Buffer1. serve
// does the TLS handshake if asked, sends the request, collects headers up to the blank line,
// publishes them, then alternates between waiting for free space and receiving. The variable code
// steers it: -1 means still running, any other value is the reason handed to end_stream. A stream
// replaced meanwhile is noticed by its generation and left without reporting an end. Ring and
// g_net are touched under the Buffer1 lock, while network calls run outside it.
constexpr size_t kReceiveBytes = 65536;
uint8_t receive_buf[kReceiveBytes];  // net thread only

// One connection, plain or wrapped in TLS.
struct Connection {
  platform::Socket socket;
  platform::TlsSession* tls = nullptr;

  long send(const void* data, size_t n) {
    return tls ? platform::tls_write(tls, data, n) : platform::socket_send(socket, data, n);
  }
  // > 0 bytes, 0 closed, -1 failed (*timed_out: the receive time-out ran out).
  long receive(void* buf, size_t n, bool* timed_out) {
    if (tls) return platform::tls_read(tls, buf, n, timed_out);
    // The socket error must be read straight after this call, before another socket call can
    // replace it.
    const long got = platform::socket_recv(socket, buf, n);
    *timed_out = got < 0 && platform::last_socket_error() == platform::kWsaTimedOut;
    return got;
  }
};

platform::TlsSession* handshake(platform::Socket s, const std::string& host) {
  // The handshake gets the shorter time-outs; on success they are raised for the request and the
  // body.
  platform::socket_set_timeouts(s, scaled_ms(10000), scaled_ms(10000));
  platform::TlsFailure failure;
  platform::TlsSession* session = platform::tls_handshake(tls_client(), s, host, &failure);
  if (session) {
    platform::socket_set_timeouts(s, scaled_ms(30000), scaled_ms(30000));
    return session;
  }
  // A certificate is named as the cause only when checking is on and the failure was a rejection.
  if (!tls_check() || !failure.certificate_rejected)
    ENGINE_LOG_AS("tls_handshake", verbosity(), 1, "HTTPS: handshake with %s failed: %s",
                  host.c_str(), failure.text.c_str());
  else
    ENGINE_LOG_AS("tls_handshake", verbosity(), 1, "HTTPS: %s's certificate was rejected: %s",
                  host.c_str(), failure.text.c_str());
  return nullptr;
}

const char* find_blank_line(const char* text, size_t n) {
  // Written as i + 3 < n because n - 3 would wrap around for fewer than 4 bytes.
  for (size_t i = 0; i + 3 < n; ++i)
    if (std::memcmp(text + i, "\r\n\r\n", 4) == 0) return text + i;
  return nullptr;
}

}  // namespace

void serve(uint32_t generation, platform::Socket s, bool https, const std::string& host,
           const char* request, size_t request_len) {
  Connection connection{s};
  uint8_t* early = nullptr;  // body bytes that came with the headers
  uint64_t early_len = 0;
  if (https) {
    connection.tls = handshake(s, host);
    if (!connection.tls) {
      end_stream(generation, NET_END_NO_CONNECTION);
      return;
    }
  }

  // A send may take just part of the request, so the rest is offered again until all of it is out.
  for (size_t sent = 0; sent < request_len;) {
    const long n = connection.send(request + sent, request_len - sent);
    if (n <= 0) {
      ENGINE_LOG(verbosity(), 1, "could not send the request");
      end_stream(generation, NET_END_NETWORK);
      platform::tls_session_free(connection.tls);
      return;
    }
    sent += static_cast<size_t>(n);
  }
  {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    if (is_current(generation)) g_net.state = NET_REQUEST_SENT;
  }

  size_t filled = 0;
  g_header_buf[0] = '\0';
  const char* blank = nullptr;
  int32_t code = -1;  // set when the stream ends before the body
  uint64_t declared = 0;  // the body's length from Content-Length; 0 = not given
  while (!(blank = find_blank_line(g_header_buf, filled))) {
    // One byte stays reserved for the terminating zero; a header block that fills the buffer
    // without a blank line ends the stream.
    if (filled >= kNetHeaderBytes - 1) {
      ENGINE_LOG(verbosity(), 1, "response headers too long");
      code = NET_END_NETWORK;
      break;
    }
    bool timed_out = false;
    const long n = connection.receive(g_header_buf + filled, kNetHeaderBytes - 1 - filled, &timed_out);
    if (n <= 0) {
      // A close before the blank line is a network failure, not a normal end.
      code = n == 0 ? NET_END_NETWORK : (timed_out ? NET_END_TIMEOUT : NET_END_NETWORK);
      break;
    }
    filled += static_cast<size_t>(n);
    g_header_buf[filled] = '\0';
  }
  if (code < 0) {
    // The 4 covers the blank line itself: with 300 bytes filled and the blank line at 246, the
    // headers take 250 and 50 body bytes came early.
    const size_t header_len = static_cast<size_t>(blank - g_header_buf) + 4;
    early_len = filled - header_len;
    if (early_len > 0) {
      early = static_cast<uint8_t*>(net_alloc(static_cast<size_t>(early_len)));
      if (!early) {
        // Dropping them would hand the decoder a stream with its start missing.
        ENGINE_LOG(verbosity(), 1,
                   "no memory for the %llu body bytes that came with the headers - stream ended",
                   static_cast<unsigned long long>(early_len));
        code = NET_END_LOCAL;
      } else {
        std::memcpy(early, g_header_buf + header_len, static_cast<size_t>(early_len));
      }
    }
    // Must follow the copy above, since the zero overwrites the first early body byte.
    g_header_buf[header_len] = '\0';
    char length[32];
    const int status = status_of(g_header_buf);
    // The length is taken from 2xx responses only; for others declared stays 0 and the length
    // check at the close is off.
    if (status >= 200 && status < 300 && header_value(g_header_buf, "Content-Length", length, sizeof length))
      declared = leading_number(length);
    if (code < 0) {
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      if (is_current(generation)) {
        g_net.header_text = g_header_buf;
        g_net.header_len = header_len;
        g_net.state = g_net.hold_after_headers ? NET_HELD : NET_BODY;
      }
    }
    if (code < 0) wake_controller();
  }

  while (code < 0) {
    uint64_t space = 0;
    bool wake = false, stored_early = false;
    {
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      if (!is_current(generation)) break;
      // While held, nothing is received, so unread data backs up in the connection and slows the
      // server.
      if (g_net.state != NET_HELD) {
        space = ring_free_space(&g_buffer1);
        if (early_len > 0) {
          // The early bytes go in as one piece and before anything newly received, which keeps the
          // body in order; until they fit, the loop waits.
          if (space >= early_len) {
            store(early, early_len);
            wake = account_stored(early_len, engine_tick(), false);
            std::free(early);
            early = nullptr;
            early_len = 0;
            stored_early = true;
            space = ring_free_space(&g_buffer1);
          } else {
            space = 0;
          }
        }
        g_net.buffer_full = space == 0;
        // A quarter of the buffer, capped at 1 MiB, which any buffer of 4 MiB or more reaches.
        g_net.low_water = std::min<uint64_t>(g_buffer1.size / 4, 1048576);
        if (space == 0) g_net.rate_window_tick = 0;  // a full buffer is not a slow server
      }
    }
    if (wake) wake_controller();
    if (stored_early) wake_decoder();
    if (space == 0) {
      // Has no time limit: freed space, a lifted hold or a replaced stream must signal this event.
      space_event().wait(-1);
      continue;
    }
    bool timed_out = false;
    // Asking for no more than the measured space lets the store below take the whole block.
    const long n = connection.receive(receive_buf, std::min<uint64_t>(space, kReceiveBytes), &timed_out);
    if (n == 0) {
      uint64_t received = 0;
      {
        std::lock_guard<RingLock> lock(g_buffer1.lock);
        received = g_net.bytes_received;
      }
      // With 5000000 bytes announced and 4200000 received, the end is reported as a network
      // failure.
      if (declared != 0 && received < declared) {
        // The server stopped before the length it announced: as broken as a reset.
        ENGINE_LOG(verbosity(), 1, "stream ended after %llu of its %llu bytes",
                   static_cast<unsigned long long>(received), static_cast<unsigned long long>(declared));
        code = NET_END_NETWORK;
        break;
      }
      ENGINE_LOG(verbosity(), 2, "end of stream (%llu bytes)",
                 static_cast<unsigned long long>(received));
      code = NET_END_NORMAL;
      break;
    }
    if (n < 0) {
      code = timed_out ? NET_END_TIMEOUT : NET_END_NETWORK;
      break;
    }
    {
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      // The stream was replaced during the receive, so these bytes must not reach the new stream's
      // buffer.
      if (!is_current(generation)) break;
      store(receive_buf, static_cast<uint64_t>(n));
      wake = account_stored(static_cast<uint64_t>(n), engine_tick(), true);
    }
    if (wake) wake_controller();
    wake_decoder();
  }
  // Still -1 when the stream was replaced, and then the end is not reported.
  if (code >= 0) end_stream(generation, code);
  // Non-null only if the stream ended before the early bytes found room; free accepts null.
  std::free(early);
  platform::tls_session_free(connection.tls);
}

}  // namespace net_detail
