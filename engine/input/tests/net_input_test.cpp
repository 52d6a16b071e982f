// Stream input against the loopback test server and local files: bytes arrive in Buffer1
// exactly as served (through a ring smaller than the stream), the stream states and end
// codes (a body cut short of its Content-Length is broken), hold-after-headers, push-back, the TLS checks, and the local-file reader's
// unbuffered path and its fallbacks.
#include "engine/input/net_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "common/testing/audio_fixtures.h"
#include "common/testing/http_test_server.h"
#include "platform/file_read.h"
#include "platform/rt_thread.h"
#include "platform/system.h"
#include "platform/tls.h"

namespace {

using testhttp::HttpTestServer;
using testhttp::Reply;
using testhttp::Request;

// Set by the engine's decoder_wake hook and slept on by its decoder_wait hook, so a test that
// reads input on its own thread plays the decoder.
platform::RtEvent g_decoder_event;
// Set by the engine's controller_wake hook; wait_until sleeps on it, so a change of stream state
// is noticed soon after the net thread reports it.
platform::RtEvent g_controller_event;
// The engine asks for this through the decoding hook. Atomic because a test changes it while
// engine threads may be reading it.
std::atomic<bool> g_decoding{true};
// The allocation size that test_alloc refuses. Zero, the value SetUp restores, lets every
// allocation of one byte or more through.
std::atomic<size_t> g_fail_alloc_size{0};

// Failing by exact size lets a test hit one chosen allocation without counting calls: it sets the
// size that allocation will ask for, such as 10 for ten early body bytes. Another allocation of
// the same size would fail too.
void* test_alloc(size_t bytes) {
  return bytes == g_fail_alloc_size.load() ? nullptr : std::malloc(bytes);
}

// The tests reckon with 4 bytes per frame besides the header, so 300000 frames make about 1.2 MB.
std::string wav_body(uint32_t frames) {
  fixtures::PcmLayout layout;
  layout.frames = frames;
  const fixtures::Bytes wav = fixtures::make_wav(layout);
  return std::string(wav.begin(), wav.end());
}

// extra is placed between the Host and Connection lines as it stands, so it has to bring its own
// line end.
std::string get_request(const std::string& path, const std::string& host = "127.0.0.1",
                        const std::string& extra = "") {
  return "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// Runs the real net thread against a loopback server or a temporary file while the test thread
// acts as both controller and decoder. The order is SetUp (hooks), start (engine), open, then
// reads; TearDown undoes all of it, including the environment variables a test may have set.
class NetInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks go in before start calls net_init. The lambdas capture nothing and reach the test
    // through the globals above.
    NetHooks hooks;
    hooks.controller_wake = [] { g_controller_event.set(); };
    hooks.decoder_wake = [] { g_decoder_event.set(); };
    // The wait is bounded, so a reader gets to look again even if no wake comes.
    hooks.decoder_wait = [] { g_decoder_event.wait(100); };
    hooks.decoding = [] { return g_decoding.load(); };
    hooks.alloc = test_alloc;
    net_set_hooks(hooks);
    // The globals outlive each test, so a value left by the previous one is reset here.
    g_decoding = true;
    g_fail_alloc_size = 0;
  }

  void TearDown() override {
    // Skipped when net_init failed or was never called. The shutdown comes before the files are
    // removed, so no stream is still reading them.
    if (started_) {
      EXPECT_TRUE(net_shutdown());
    }
    // The fault, like the two environment variables, belongs to the whole process and would leak
    // into the next test.
    platform::set_unbuffered_fault_for_tests(platform::UnbufferedFault::kNone);
    unsetenv("ORVEL_TEST_WAIT_SCALE");
    unsetenv(platform::kExtraCaFileVariable);
    for (const std::string& path : files_) std::filesystem::remove(path);
  }

  // Small ring: every stream of these tests is larger than Buffer1.
  void start(uint64_t buffer_bytes = 256 * 1024, bool tls_check = false) {
    // A failed ASSERT leaves just this helper, not the test that called it; started_ then stays
    // false and TearDown skips the shutdown.
    ASSERT_TRUE(net_init(2, buffer_bytes, tls_check));
    started_ = true;
  }

  // Copies the whole stream record under Buffer1's lock, so the fields of one snapshot belong to
  // the same moment. Two calls may see different moments; a test that compares several fields
  // keeps one copy.
  static NetStream snapshot() {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    return g_net;
  }

  // A bound against a hang, not a measured wait.
  static bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      g_controller_event.wait(25);
    }
    // One last look, for a condition that became true during the final wait.
    return done();
  }

  // Compares for equality, so it suits states that last until the test acts: NET_HELD stays until
  // the release, NET_ENDED until a close or the next open. A state that is merely passed through
  // could be missed.
  static bool wait_state(int32_t state) {
    return wait_until([state] { return snapshot().state == state; });
  }

  // Reads until the end of input in odd-sized pieces.
  static std::string read_all(size_t limit = SIZE_MAX) {
    // Stops at the end of input, at limit bytes, or when a read gives nothing after decoding was
    // turned off. An empty read while decoding is on just means another try. Each read is cut to
    // what limit leaves, so the result never exceeds it and the rest stays in the stream.
    std::string out;
    char buf[7001];
    for (;;) {
      bool at_end = false;
      const uint64_t n = input_read_some(buf, std::min(sizeof buf, limit - out.size()), &at_end);
      out.append(buf, static_cast<size_t>(n));
      if (at_end || (n == 0 && !g_decoding) || out.size() >= limit) return out;
    }
  }

  // The connection goes to loopback whatever the request says, so the TLS tests can put any name
  // in the Host line and still reach the test server.
  void open(uint16_t port, const std::string& request, bool hold = false, bool https = false) {
    net_open(platform::kIpv4Loopback, port, https, request.data(), request.size(), 32768, hold);
  }

  // Remembers the path so that TearDown deletes the file, even when the test stops early.
  std::string temp_file(const std::string& bytes) {
    files_.push_back(testhttp::write_temp_file("net_input", bytes));
    return files_.back();
  }

  bool started_ = false;
  std::vector<std::string> files_;
};

// ---------------------------------------------------------------- HTTP

TEST_F(NetInput, WavStreamsByteExactThroughASmallerRing) {
  // The body is more than four times the ring's 262144 bytes, so the ring must wrap and the net
  // thread must wait for the reader. Holding after the headers gives a fixed point at which to
  // inspect them before any body byte is stored.
  start();
  const std::string wav = wav_body(300000);  // 1.2 MB through 256 KiB
  HttpTestServer server;
  server.route("/a.wav", [&](const Request& r) { return testhttp::ranged_reply(r, wav, "audio/wav"); });
  open(server.port(), get_request("/a.wav"), /*hold=*/true);
  ASSERT_TRUE(wait_state(NET_HELD));
  {
    const NetStream s = snapshot();
    EXPECT_EQ(std::string(s.header_text).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    // The header text runs up to and including the blank line and holds no body byte after it.
    EXPECT_EQ(std::string(s.header_text).substr(s.header_len - 4), "\r\n\r\n");
    EXPECT_EQ(s.bytes_received, 0u);  // held: nothing stored before the release
  }
  char headers[kNetHeaderBytes];
  EXPECT_TRUE(net_copy_headers(headers, sizeof headers));
  EXPECT_NE(std::strstr(headers, "Content-Type: audio/wav"), nullptr);
  EXPECT_TRUE(net_release_held());
  EXPECT_EQ(read_all(), wav);
  const NetStream s = snapshot();
  EXPECT_EQ(s.state, NET_ENDED);
  EXPECT_EQ(s.end_code, NET_END_NORMAL);
  EXPECT_EQ(s.bytes_received, wav.size());
}

// About 200 KB arrive in pieces of 1500 bytes with pauses between them, so the reader often finds
// Buffer1 empty and has to wait without losing bytes or taking the gap for the end.
TEST_F(NetInput, ThrottledServerStreamsByteExact) {
  start();
  const std::string wav = wav_body(50000);
  HttpTestServer server;
  server.route("/slow.wav", [&](const Request& r) {
    Reply reply = testhttp::ranged_reply(r, wav, "audio/wav");
    reply.chunk = 1500;
    reply.pause_ms = 1;
    return reply;
  });
  open(server.port(), get_request("/slow.wav"));
  EXPECT_EQ(read_all(), wav);
  EXPECT_EQ(snapshot().end_code, NET_END_NORMAL);
}

TEST_F(NetInput, BodyBytesThatCameWithTheHeadersComeFirst) {
  start();
  HttpTestServer server;
  server.route("/x", [](const Request&) {
    Reply r;
    // The first body bytes are part of the head text, so they leave the server together with the
    // headers. The net thread has to store them ahead of what it receives later.
    r.raw_head = "HTTP/1.0 200 OK\r\nContent-Type: audio/flac\r\n\r\nEARLY-BYTES";
    r.body = std::string(100000, 'b');
    return r;
  });
  open(server.port(), get_request("/x"));
  EXPECT_EQ(read_all(), "EARLY-BYTES" + std::string(100000, 'b'));
}

TEST_F(NetInput, NoMemoryForTheEarlyBodyBytesEndsTheStream) {
  start();
  HttpTestServer server;
  server.route("/x", [](const Request&) {
    Reply r;
    r.raw_head = "HTTP/1.0 200 OK\r\n\r\n0123456789";  // 10 early bytes, in one send
    return r;
  });
  // Set before the open, because the allocation happens once the headers are in. The size matches
  // the ten digits after the blank line.
  g_fail_alloc_size = 10;
  // Capturing starts before the open and ends after NET_ENDED, so a line logged in between, on
  // whichever thread, is caught.
  testing::internal::CaptureStderr();
  open(server.port(), get_request("/x"));
  ASSERT_TRUE(wait_state(NET_ENDED));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(snapshot().end_code, NET_END_LOCAL);
  EXPECT_NE(log.find("no memory for the 10 body bytes that came with the headers"), std::string::npos);
  bool at_end = false;
  char c;
  EXPECT_EQ(input_read_some(&c, 1, &at_end), 0u);  // no corrupted start reaches the decoder
  EXPECT_TRUE(at_end);
}

TEST_F(NetInput, NoMemoryForTheRequestCopyFailsTheOpen) {
  start();
  HttpTestServer server;
  const std::string request = get_request("/x");
  // The engine's copy of the request takes one byte more than the text, which is the size refused
  // here. The open fails before it returns, so the state is read without waiting.
  g_fail_alloc_size = request.size() + 1;
  open(server.port(), request);
  const NetStream s = snapshot();
  EXPECT_EQ(s.state, NET_ENDED);
  EXPECT_EQ(s.end_code, NET_END_LOCAL);
}

// One way for a stream to end. The reply runs on the server's side; a null log means that no log
// line is checked.
struct EndCase {
  const char* name;
  std::function<Reply(const Request&)> reply;
  int32_t end_code;
  const char* log;
};

TEST_F(NetInput, StreamEndCodes) {
  const EndCase cases[] = {
      {"closed before any header", [](const Request&) { Reply r; r.close_without_reply = true; return r; },
       NET_END_NETWORK, nullptr},
      {"headers longer than 4095 bytes", [](const Request&) { Reply r; r.endless_head = true; return r; },
       NET_END_NETWORK, "response headers too long"},
      {"closed after the body", [](const Request& q) { return testhttp::ranged_reply(q, "abc", ""); },
       NET_END_NORMAL, "end of stream (3 bytes)"},
      // A body that stops short of its Content-Length is broken, as a reset is.
      {"dropped in the middle of the body (the server closes)",
       [](const Request& q) { Reply r = testhttp::ranged_reply(q, std::string(9000, 'z'), ""); r.drop_after = 4000; return r; },
       NET_END_NETWORK, "stream ended after 4000 of its 9000 bytes"},
      {"a range dropped in its middle",
       [](const Request& q) {
         // The request sent below has no Range line, so one is added to a copy. From byte 1000 of
         // 9000 the reply declares 8000 bytes and stops after 5000: the shortfall is measured
         // against the length of the range, not of the whole file.
         Request ranged = q;
         ranged.headers["range"] = "bytes=1000-";
         Reply r = testhttp::ranged_reply(ranged, std::string(9000, 'z'), "");
         r.drop_after = 5000;
         return r;
       },
       NET_END_NETWORK, "stream ended after 5000 of its 8000 bytes"},
      {"closed after a body of no declared length",
       [](const Request&) {
         // Without a Content-Length there is nothing to compare with, so the closed connection
         // counts as the normal end.
         Reply r;
         r.raw_head = "HTTP/1.0 200 OK\r\nContent-Type: audio/wav\r\n\r\n";
         r.body = std::string(3000, 'y');
         return r;
       },
       NET_END_NORMAL, "end of stream (3000 bytes)"},
  };
  start();
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.route("/x", c.reply);
    testing::internal::CaptureStderr();
    open(server.port(), get_request("/x"));
    // The result is kept and asserted after the capture is taken back; an ASSERT that left the
    // loop earlier would leave stderr captured.
    const bool ended = wait_state(NET_ENDED);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(snapshot().end_code, c.end_code);
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    // Returns the stream to NET_IDLE before this case's server goes away, so the next wait for
    // NET_ENDED cannot be met by this case's end.
    net_close();
  }
}

TEST_F(NetInput, ReadersSeeTheEndOnlyAfterTheLastByte) {
  start();
  HttpTestServer server;
  server.route("/x", [](const Request& q) { return testhttp::ranged_reply(q, "0123456789", ""); });
  open(server.port(), get_request("/x"));
  ASSERT_TRUE(wait_state(NET_ENDED));
  char buf[4];
  // Starts as true, so the first check fails unless the read really writes false.
  bool at_end = true;
  EXPECT_EQ(input_read_some(buf, 4, &at_end), 4u);
  EXPECT_FALSE(at_end);
  EXPECT_EQ(input_read_some(buf, 4, &at_end), 4u);
  EXPECT_FALSE(at_end);
  // Ten bytes are read as 4, 4 and 2. The stream had ended before the first read, yet the end is
  // reported together with the last two bytes and not sooner.
  EXPECT_EQ(input_read_some(buf, 4, &at_end), 2u);
  EXPECT_TRUE(at_end);
  EXPECT_EQ(std::string(buf, 2), "89");
}

TEST_F(NetInput, ReceiveTimeOutEndsWithCode4) {
  // Set before the engine starts; TearDown removes it so that later tests keep the normal waits.
  setenv("ORVEL_TEST_WAIT_SCALE", "0.01", 1);  // the 30 s receive time-out becomes 300 ms
  start();
  HttpTestServer server;
  server.route("/x", [](const Request&) { Reply r; r.never_reply = true; return r; });
  open(server.port(), get_request("/x"));
  ASSERT_TRUE(wait_state(NET_ENDED));
  EXPECT_EQ(snapshot().end_code, NET_END_TIMEOUT);
  server.stop();
}

TEST_F(NetInput, NothingListeningFailsTheOpenAtOnce) {
  start();
  // A server is started and destroyed just to learn a port that was free a moment ago, so the
  // connect is refused. The failure is known when open returns, hence no wait.
  uint16_t port = 0;
  {
    HttpTestServer gone;
    port = gone.port();
  }
  open(port, get_request("/x"));
  const NetStream s = snapshot();
  EXPECT_EQ(s.state, NET_ENDED);
  EXPECT_EQ(s.end_code, NET_END_NO_CONNECTION);
}

TEST_F(NetInput, BrokenRequestsAreNeverSent) {
  start();
  HttpTestServer server;
  // In order: a lone carriage return, a lone line feed, a second Host line, and a control byte in
  // the path. Each would let the text be read as something other than one request.
  const std::string broken[] = {
      "GET /x HTTP/1.0\r\nHost: a\r\nX: a\rb\r\n\r\n",
      "GET /x HTTP/1.0\r\nHost: a\r\nX: a\nb\r\n\r\n",
      "GET /x HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /x\x01 HTTP/1.0\r\nHost: a\r\n\r\n",
  };
  for (const std::string& request : broken) {
    SCOPED_TRACE(request);
    open(server.port(), request);
    const NetStream s = snapshot();
    EXPECT_EQ(s.state, NET_ENDED);
    EXPECT_EQ(s.end_code, NET_END_NETWORK);
  }
  // The end code alone would not show whether bytes had left; the server's empty list does.
  EXPECT_TRUE(server.requests().empty());
}

// The rules the cases pin down: lines end in CR LF, a tab is allowed in a value but DEL is not, a
// repeated Host, Content-Length or Connection is refused in any letter case, and the text ends
// exactly at its first blank line, neither before nor after it.
TEST(NetRequest, SoundRequests) {
  const struct {
    const char* request;
    bool sound;
  } cases[] = {
      {"GET / HTTP/1.0\r\nHost: h\r\nUser-Agent: Halvex/0.6.7\r\nAccept: */*\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nRange: bytes=5-\r\nX-Tab:\tv\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nHost: h\r\nhost: h2\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nContent-Length: 1\r\nContent-length: 2\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: close\r\nCONNECTION: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nX: a\rHost: evil\r\n\r\n", false},
      {"GET / HTTP/1.0\nHost: h\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nX: \x7f\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nHost: h\r\n\r\nGET /second HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nHost: h\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net_request_is_sound(c.request, std::strlen(c.request)), c.sound) << c.request;
  }
}

// The host is found by its whole header name in any letter case, so X-Host does not match. Blanks
// around the value and a port after it are cut, but a value beginning with a bracket is kept
// whole, port included. A missing or empty value gives an empty string.
TEST(NetRequest, TlsHostComesFromTheHostLine) {
  const struct {
    const char* request;
    const char* host;
  } cases[] = {
      {"GET / HTTP/1.0\r\nHost: example.org\r\n\r\n", "example.org"},
      {"GET / HTTP/1.0\r\nhost:\t example.org:8443 \r\n\r\n", "example.org"},
      {"GET / HTTP/1.0\r\nHost: 10.0.0.5:443\r\n\r\n", "10.0.0.5"},
      {"GET / HTTP/1.0\r\nHost: [::1]:443\r\n\r\n", "[::1]:443"},
      {"GET / HTTP/1.0\r\nHost:\r\n\r\n", ""},
      {"GET / HTTP/1.0\r\nX-Host: a\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    char host[256];
    net_host_of_request(c.request, std::strlen(c.request), host, sizeof host);
    EXPECT_STREQ(host, c.host) << c.request;
  }
}

TEST(NetRate, MeasuredOverWindowsOfAtLeastOneSecond) {
  NetStream s;
  s.bytes_received = 1000;
  // The first call on a fresh stream opens a window by noting the tick and the byte count; it
  // yields no rate yet.
  net_rate_update(&s, 0);
  EXPECT_EQ(s.rate_window_tick, 1u);  // a window never starts at tick 0
  EXPECT_EQ(s.rate_window_bytes, 1000u);
  s.bytes_received = 50000;
  // From tick 1 to tick 999 is 998 ms, less than a window, so the rate stays at 0 and the window
  // stays open.
  net_rate_update(&s, 999);
  EXPECT_EQ(s.rate_bps, 0u);
  s.bytes_received = 201000;
  net_rate_update(&s, 2001);
  EXPECT_EQ(s.rate_bps, 100000u);  // 200000 bytes in 2000 ms
  EXPECT_EQ(s.rate_window_tick, 2001u);
  // Across the wrap of the 32-bit tick.
  NetStream w;
  // Unsigned subtraction carries across the wrap: 0x300 - 0xFFFFFF00 is 0x400, or 1024 ms, which
  // gives 976562 bytes a second.
  w.rate_window_tick = 0xFFFFFF00u;
  w.bytes_received = 1000000;
  net_rate_update(&w, 0x00000300u);  // 1024 ms later
  EXPECT_EQ(w.rate_bps, 1000000u * 1000 / 1024);
  // Capped when larger than 32 bits.
  NetStream big;
  // 2^45 bytes in 1000 ms is far above what 32 bits hold, so the result must stop at the maximum
  // rather than keep the low bits.
  big.rate_window_tick = 1;
  big.bytes_received = 1ull << 45;
  net_rate_update(&big, 1001);
  EXPECT_EQ(big.rate_bps, 4294967295u);
}

TEST_F(NetInput, PushBackBytesComeBeforeBufferOne) {
  start();
  HttpTestServer server;
  server.route("/x", [](const Request& q) { return testhttp::ranged_reply(q, "stream-data", ""); });
  uint8_t big[257] = {};
  // One byte over the limit is refused as a whole.
  EXPECT_FALSE(net_push_back(big, sizeof big));
  open(server.port(), get_request("/x"));
  ASSERT_TRUE(wait_state(NET_ENDED));
  // Pushed after the body is already in Buffer1, yet read_all gets these 12 bytes first.
  EXPECT_TRUE(net_push_back("seek-header!", 12));
  EXPECT_EQ(read_all(), "seek-header!stream-data");
}

TEST_F(NetInput, AClosedStreamNeverWritesIntoTheNextOne) {
  start();
  HttpTestServer server;
  // 4 MiB in pieces of 4096 with a pause after each makes 1024 pieces, so the server is still
  // sending when the test closes the stream after 20000 bytes. A late piece would show up as stray
  // A bytes in the second stream.
  server.route("/endless", [](const Request&) {
    Reply r;
    r.raw_head = "HTTP/1.0 200 OK\r\n\r\n";
    r.body = std::string(4 << 20, 'A');
    r.chunk = 4096;
    r.pause_ms = 1;
    return r;
  });
  const std::string b = wav_body(40000);
  server.route("/b", [&](const Request& q) { return testhttp::ranged_reply(q, b, ""); });
  open(server.port(), get_request("/endless"));
  EXPECT_EQ(read_all(20000), std::string(20000, 'A'));
  EXPECT_TRUE(net_close());
  EXPECT_EQ(snapshot().state, NET_IDLE);
  open(server.port(), get_request("/b"));
  EXPECT_EQ(read_all(), b);
}

TEST_F(NetInput, ReadersGiveUpWhenDecodingStops) {
  start();
  HttpTestServer server;
  server.route("/x", [](const Request&) { Reply r; r.never_reply = true; return r; });
  open(server.port(), get_request("/x"));
  // The server never answers, so no byte and no end can arrive; turning decoding off is what lets
  // the read return. It reports no end of input, so a reader can tell giving up from a finished
  // track.
  g_decoding = false;
  bool at_end = true;
  char c;
  EXPECT_EQ(input_read_some(&c, 1, &at_end), 0u);
  EXPECT_FALSE(at_end);
  net_close();
  server.stop();
}

// ---------------------------------------------------------------- HTTPS

class NetInputTls : public NetInput {
 protected:
  // The CA file is written and named in the environment before start, because the root
  // certificates are loaded while the engine starts. That start's log is kept for the tests that
  // check it.
  void start_tls(bool check, const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
    pki_ = testhttp::make_test_pki(dns, ips);
    files_.push_back(testhttp::write_temp_file("test-ca.pem", pki_.ca_cert));
    setenv(platform::kExtraCaFileVariable, files_.back().c_str(), 1);
    testing::internal::CaptureStderr();
    start(256 * 1024, check);
    init_log_ = testing::internal::GetCapturedStderr();
    server_ = std::make_unique<HttpTestServer>(&pki_);
    server_->route("/s.wav", [this](const Request& r) { return testhttp::ranged_reply(r, body_, "audio/wav"); });
  }
  // Runs one https stream with this Host header; returns the log.
  std::string fetch(const std::string& host, std::string* got) {
    // When the handshake is refused the stream has already ended, so read_all returns an empty
    // string at once and the log still holds the reason.
    testing::internal::CaptureStderr();
    open(server_->port(), get_request("/s.wav", host), false, true);
    *got = read_all();
    return testing::internal::GetCapturedStderr();
  }
  // The server stops first: its route reads body_, which is declared after server_ and therefore
  // destroyed before it.
  void TearDown() override {
    if (server_) server_->stop();
    NetInput::TearDown();
  }

  testhttp::TestPki pki_;
  std::unique_ptr<HttpTestServer> server_;
  std::string body_ = wav_body(30000);
  std::string init_log_;
};

TEST_F(NetInputTls, VerifiedAgainstTheTestCaWithTheHostName) {
  start_tls(true, {"localhost"}, {});
  // The system bundle, then the test's own CA file.
  const std::vector<std::string> files = platform::tls_root_files();
  // An ASSERT, because the next check indexes both entries.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(init_log_.find(" certificates loaded from " + files[0] + " and " + files[1] + "\n"),
            std::string::npos)
      << init_log_;
  std::string got;
  fetch("localhost", &got);
  EXPECT_EQ(got, body_);
  EXPECT_EQ(snapshot().end_code, NET_END_NORMAL);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].sni, "localhost");
}

// The certificate names localhost alone. The message shows the host without its port, and the
// empty request list shows that the refusal came before the request was sent.
TEST_F(NetInputTls, WrongHostNameIsRejectedWhenChecking) {
  start_tls(true, {"localhost"}, {});
  std::string got;
  const std::string log = fetch("other.example:8443", &got);
  EXPECT_EQ(got, "");
  EXPECT_EQ(snapshot().end_code, NET_END_NO_CONNECTION);
  EXPECT_NE(log.find("HTTPS: other.example's certificate was rejected: "), std::string::npos) << log;
  EXPECT_TRUE(server_->requests().empty());
}

// The same mismatch with checking turned off: the stream plays, and the start log must say that
// certificates are not checked.
TEST_F(NetInputTls, WrongHostNamePassesWhenNotChecking) {
  start_tls(false, {"localhost"}, {});
  EXPECT_NE(init_log_.find("HTTPS: server certificates are NOT being checked (turned off on the setup page)"),
            std::string::npos);
  std::string got;
  fetch("other.example", &got);
  EXPECT_EQ(got, body_);
  EXPECT_EQ(snapshot().end_code, NET_END_NORMAL);
}

// Server name indication does not allow literal addresses, so none is sent, and the address is
// matched against the addresses in the certificate instead of its DNS names.
TEST_F(NetInputTls, Ipv4LiteralSendsNoServerNameAndIsCheckedAsAnAddress) {
  start_tls(true, {"localhost"}, {"127.0.0.1"});
  std::string got;
  fetch("127.0.0.1", &got);
  EXPECT_EQ(got, body_);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].sni, "");
}

TEST_F(NetInputTls, AddressNotInTheCertificateIsRejected) {
  start_tls(true, {"localhost"}, {});
  std::string got;
  const std::string log = fetch("127.0.0.1", &got);
  EXPECT_EQ(got, "");
  EXPECT_NE(log.find("HTTPS: 127.0.0.1's certificate was rejected"), std::string::npos) << log;
}

TEST_F(NetInputTls, UntrustedServerFailsTheHandshake) {
  start_tls(true, {"localhost"}, {});
  // Changing the variable has no effect on roots already loaded, so the engine is shut down and
  // started again.
  unsetenv(platform::kExtraCaFileVariable);
  // A second engine start without the test CA: the same server is not trusted.
  ASSERT_TRUE(net_shutdown());
  // Cleared so that TearDown does not shut down a second time if the new start fails.
  started_ = false;
  start(256 * 1024, true);
  std::string got;
  const std::string log = fetch("localhost", &got);
  EXPECT_EQ(got, "");
  EXPECT_NE(log.find("certificate was rejected: unable to get local issuer certificate"), std::string::npos)
      << log;
}

// ---------------------------------------------------------------- local files

TEST(NetFileHeader, RangesBecomeHttpHeaders) {
  // from and to are inclusive, and a to of 0 means the end. An end past the file is cut to its
  // last byte, so 0 to 5000 of 1000 bytes becomes 0-999, still as a 206. A start at or past the
  // end, or after to, gives 416 with a count of 0; an empty file asked for whole is a plain 200.
  const struct {
    uint64_t size, from, to;
    const char* header;
    uint64_t first, count;
  } cases[] = {
      {1000, 0, 0, "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n", 0, 1000},
      {1000, 100, 0, "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 100-999/1000\r\nContent-Length: 900\r\n\r\n", 100, 900},
      {1000, 100, 199, "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\nContent-Length: 100\r\n\r\n", 100, 100},
      {1000, 0, 5000, "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 0-999/1000\r\nContent-Length: 1000\r\n\r\n", 0, 1000},
      {1000, 1000, 0, "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n\r\n", 1000, 0},
      {1000, 500, 100, "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n\r\n", 500, 0},
      {0, 0, 0, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    char header[256];
    // Both start at 99, a value no case expects, so a result left unwritten is noticed.
    uint64_t first = 99, count = 99;
    net_file_header(c.size, c.from, c.to, header, &first, &count);
    EXPECT_STREQ(header, c.header);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(count, c.count);
  }
}

// Which way the bytes are read: unbuffered throughout, cached because the unbuffered open is
// refused, or switched to cached reading when an unbuffered read is refused.
enum class FilePath { kUnbuffered, kRefusedOpen, kRefusedRead };

// from and to mean the same as in net_file_header: both inclusive, with to 0 for the end of the
// file.
struct FileCase {
  const char* name;
  FilePath path;
  uint64_t from, to;
  const char* log;  // a line that must appear, or nullptr
};

TEST_F(NetInput, LocalFilesReadExactlyTheAskedRange) {
  // Unbuffered reads work on aligned blocks, so the odd positions force the reader to drop bytes
  // it had to read: 5001 lies 905 bytes into the second 4096-byte block. Bytes 5001 to 300007 make
  // 295007.
  const FileCase cases[] = {
      {"whole file, unbuffered", FilePath::kUnbuffered, 0, 0, nullptr},
      {"odd start, unbuffered", FilePath::kUnbuffered, 5001, 0, nullptr},
      {"odd start and end, unbuffered", FilePath::kUnbuffered, 5001, 300007, nullptr},
      {"unbuffered open refused", FilePath::kRefusedOpen, 0, 0,
       "local file: cannot be read unbuffered (Windows error 87) - reading file://"},
      {"unbuffered read refused, odd start", FilePath::kRefusedRead, 4099, 0,
       "local file: unbuffered read refused (Windows error 87) - reading on through the system's file cache"},
  };
  start();
  std::string content = wav_body(200000);  // 800 KB, not a multiple of 4096
  content += "tail";
  const std::string path = temp_file(content);
  const std::string url = "file://" + path;
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case before its open; kNone also clears what the case before it left.
    platform::set_unbuffered_fault_for_tests(
        c.path == FilePath::kRefusedOpen ? platform::UnbufferedFault::kRefuseOpen
        : c.path == FilePath::kRefusedRead ? platform::UnbufferedFault::kRefuseRead
                                           : platform::UnbufferedFault::kNone);
    testing::internal::CaptureStderr();
    net_open_file(url.c_str(), c.from, c.to, 32768, false);
    const std::string got = read_all();
    const std::string log = testing::internal::GetCapturedStderr();
    const uint64_t last = c.to ? c.to : content.size() - 1;
    EXPECT_EQ(got.size(), last - c.from + 1);
    // Compared as a plain truth value, so a failure does not print hundreds of kilobytes.
    EXPECT_TRUE(got == content.substr(c.from, last - c.from + 1));
    EXPECT_EQ(snapshot().end_code, NET_END_NORMAL);
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      // The fallback delivers the same bytes, so the silent log is what shows that the unbuffered
      // path was really used.
      EXPECT_EQ(log.find("file cache"), std::string::npos) << log;
    }
  }
}

TEST_F(NetInput, HeldLocalFileStoresNothingBeforeTheRelease) {
  start();
  const std::string content = wav_body(1000);
  const std::string url = "file://" + temp_file(content);
  // Starting at byte 10 makes the reply a 206, so the held headers already show the range while
  // nothing is in Buffer1.
  net_open_file(url.c_str(), 10, 0, 32768, true);
  ASSERT_TRUE(wait_state(NET_HELD));
  char headers[kNetHeaderBytes];
  ASSERT_TRUE(net_copy_headers(headers, sizeof headers));
  EXPECT_EQ(std::string(headers).rfind("HTTP/1.0 206 Partial Content\r\n", 0), 0u);
  EXPECT_EQ(snapshot().bytes_received, 0u);
  net_release_held();
  EXPECT_EQ(read_all(), content.substr(10));
}

TEST_F(NetInput, RangeBeyondTheEndDeliversNothing) {
  start();
  const std::string url = "file://" + temp_file("0123456789");
  // The file has 10 bytes, numbered 0 to 9, so a start at 10 is just past the end. It is answered
  // as a 416 with no body and a normal end, not as a failed open.
  net_open_file(url.c_str(), 10, 0, 32768, false);
  EXPECT_EQ(read_all(), "");
  EXPECT_EQ(snapshot().end_code, NET_END_NORMAL);
  EXPECT_NE(std::string(snapshot().header_text).find("416 Range Not Satisfiable"), std::string::npos);
}

TEST_F(NetInput, MissingFileFailsTheOpen) {
  start();
  testing::internal::CaptureStderr();
  net_open_file("file:///no/such/folder/track.flac", 0, 0, 32768, false);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(snapshot().state, NET_ENDED);
  EXPECT_EQ(snapshot().end_code, NET_END_NO_CONNECTION);
  EXPECT_NE(log.find("local file: cannot open file:///no/such/folder/track.flac (Windows error 2: not found)"),
            std::string::npos)
      << log;
  testing::internal::CaptureStderr();
  // The part after the two slashes is a host name here, so the address is refused as not local
  // without a file being looked for.
  net_open_file("file://server/share/x.flac", 0, 0, 32768, false);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("local file: not a local file path: file://server/share/x.flac"),
            std::string::npos);
  EXPECT_EQ(snapshot().end_code, NET_END_NO_CONNECTION);
}

// A FIFO with no writer would hold the controller in its open for ever: it fails at once,
// for the stream and for a range read, and says why.
TEST_F(NetInput, AFifoFailsTheOpenAtOnce) {
  start();
  // The FIFO takes its name from a unique temporary file next to it; both paths are removed in
  // TearDown.
  const std::string fifo = temp_file("") + ".fifo";
  ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);
  files_.push_back(fifo);
  const std::string url = "file://" + fifo;
  testing::internal::CaptureStderr();
  net_open_file(url.c_str(), 0, 0, 32768, false);
  char byte = 0;
  // The range read opens the file by itself, so it is checked separately from the stream.
  EXPECT_FALSE(local_read_range(url.c_str(), 0, 1, &byte));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(snapshot().state, NET_ENDED);
  EXPECT_EQ(snapshot().end_code, NET_END_NO_CONNECTION);
  EXPECT_NE(log.find("local file: cannot open " + url + " (Windows error 1920: not a regular file)"),
            std::string::npos)
      << log;
}

TEST_F(NetInput, LocalReadRange) {
  start();
  const std::string content = wav_body(600000);  // 2.4 MB: more than one 1 MiB piece
  const std::string url = "file://" + temp_file(content);
  // 1500000 bytes take two pieces, 1048576 and 451424, and the start at 777 is not aligned to
  // either.
  std::string out(1500000, '\0');
  EXPECT_TRUE(local_read_range(url.c_str(), 777, out.size(), out.data()));
  EXPECT_TRUE(out == content.substr(777, out.size()));
  // One byte more than the file has left: the call fails as a whole instead of reporting a short
  // read.
  EXPECT_FALSE(local_read_range(url.c_str(), content.size() - 10, 11, out.data()));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(local_read_range("file:///no/such/file", 0, 1, out.data()));
  testing::internal::GetCapturedStderr();
}

}  // namespace
