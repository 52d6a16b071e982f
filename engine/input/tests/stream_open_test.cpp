// Stream opening and decoder choice: the request built from an address, the format hints
// of content types, extensions and the first bytes, and the header handling and decoder
// choice run against the loopback test server the way the controller runs them (its lock
// held, the slots set as requests 1 and 2 leave them).
#include "engine/input/stream_open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "engine/controller.h"
#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/input/net_input.h"
#include "common/testing/audio_fixtures.h"
#include "common/testing/http_test_server.h"
#include "platform/rt_thread.h"

namespace {

using testhttp::HttpTestServer;
using testhttp::Reply;
using testhttp::Request;

// ---------------------------------------------------------------- pure parts

TEST(StreamUrl, AddressesBecomeRequests) {
  const struct {
    const char* address;
    bool ok;
    bool https = false;
    const char* host = "";
    uint16_t port = 0;
    const char* path = "";
  } cases[] = {
      {"http://h/a b.flac?x=1", true, false, "h", 80, "/a%20b.flac?x=1"},
      {"http://h:8080/x.flac", true, false, "h", 8080, "/x.flac"},
      {"HTTPS://h/x.flac", true, true, "h", 443, "/x.flac"},
      {"https://h:443", true, true, "h", 443, "/"},
      {"http://h?id=3", true, false, "h", 80, "/?id=3"},
      {"http://10.0.0.2:9400/media/00000000000000ab.flac", true, false, "10.0.0.2", 9400,
       "/media/00000000000000ab.flac"},
      {"ftp://h/x.flac", false},
      {"http://:80/x", false},
      {"http://h:0/x", false},
      {"http://h:65536/x", false},
      {"http://h:8x/x", false},
      {"http://h:/x", false},
      {"http:///x", false},
      {"http://h/a\r\nHost: evil", false},
      {"http://h/a\x7f", false},
      {"http://h/\tx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    StreamUrl url;
    // A mismatch here ends the whole test, not only this row, since ASSERT returns from the
    // function. The trace above then names the address that stopped it.
    ASSERT_EQ(parse_stream_url(c.address, &url), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(url.https, c.https);
    EXPECT_STREQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_STREQ(url.path, c.path);
  }
}

// The limit covers the host together with its port text: 250 letters plus ":8080" make 255
// characters and pass, and one more letter is refused.
TEST(StreamUrl, HostPartOf255CharactersIsTheLongest) {
  StreamUrl url;
  const std::string host_255 = std::string(250, 'a') + ":8080";
  EXPECT_TRUE(parse_stream_url(("http://" + host_255 + "/x").c_str(), &url));
  EXPECT_FALSE(parse_stream_url(("http://a" + host_255 + "/x").c_str(), &url));
  // The encoded path may hold up to 2044 bytes.
  EXPECT_TRUE(parse_stream_url(("http://h/" + std::string(2043, 'p')).c_str(), &url));
  // The leading slash counts too: 1 + 2043 = 2044 bytes fit in the line above, while 1 + 2044 =
  // 2045 do not.
  EXPECT_FALSE(parse_stream_url(("http://h/" + std::string(2044, 'p')).c_str(), &url));
  // The path is measured after encoding. These 683 raw characters grow to 1 + 681 * 3 + 1 = 2045
  // bytes, one too many.
  EXPECT_FALSE(parse_stream_url(("http://h/" + std::string(681, ' ') + "x").c_str(), &url));
}

// Pins the request text byte for byte. Start and end both 0 send no Range line, an end of 0 with a
// nonzero start leaves the range open ("bytes=1000-"), and a nonzero end is inclusive. The Host
// line names the port only when it differs from the scheme's default, so https on port 80 keeps
// ":80".
TEST(StreamUrl, RequestText) {
  const struct {
    const char* address;
    uint64_t start, end;
    const char* text;
  } cases[] = {
      {"http://h/x.flac", 0, 0,
       "GET /x.flac HTTP/1.0\r\nHost: h\r\nUser-Agent: Halvex/0.6.7\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"http://h:8080/x", 1000, 0,
       "GET /x HTTP/1.0\r\nHost: h:8080\r\nUser-Agent: Halvex/0.6.7\r\nAccept: */*\r\nRange: bytes=1000-\r\n"
       "Connection: close\r\n\r\n"},
      {"https://h:443/x", 0, 99,
       "GET /x HTTP/1.0\r\nHost: h\r\nUser-Agent: Halvex/0.6.7\r\nAccept: */*\r\nRange: bytes=0-99\r\n"
       "Connection: close\r\n\r\n"},
      {"https://h:80/x", 5, 9,
       "GET /x HTTP/1.0\r\nHost: h:80\r\nUser-Agent: Halvex/0.6.7\r\nAccept: */*\r\nRange: bytes=5-9\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    StreamUrl url;
    ASSERT_TRUE(parse_stream_url(c.address, &url));
    char text[4096];
    const int n = format_stream_request(url, c.start, c.end, text);
    // The returned length leaves out the terminating zero, which the string comparison below still
    // relies on.
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(text, c.text);
  }
}

// One row of the content type and extension tables. Fields left out of a row are zero, which
// stands for "not known from this hint". The extension test compares only the letters, big_endian
// and adts.
struct HintCase {
  const char* text;
  bool found;
  char letter = 0, sub_letter = 0;
  int32_t bytes_per_sample = 0, rate = 0, channels = 0;
  uint8_t big_endian = 0, adts = 0;
};

// Matching ignores case, parameters after the semicolon and trailing blanks, but needs the whole
// name, so "audio/flacx" is refused. Raw L16 and L24 carry their layout in the type: 2 or 3 bytes
// per sample, big-endian, 44100 Hz stereo unless parameters say otherwise. A rate of 0 falls back
// to 44100, and channels=6 comes out as 2.
TEST(StreamHints, ContentTypes) {
  const HintCase cases[] = {
      {"audio/flac", true, 'f', 0, 0, 0, 0, 0, 0},
      {"Audio/X-FLAC; charset=x", true, 'f', 0, 0, 0, 0, 0, 0},
      {"audio/mpeg \t", true, 'm', 0, 0, 0, 0, 0, 0},
      {"audio/vnd.wave", true, 'p', 0, 0, 0, 0, 0, 0},
      {"audio/x-aiff", true, 'p', 0, 0, 0, 0, 1, 0},
      {"AUDIO/L16;rate=48000;channels=1", true, 'p', 0, 2, 48000, 1, 1, 0},
      {"audio/l24", true, 'p', 0, 3, 44100, 2, 1, 0},
      {"audio/L16; rate = 96000; channels=6", true, 'p', 0, 2, 96000, 2, 1, 0},
      {"audio/L16;rate=0", true, 'p', 0, 2, 44100, 2, 1, 0},
      {"application/ogg", true, 'o', 0, 0, 0, 0, 0, 0},
      {"audio/x-m4a", true, 'a', 'm', 0, 0, 0, 0, 0},
      {"audio/aacp", true, 'a', 'a', 0, 0, 0, 0, 1},
      {"audio/x-dsd", true, 'd', 0, 0, 0, 0, 0, 0},
      {"audio/flacx", false},
      {"text/html", false},
      {"", false},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.text);
    TrackInfo info;
    ASSERT_EQ(hint_from_content_type(c.text, &info), c.found);
    if (!c.found) continue;
    EXPECT_EQ(info.letter, c.letter);
    EXPECT_EQ(info.sub_letter, c.sub_letter);
    EXPECT_EQ(info.format.bytes_per_sample, c.bytes_per_sample);
    EXPECT_EQ(info.format.rate, c.rate);
    EXPECT_EQ(info.format.channels, c.channels);
    EXPECT_EQ(info.format.big_endian, c.big_endian);
    EXPECT_EQ(info.format.adts, c.adts);
  }
}

// Only the last path segment counts, with query and fragment cut off first:
// "b.flac?x=1.mp3#frag.wav" is FLAC, and the dot in "dir.flac/track" gives no hint.
TEST(StreamHints, Extensions) {
  const HintCase cases[] = {
      {"http://h/a/b.flac?x=1.mp3#frag.wav", true, 'f', 0},
      {"http://h/a/B.FLC", true, 'f', 0},
      {"http://h/x.aiff", true, 'p', 0, 0, 0, 0, 1, 0},
      {"http://h/x.m4b", true, 'a', 'm'},
      {"http://h/x.aac", true, 'a', 'a', 0, 0, 0, 0, 1},
      {"file:///music/x.dff", true, 'd', 0},
      {"http://h/x.abcdefg", false},   // unknown, 7 letters
      {"http://h/x.abcdefgh", false},  // 8 letters: never looked at
      {"http://h/dir.flac/track", false},
      {"http://h/x.", false},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.text);
    TrackInfo info;
    ASSERT_EQ(hint_from_extension(c.text, &info), c.found);
    if (!c.found) continue;
    EXPECT_EQ(info.letter, c.letter);
    EXPECT_EQ(info.sub_letter, c.sub_letter);
    EXPECT_EQ(info.format.big_endian, c.big_endian);
    EXPECT_EQ(info.format.adts, c.adts);
  }
}

// Takes int values so that bytes above 127, such as 0xFF, can be listed without a narrowing error.
// Zero bytes are kept, which a string built from a plain literal would lose.
std::string bytes_of(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

TEST(StreamHints, Sniffing) {
  // A minimal Ogg page holding FLAC: the first packet starts at offset 28, after a 27-byte page
  // header and a one-entry segment table, and begins with 0x7F and "FLAC". All 33 bytes are
  // needed; the row cut to 32 loses the final C and falls back to plain Ogg.
  std::string ogg_flac(33, '\0');
  ogg_flac.replace(0, 4, "OggS");
  ogg_flac[28] = 0x7F;
  ogg_flac.replace(29, 4, "FLAC");
  // Rows with zero bytes inside pass an explicit length, as the string would otherwise end at the
  // first zero. The 11-byte RIFF row shows that a container name cut short by one byte is not
  // accepted.
  const struct {
    std::string data;
    bool found;
    char letter = 0, sub_letter = 0;
    const char* name = nullptr;
  } cases[] = {
      {"fLaC", true, 'f', 0, "FLAC"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), true, 'p', 0, "WAV"},
      {std::string("RIFF\x10\0\0\0WAV", 11), false},
      {std::string("FORM\0\0\0\0AIFC", 12), true, 'p', 0, "AIFF"},
      {ogg_flac, true, 'f', 'o', "FLAC"},
      {ogg_flac.substr(0, 32), true, 'o', 0, "Ogg Vorbis"},
      {"OggS", true, 'o', 0, "Ogg Vorbis"},
      {std::string("\0\0\0\x20", 4) + "ftypM4A ", true, 'a', 'm', "MP4"},
      {"DSD ", true, 'd', 0, "DSD"},
      {"FRM8", true, 'd', 0, "DSD"},
      {bytes_of({0xFF, 0xF1}), true, 'a', 'a', "AAC"},
      {bytes_of({0xFF, 0xFB}), true, 'm', 0, "MP3"},
      {bytes_of({0xFF, 0x10}), false},
      {"ID3\x04", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    TrackInfo info;
    const char* name = nullptr;
    ASSERT_EQ(sniff_format(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), &info, &name),
              c.found);
    if (!c.found) continue;
    EXPECT_EQ(info.letter, c.letter);
    EXPECT_EQ(info.sub_letter, c.sub_letter);
    EXPECT_STREQ(name, c.name);
    // The ogg flag marks FLAC inside Ogg only. Plain Ogg Vorbis has letter 'o' but no sub letter,
    // so its flag stays 0.
    EXPECT_EQ(info.format.ogg, c.sub_letter == 'o' ? 1 : 0);
  }
}

// A FLAC frame header (4096-sample blocks, 44.1 kHz, stereo, 16 bits, frame 0) with its CRC-8.
std::string flac_frame_header(uint8_t channel_assignment = 1) {
  // FLAC stores independent channels as the count minus one, so 0 is mono and 1 is stereo. With
  // the default the fourth byte is (1 << 4) | 0x08 = 0x18, whose low half says 16 bits.
  std::string h = bytes_of({0xFF, 0xF8, 0xC9, (channel_assignment << 4) | 0x08, 0x00});
  uint8_t crc = 0;
  // The cast to an unsigned byte matters: where char is signed, 0xFF would become -1 and index
  // outside the table.
  for (char c : h) crc = engine_crc8_table()[crc ^ static_cast<uint8_t>(c)];
  // The 20 filler bytes make the result 5 + 1 + 20 = 26 bytes long, enough for the search, which
  // wants at least 16 bytes behind a header.
  return h + static_cast<char>(crc) + std::string(20, '\x55');
}

TEST(StreamFlacAlign, FindsTheFirstHeaderWhoseCrcMatches) {
  // Index 5 is the CRC byte, directly after the five header bytes. Flipping one bit there leaves
  // the sync pattern intact, so only the checksum can reject this header.
  std::string false_sync = flac_frame_header();
  false_sync[5] = static_cast<char>(false_sync[5] ^ 1);  // CRC-8 off by one bit
  const std::string tail(100, '\x11');
  // The expected offset is where the accepted header starts, or -1. In the false sync row that is
  // 7 + 26 = 33, past the whole rejected copy. A channel count of 0 accepts the header whatever
  // its own count; otherwise the counts must agree. The last row keeps only 4 bytes after its
  // 6-byte header and finds nothing.
  const struct {
    const char* name;
    std::string data;
    uint32_t channels;
    long offset;
  } cases[] = {
      {"header after 100 tail bytes", tail + flac_frame_header(), 2, 100},
      {"header at the start", flac_frame_header(), 0, 0},
      {"false sync first", std::string(7, '\0') + false_sync + flac_frame_header(), 2,
       static_cast<long>(7 + false_sync.size())},
      {"wrong channel count", tail + flac_frame_header(1), 1, -1},
      {"mono when asked for mono", tail + flac_frame_header(0), 1, 100},
      {"fewer than 16 bytes after the header", tail + flac_frame_header().substr(0, 10), 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flac_frame_offset(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), c.channels),
              c.offset);
  }
}

// ---------------------------------------------------------------- against the server

platform::RtEvent g_decoder_event;
// Both events live at namespace scope because the hook lambdas in SetUp capture nothing. This one
// is what wait_until sleeps on.
platform::RtEvent g_controller_event;

// Lets the test thread take the controller's part: assign fills a slot, open_and_handle opens it
// and processes the headers, choose picks the decoder, and read_all drains what a decoder would
// read. The state is global (g_ctl and g_choice under g_ctl_lock, g_net under the ring's lock), so
// each test starts by resetting it.
class StreamOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are installed before net_init, so they are in place when the network side starts
    // to use them.
    NetHooks hooks;
    hooks.controller_wake = [] { g_controller_event.set(); };
    hooks.decoder_wake = [] { g_decoder_event.set(); };
    hooks.decoder_wait = [] { g_decoder_event.wait(100); };
    hooks.decoding = [] { return true; };
    net_set_hooks(hooks);
    engine_log_set_quiet(false);
    decoders_register();
    ASSERT_TRUE(net_init(1, 1 << 20, false));
    controller_reset_state(nullptr, nullptr);
    // g_choice is reset by hand here, so that a forced format or seek header set by one test
    // cannot reach the next.
    g_choice = StreamChoice{};
    wav_ = wav_of(20000);
  }
  // The temporary files go last, after the network side that may have had them open is shut down.
  void TearDown() override {
    server_.stop();
    EXPECT_TRUE(net_shutdown());
    for (const std::string& f : files_) std::filesystem::remove(f);
  }

  // Returns a string rather than a byte vector, so that tests can cut and join it and compare it
  // with read_all.
  static std::string wav_of(uint32_t frames) {
    fixtures::PcmLayout layout;
    layout.frames = frames;
    const fixtures::Bytes wav = fixtures::make_wav(layout);
    return std::string(wav.begin(), wav.end());
  }

  std::string url(const std::string& path) const { return server_.base_url() + path; }

  // Requests 1 and 2 as the controller sees them: the slot filled, its stream in phase 1.
  void assign(uint32_t which, const std::string& address, const char* content_type = "") {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    slot_assign(which == 2 ? &g_ctl.next : &g_ctl.current, address.c_str(), content_type, 0);
    g_ctl.transport = kTransitioning;
  }

  // Checks the condition itself instead of trusting the event, which may be set for another reason
  // or before the wait begins. Each wait is bounded, so a missed wake costs one round of at most
  // 400. The predicate runs with no lock held and must take the one it needs.
  static bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      g_controller_event.wait(25);
    }
    // One last look, in case the condition came true during the final wait.
    return done();
  }

  // The network state is guarded by the ring's lock, not by g_ctl_lock. Some tests call this while
  // holding g_ctl_lock, so the order is g_ctl_lock first, then the ring's lock; taking them the
  // other way round could deadlock.
  static int32_t net_state() {
    std::lock_guard<RingLock> lock(g_buffer1.lock);
    return g_net.state;
  }

  // The controller thread's open of a slot and its first round: opens the slot's open
  // address, waits for the held headers and hands them over. False when the open failed.
  bool open_and_handle(uint32_t which, uint64_t start = 0, uint64_t end = 0) {
    std::string address;
    {
      std::lock_guard<std::mutex> lock(g_ctl_lock);
      // The address is copied out under the lock, because open_stream runs without it.
      address = which == 2 ? g_ctl.next.openAddress : g_ctl.current.openAddress;
      // Clearing both requests here gives them a meaning afterwards: a flag found set was raised
      // by the header handling or the decoder choice, asking for another open.
      g_ctl.openCurrent = g_ctl.openNext = false;
    }
    if (!open_stream(address.c_str(), start, end)) return false;
    {
      std::lock_guard<std::mutex> lock(g_ctl_lock);
      // handle_headers receives only the header text, so the slot and phase must be recorded
      // before it runs; a failure is then charged to the right track.
      g_ctl.streamSlot = which;
      g_ctl.streamPhase = kPhaseOpened;
      if (which == 2) g_ctl.nextOpened = true;
    }
    EXPECT_TRUE(wait_until([] { return net_state() == NET_HELD; }));
    char headers[kNetHeaderBytes];
    EXPECT_TRUE(net_copy_headers(headers, sizeof headers));
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    handle_headers(headers);
    // True means only that the open worked. A refused redirect or an HTTP error also ends here, so
    // callers have to look at g_ctl for the outcome.
    return true;
  }

  // Phase 2: once 64 bytes are there (or the stream ended), the decoder choice.
  void choose() {
    wait_until([] {
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      return ring_unread(&g_buffer1) >= 64 || g_net.state <= NET_ENDED;
    });
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    // Being in a void helper, this ASSERT leaves only choose(); the calling test goes on to its
    // own checks.
    ASSERT_EQ(g_ctl.streamPhase, kPhaseHeaders);
    choose_decoder();
  }

  // Stops on at_end rather than on an empty read, since a read may return nothing while more data
  // is still coming. Bytes delivered together with the end are appended before returning. A
  // dropped connection counts as an end too.
  static std::string read_all() {
    std::string out;
    char buf[5000];
    for (;;) {
      bool at_end = false;
      const uint64_t n = input_read_some(buf, sizeof buf, &at_end);
      out.append(buf, static_cast<size_t>(n));
      if (at_end) return out;
    }
  }

  void serve(const std::string& path, const std::string& body, const std::string& type) {
    // Body and type are captured by copy, as the route is used after this call has returned.
    // ranged_reply honours a Range line, which the resume and seek tests depend on.
    server_.route(path, [body, type](const Request& r) { return testhttp::ranged_reply(r, body, type); });
  }

  HttpTestServer server_;
  std::string wav_;
  std::vector<std::string> files_;
};

TEST_F(StreamOpen, WavWithItsContentTypeStartsThePcmDecoder) {
  // The route is registered under the encoded path without the query, while the request checked
  // below carries both.
  serve("/dir/a%20b.wav", wav_, "audio/wav; charset=binary");
  assign(1, url("/dir/a b.wav?x=1"));
  ASSERT_TRUE(open_and_handle(1));
  const Request request = server_.requests().at(0);
  EXPECT_EQ(request.head, "GET /dir/a%20b.wav?x=1 HTTP/1.0\r\nHost: 127.0.0.1:" +
                              std::to_string(server_.port()) +
                              "\r\nUser-Agent: Halvex/0.6.7\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  {
    // The decoder is already selected from the content type alone, before the first bytes have
    // been examined; choose() then confirms it against the data.
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    EXPECT_TRUE(g_choice.hintValid);
    EXPECT_EQ(g_choice.hint.letter, 'p');
    EXPECT_STREQ(g_choice.responseContentType, "audio/wav; charset=binary");
    EXPECT_EQ(g_ctl.current.totalLength, wav_.size());
    EXPECT_EQ(dec_state(), DECODE_SELECTED);
  }
  choose();
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  EXPECT_EQ(g_ctl.streamPhase, kPhaseDecoding);
  EXPECT_EQ(g_ctl.current.decoderLetter, 'p');
  EXPECT_STREQ(g_ctl.current.formatName, "WAV");
}

TEST_F(StreamOpen, RangeResumeAfterADroppedConnectionIsByteExact) {
  const size_t dropped_at = 30011;
  std::atomic<int> calls{0};
  server_.route("/t.wav", [&](const Request& r) {
    Reply reply = testhttp::ranged_reply(r, wav_, "audio/wav");
    // Only the first request is cut short; calls++ yields 0 once, so the resume gets its full
    // range.
    if (calls++ == 0) reply.drop_after = dropped_at;
    return reply;
  });
  assign(1, url("/t.wav"));
  ASSERT_TRUE(open_and_handle(1));
  const std::string first = read_all();
  ASSERT_EQ(first.size(), dropped_at);
  ASSERT_TRUE(open_and_handle(1, first.size(), 0));
  EXPECT_EQ(server_.requests().at(1).headers.at("range"), "bytes=30011-");
  const std::string rest = read_all();
  // Compared through EXPECT_TRUE so that a failure does not print both binary strings.
  EXPECT_TRUE(first + rest == wav_);
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  EXPECT_EQ(g_ctl.current.totalLength, wav_.size());  // from Content-Range
}

// A Location starting with a slash replaces path and query but keeps the server. Following it is
// left to the next open: only openAddress changes, address keeps what was assigned, and the stream
// goes back to idle with openCurrent raised.
TEST_F(StreamOpen, AbsoluteLocationKeepsSchemeHostAndPort) {
  server_.route("/dir/x", [](const Request&) { return testhttp::redirect_reply(302, "/other.flac"); });
  assign(1, url("/dir/x?y"));
  ASSERT_TRUE(open_and_handle(1));
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  EXPECT_EQ(std::string(g_ctl.current.openAddress), url("/other.flac"));
  EXPECT_EQ(std::string(g_ctl.current.address), url("/dir/x?y"));
  EXPECT_TRUE(g_ctl.openCurrent);
  EXPECT_EQ(g_ctl.streamPhase, kPhaseNone);
  EXPECT_EQ(g_ctl.redirects, 1u);
  EXPECT_EQ(net_state(), NET_IDLE);
}

// Refused forms are a path relative to the current directory, a location naming only a host, a
// foreign scheme and a path with a control character. The track then fails under its original
// address.
TEST_F(StreamOpen, UnusableLocationsAreNotFollowed) {
  const char* locations[] = {"other.flac", "//elsewhere/x.flac", "ftp://h/x", "/a\x01b"};
  for (const char* location : locations) {
    SCOPED_TRACE(location);
    server_.route("/r", [location](const Request&) { return testhttp::redirect_reply(301, location); });
    // Without this reset, trackFailed from the previous row would satisfy the check for the next
    // one.
    controller_reset_state(nullptr, nullptr);
    assign(1, url("/r"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(open_and_handle(1));
    const std::string log = testing::internal::GetCapturedStderr();
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    EXPECT_TRUE(g_ctl.trackFailed);
    EXPECT_EQ(g_ctl.transport, kStopped);
    EXPECT_NE(log.find("playback failed: redirect not followed (" + url("/r") + ")"), std::string::npos) << log;
  }
}

TEST_F(StreamOpen, FiveRedirectsAreFollowedTheSixthFails) {
  for (int i = 1; i <= 6; ++i)
    server_.route("/r" + std::to_string(i), [i](const Request&) {
      return testhttp::redirect_reply(302, "/r" + std::to_string(i + 1));
    });
  // Must come after the loop, as it replaces the redirect the loop registered for /r6.
  serve("/r6", wav_, "audio/wav");  // reached after five redirects
  assign(1, url("/r1"));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(open_and_handle(1));
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    ASSERT_TRUE(g_ctl.openCurrent);
  }
  ASSERT_TRUE(open_and_handle(1));
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    EXPECT_EQ(g_ctl.streamPhase, kPhaseHeaders);
    EXPECT_FALSE(g_ctl.trackFailed);
  }
  // One more hop than allowed.
  server_.route("/r6", [](const Request&) { return testhttp::redirect_reply(302, "/r7"); });
  controller_reset_state(nullptr, nullptr);
  assign(1, url("/r1"));
  testing::internal::CaptureStderr();
  // All six calls return true, including the one whose redirect is refused; only trackFailed and
  // the log tell them apart.
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(open_and_handle(1));
  const std::string log = testing::internal::GetCapturedStderr();
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  EXPECT_TRUE(g_ctl.trackFailed);
  EXPECT_NE(log.find("redirect not followed"), std::string::npos);
}

TEST_F(StreamOpen, BadStatusesFailTheTrackWithHttpError) {
  // The edges matter here: 304 is in the 3xx range but is not treated as a redirect, and 199 lies
  // just below the success codes.
  const int statuses[] = {404, 500, 416, 304, 199};
  for (const int status : statuses) {
    SCOPED_TRACE(status);
    server_.route("/x", [status](const Request&) { return testhttp::status_reply(status, "Nope"); });
    controller_reset_state(nullptr, nullptr);
    assign(1, url("/x"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(open_and_handle(1));
    const std::string log = testing::internal::GetCapturedStderr();
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    EXPECT_TRUE(g_ctl.trackFailed);
    EXPECT_NE(log.find("server answered " + std::to_string(status)), std::string::npos);
    EXPECT_NE(log.find("playback failed: HTTP error"), std::string::npos);
  }
}

// The current slot is assigned but never opened, so any change to it could come only from the
// failure of slot 2. A streamSlot of 0 means that no slot owns the stream any more.
TEST_F(StreamOpen, FailureOfTheNextTrackLeavesTheCurrentOne) {
  server_.route("/next", [](const Request&) { return testhttp::status_reply(404, "Not Found"); });
  assign(1, url("/current.wav"));
  assign(2, url("/next"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open_and_handle(2));
  const std::string log = testing::internal::GetCapturedStderr();
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  EXPECT_FALSE(g_ctl.trackFailed);
  EXPECT_FALSE(g_ctl.next.present);
  EXPECT_TRUE(g_ctl.current.present);
  EXPECT_EQ(g_ctl.streamSlot, 0u);
  EXPECT_NE(log.find("next track dropped: HTTP error (" + url("/next") + ")"), std::string::npos) << log;
}

TEST_F(StreamOpen, ContentRangeTotals) {
  // The total is the number after the slash; an asterisk there means the server does not know it,
  // and totalLength stays 0. An unknown total does not fail the track.
  const struct {
    const char* range;
    uint64_t total;
  } cases[] = {{"bytes 0-99/5000", 5000}, {"bytes 0-99/*", 0}, {"bytes */*", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    server_.route("/x", [c](const Request&) {
      Reply r;
      r.status = 206;
      r.reason = "Partial Content";
      r.headers = {{"Content-Range", c.range}, {"Content-Type", "audio/flac"}};
      r.body = "fLaC" + std::string(96, '\0');
      return r;
    });
    controller_reset_state(nullptr, nullptr);
    assign(1, url("/x"));
    ASSERT_TRUE(open_and_handle(1, 0, 99));
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    EXPECT_EQ(g_ctl.current.totalLength, c.total);
    EXPECT_EQ(g_ctl.streamPhase, kPhaseHeaders);
  }
}

// Extension and content type both say MP3 while the data begins with "fLaC". The decoder is not
// swapped in place: the finding is stored with the slot and the stream is opened again, which
// makes two requests in all.
TEST_F(StreamOpen, DataOverrulesTheContentTypeAndTheChoiceSticks) {
  const std::string flac = "fLaC" + std::string(5000, '\0');
  serve("/x.mp3", flac, "audio/mpeg");
  assign(1, url("/x.mp3"));
  ASSERT_TRUE(open_and_handle(1));
  choose();
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    EXPECT_TRUE(g_ctl.current.formatFixed);
    ASSERT_NE(stream_fixed_choice(g_ctl.current), nullptr);
    EXPECT_EQ(stream_fixed_choice(g_ctl.current)->letter, 'f');
    EXPECT_TRUE(g_ctl.openCurrent);
    EXPECT_EQ(g_ctl.streamPhase, kPhaseNone);
  }
  // The reopen starts the FLAC decoder at header time and keeps it without sniffing.
  ASSERT_TRUE(open_and_handle(1));
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    // The server still answers audio/mpeg, so this letter can come only from the fixed choice.
    EXPECT_EQ(g_choice.hint.letter, 'f');
  }
  choose();
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  EXPECT_EQ(g_ctl.streamPhase, kPhaseDecoding);
  EXPECT_EQ(g_ctl.current.decoderLetter, 'f');
  EXPECT_STREQ(g_ctl.current.formatName, "FLAC");
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(StreamOpen, FixedChoiceFollowsTheQueuedTrackWhenItBecomesCurrent) {
  serve("/q.wav", "fLaC" + std::string(500, '\0'), "audio/wav");
  assign(1, url("/playing.flac"));
  assign(2, url("/q.wav"));
  ASSERT_TRUE(open_and_handle(2));
  choose();
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  ASSERT_TRUE(g_ctl.openNext);
  // The slot is copied whole and the old one cleared, so the fixed choice must be found through
  // the slot's contents and not through its position as the queued track.
  g_ctl.current = g_ctl.next;  // as the controller promotes the queued track
  slot_clear(&g_ctl.next);
  ASSERT_NE(stream_fixed_choice(g_ctl.current), nullptr);
  EXPECT_EQ(stream_fixed_choice(g_ctl.current)->letter, 'f');
}

TEST_F(StreamOpen, UnrecognisedData) {
  // An ID3 tag is no format proof for sniff_format, which refuses it above; the decoder choice
  // still takes it as MP3 when there is no other hint.
  const std::string id3 = "ID3\x04" + std::string(200, '\0');
  // A null log means that a reopen is expected instead of a failure. Which one applies to the ID3
  // row depends on whether this build registered decoder 'm'.
  const struct {
    const char* name;
    std::string data;
    const char* log;
  } cases[] = {
      {"unknown bytes and no hint", std::string(200, 'q'),
       "no decoder for content type '' (control point said 'text/plain')"},
      {"ID3 tag without a hint", id3,
       dec_registered('m') ? nullptr : "data is MP3, but decoder 'm' is not built in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("/track", c.data, "");
    controller_reset_state(nullptr, nullptr);
    assign(1, url("/track"), "text/plain");
    ASSERT_TRUE(open_and_handle(1));
    testing::internal::CaptureStderr();
    choose();
    const std::string log = testing::internal::GetCapturedStderr();
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    if (c.log) {
      EXPECT_TRUE(g_ctl.trackFailed);
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_NE(log.find("playback failed: unsupported format"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(g_ctl.openCurrent);  // reopened with the MP3 decoder
    }
  }
}

TEST_F(StreamOpen, SeekReopenForcesTheDecoderAndPutsTheHeaderFirst) {
  serve("/s.raw", wav_, "audio/wav");
  assign(1, url("/s.raw"));
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    g_ctl.seekReopen = true;
    g_choice.forcedFormat.letter = 'p';
    g_choice.forcedFormat.format.bytes_per_sample = 2;
    // Copies exactly 12 characters without a terminator; seekHeaderLen alone says how much is
    // valid.
    std::memcpy(g_choice.seekHeader, "SEEK-HEADER!", 12);
    g_choice.seekHeaderLen = 12;
  }
  ASSERT_TRUE(open_and_handle(1, 1000, 0));
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    // The request is used up by one open, so a later open of this track is not taken for a seek.
    EXPECT_FALSE(g_ctl.seekReopen);
    EXPECT_TRUE(g_choice.responseForced);
    EXPECT_FALSE(g_choice.flacAlignNeeded);
    EXPECT_EQ(g_ctl.streamPhase, kPhaseHeaders);
    EXPECT_EQ(dec_state(), DECODE_SELECTED);
  }
  // The decoder reads the 12 prepared bytes first and then the file from byte 1000, as if they
  // were one stream.
  EXPECT_TRUE(read_all() == "SEEK-HEADER!" + wav_.substr(1000));
}

// The reply ignores the Range line and sends the whole body. Position base 5000 would then be
// wrong for data starting at byte 0, so it returns to 0, and the forced format gives way to the
// hint from the headers.
TEST_F(StreamOpen, ServerIgnoringTheSeekPlaysFromTheStart) {
  server_.route("/s.wav", [this](const Request&) {
    Reply r;
    r.headers = {{"Content-Type", "audio/wav"}};
    r.body = wav_;
    return r;
  });
  assign(1, url("/s.wav"));
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    g_ctl.seekReopen = true;
    g_ctl.positionBase = 5000;
    g_choice.forcedFormat.letter = 'p';
  }
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open_and_handle(1, 1000, 0));
  const std::string log = testing::internal::GetCapturedStderr();
  std::lock_guard<std::mutex> lock(g_ctl_lock);
  EXPECT_NE(log.find("server ignored the seek request (answered 200) - playing from the start"),
            std::string::npos);
  EXPECT_EQ(g_ctl.positionBase, 0u);
  EXPECT_FALSE(g_choice.responseForced);
  EXPECT_TRUE(g_choice.hintValid);
}

TEST_F(StreamOpen, FlacSeekReopenIsCutToTheFirstWholeFrame) {
  const std::string data = std::string(100, '\x22') + flac_frame_header() + std::string(1000, '\x33');
  files_.push_back(testhttp::write_temp_file("align.flac", data));
  const std::string address = "file://" + files_.back();
  assign(1, address);
  ASSERT_TRUE(open_and_handle(1));
  // The whole file must have arrived before aligning, so that the search sees the frame header and
  // the bytes behind it.
  ASSERT_TRUE(wait_until([] { return net_state() == NET_ENDED; }));
  testing::internal::CaptureStderr();
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    align_flac_stream(2);
  }
  testing::internal::GetCapturedStderr();
  // The 100 bytes before the header are gone and 26 + 1000 remain, starting exactly at the frame.
  EXPECT_TRUE(read_all() == data.substr(100));
}

TEST_F(StreamOpen, OpenFailures) {
  uint16_t closed_port = 0;
  {
    // This server exists only to obtain a port number. It is destroyed at the end of the block, so
    // nothing should be listening there when the connect row runs.
    HttpTestServer gone;
    closed_port = gone.port();
  }
  const struct {
    std::string address;
    const char* log;
  } cases[] = {
      {"ftp://h/x.flac", "unsupported or malformed URL: ftp://h/x.flac"},
      {"http://h/a\r\nX: y", "unsupported or malformed URL: http://h/a??X: y"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", "unable to connect to 127.0.0.1:"},
      {"file:///no/such/file.flac", "local file: cannot open file:///no/such/file.flac"},
      {"file:///a\x01.flac", "unsupported or malformed URL: file:///a?.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open_stream(c.address.c_str(), 0, 0));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    // A failed open must leave the network idle, or the next row would start on top of a half-open
    // stream.
    EXPECT_EQ(net_state(), NET_IDLE);
  }
}

}  // namespace
