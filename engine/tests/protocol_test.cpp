// Engine pipe protocol: byte layouts, lenient payload reading, frames over a pipe and
// the atomicity of frames written by two threads.
#include "engine/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the engine's wire format from single records up to whole frames. The first tests encode
// records, requests and answers and compare the bytes with fixed offsets, or decode them again,
// partly from cut or surplus input. The later ones send frames through a real pipe held by
// PipePair. send_event and send_answer write to one shared output, so a test that uses them sets
// it first and resets it before the pipe closes.
uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// A status whose every member holds a distinct value, so a field in the wrong place shows.
EngineStatus distinct_status() {
  EngineStatus s;
  s.state = 2;
  s.failed = 1;
  s.positionMs = 0x01020304;
  s.durationMs = 0x05060708;
  s.rate = 192000;
  s.deviceBits = 24;
  s.sourceBits = 16;
  s.dop = 1;
  std::strcpy(s.format, "FLAC");
  s.volume = 77;
  s.mute = 1;
  s.nextQueued = 1;
  s.dacPresent = 1;
  s.eqActive = 1;
  s.clippedSamples = 0x1122334455667788ull;
  return s;
}

// Owns both ends and closes them when the test's scope ends. A test that closes an end early must
// store kInvalidPipe in its place, or the destructor would close the same handle value again,
// which may by then belong to something else.
struct PipePair {
  platform::PipeHandle r = platform::kInvalidPipe, w = platform::kInvalidPipe;
  PipePair() { EXPECT_EQ(platform::pipe_create(&r, &w), platform::kPipeOk); }
  ~PipePair() {
    platform::pipe_close(r);
    platform::pipe_close(w);
  }
};

TEST(ProtocolTest, StatusRecordHasItsByteLayout) {
  const std::string b = encode_status(distinct_status());
  ASSERT_EQ(b.size(), kEngineStatusSize);
  // Offsets 32 to 47 are left out because they hold the format text, checked below. The 64-bit
  // counter takes two rows, low word first: 0x55667788 at 80 and 0x11223344 at 84.
  const struct {
    size_t offset;
    uint32_t value;
  } fields[] = {{0, 2},   {4, 1},   {8, 0x01020304}, {12, 0x05060708}, {16, 192000},
                {20, 24}, {24, 16}, {28, 1},         {48, 77},         {52, 1},
                {56, 1},  {60, 1},  {72, 1},         {80, 0x55667788}, {84, 0x11223344}};
  for (const auto& f : fields) EXPECT_EQ(u32_at(b, f.offset), f.value) << "offset " << f.offset;
  EXPECT_EQ(b.substr(32, 16), std::string("FLAC") + std::string(12, '\0'));
}

TEST(ProtocolTest, StatusReservedAndPaddingBytesAreZero) {
  EngineStatus s = distinct_status();
  std::memset(s.format, 'x', sizeof s.format);  // not terminated: the codec terminates it
  const std::string b = encode_status(s);
  EXPECT_EQ(b.substr(64, 8), std::string(8, '\0'));
  EXPECT_EQ(b.substr(76, 4), std::string(4, '\0'));
  // The text field spans bytes 32 to 47, so of the x's the codec keeps 15 and writes zero to the
  // last byte.
  EXPECT_EQ(b[47], '\0');
  EXPECT_EQ(b.substr(32, 15), std::string(15, 'x'));
}

TEST(ProtocolTest, StatusRoundTrips) {
  EngineStatus back;
  ASSERT_TRUE(decode_status(encode_status(distinct_status()), &back));
  const EngineStatus s = distinct_status();
  // Compares the eight 32-bit members from state to dop in one go, so it relies on their lying
  // side by side in the struct, without gaps.
  EXPECT_EQ(std::memcmp(&back.state, &s.state, 32), 0);
  EXPECT_STREQ(back.format, "FLAC");
  EXPECT_EQ(back.volume, 77u);
  EXPECT_EQ(back.dacPresent, 1u);
  EXPECT_EQ(back.eqActive, 1u);
  EXPECT_EQ(back.clippedSamples, s.clippedSamples);
  // The last field ends at byte 88, so 87 bytes are one too few and must be refused, not filled
  // up.
  EXPECT_FALSE(decode_status(encode_status(s).substr(0, 87), &back));
}

TEST(ProtocolTest, MemoryReportIsSevenLittleEndianWords) {
  const MemoryReport m{16384, 12000, 7854, 2048, 512, 1024, kMemoryReduced | kMemoryBelowMinimum};
  const std::string b = encode_memory_report(m);
  ASSERT_EQ(b.size(), kMemoryReportSize);
  const uint32_t want[] = {16384, 12000, 7854, 2048, 512, 1024, 3};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(u32_at(b, i * 4), want[i]);
  MemoryReport back;
  ASSERT_TRUE(decode_memory_report(b, &back));
  EXPECT_EQ(back.usableMb, 7854u);
  EXPECT_EQ(back.memoryFlags, 3u);
  EXPECT_FALSE(decode_memory_report(b.substr(0, 27), &back));
}

TEST(ProtocolTest, StartFailedCarriesReportAndSentence) {
  const MemoryReport m{8192, 100, 0, 2048, 32, 32, 3};
  const std::string payload = encode_start_failed(m, "The audio engine could not start - see the log.");
  MemoryReport back;
  std::string message;
  ASSERT_TRUE(decode_start_failed(payload, &back, &message));
  EXPECT_EQ(back.outputMb, 32u);
  EXPECT_EQ(message, "The audio engine could not start - see the log.");
  EXPECT_EQ(u32_at(payload, 28), message.size());
}

TEST(ProtocolTest, FrameHeaderIsLengthThenType) {
  const std::string f = encode_frame(kFrameEvent, encode_event(kEventStateChanged | kEventNextBecameCurrent));
  // Four length bytes, one type byte and four bytes of event flags make nine. The length field
  // counts only the payload, hence 4 and not 9.
  ASSERT_EQ(f.size(), 9u);
  EXPECT_EQ(u32_at(f, 0), 4u);
  EXPECT_EQ(static_cast<uint8_t>(f[4]), kFrameEvent);
  EXPECT_EQ(decode_event(f.substr(5)), 3u);

  const struct {
    uint32_t length;
    bool accepted;
  } cases[] = {{0, true}, {kMaxFramePayload, true}, {kMaxFramePayload + 1, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    std::string h;
    put_u32(h, c.length);
    h.push_back(10);
    uint32_t length = 0;
    uint8_t type = 0;
    EXPECT_EQ(decode_frame_header(reinterpret_cast<const unsigned char*>(h.data()), &length, &type),
              c.accepted)
        << c.length;
    EXPECT_EQ(type, 10);
  }
}

TEST(ProtocolTest, TrackRequestsReadLeniently) {
  const std::string full = encode_track_request("http://host/a.flac", "audio/flac", 185000);
  // The address has 18 bytes behind its four-byte length, so the content type's length starts at
  // 22. A cut at 22 + 4 + 5 = 31 leaves five of its ten characters: the reader returns "audio" and
  // a duration of 0 instead of failing.
  const size_t type_at = 4 + 18;  // after the address
  const struct {
    const char* name;
    std::string payload;
    TrackRequest want;
  } cases[] = {
      {"whole", full, {"http://host/a.flac", "audio/flac", 185000}},
      {"empty", "", {"", "", 0}},
      {"cut inside the content type", full.substr(0, type_at + 4 + 5), {"http://host/a.flac", "audio", 0}},
      {"cut inside the duration", full.substr(0, full.size() - 2), {"http://host/a.flac", "audio/flac", 0}},
      {"cut inside a length", full.substr(0, 2), {"", "", 0}},
      {"surplus bytes", full + "junk", {"http://host/a.flac", "audio/flac", 185000}},
  };
  for (const auto& c : cases) {
    const TrackRequest t = decode_track_request(c.payload);
    EXPECT_EQ(t.address, c.want.address) << c.name;
    EXPECT_EQ(t.contentType, c.want.contentType) << c.name;
    EXPECT_EQ(t.durationMs, c.want.durationMs) << c.name;
  }
}

TEST(ProtocolTest, ReaderConsumesShortValues) {
  // The explicit size keeps the two zero bytes, which would otherwise end the literal. Three bytes
  // are no whole word, so read_u32 gives 0, not 5, and uses them up; the next read then finds
  // nothing left.
  const std::string cut("\x05\x00\x00", 3);
  PayloadReader r(cut);
  EXPECT_EQ(r.read_u32(), 0u);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.read_str(), "");
  // The word takes the place of a string's length and claims 4294967295 bytes; the reader must
  // limit it to the two that remain.
  const std::string claims_4_gib = encode_u32_request(0xFFFFFFFF) + "ab";
  PayloadReader big(claims_4_gib);
  EXPECT_EQ(big.read_str(), "ab");
}

TEST(ProtocolTest, AnswersCarryResultThenExtra) {
  EngineAnswer a;
  ASSERT_TRUE(decode_answer(encode_answer(-4), &a));
  EXPECT_EQ(a.result, -4);
  EXPECT_TRUE(a.extra.empty());
  ASSERT_TRUE(decode_answer(encode_answer(0, encode_current_uri("file:///m/x.wav")), &a));
  EXPECT_EQ(decode_current_uri(a.extra), "file:///m/x.wav");
  EXPECT_FALSE(decode_answer("abc", &a));
  EXPECT_EQ(encode_current_uri(std::string(5000, 'u')).size(), 4 + kMaxCurrentUriBytes);
  EXPECT_EQ(encode_current_uri("").size(), 4u);
}

TEST(ProtocolTest, FramesCrossAPipe) {
  PipePair p;
  const std::string payloads[] = {"", "x", std::string(70000, 'p')};  // the last one needs several reads
  // Writing needs its own thread because a pipe holds a limited amount: 70000 bytes may not fit,
  // and the write would then wait for a reader that starts only after it.
  std::thread writer([&] {
    for (const std::string& pl : payloads) EXPECT_EQ(write_frame(p.w, kFrameAnswer, pl), 0);
  });
  for (const std::string& pl : payloads) {
    EngineFrame f;
    ASSERT_EQ(read_frame(p.r, &f, 5000), 0);
    EXPECT_EQ(f.type, kFrameAnswer);
    EXPECT_EQ(f.payload, pl);
  }
  writer.join();
  EXPECT_EQ(write_frame(p.w, 1, std::string(kMaxFramePayload + 1, 'z')), kFrameTooLong);
}

TEST(ProtocolTest, OversizedOrCutFramesEndTheRead) {
  {
    PipePair p;
    std::string h;
    put_u32(h, kMaxFramePayload + 1);
    h.push_back(10);
    ASSERT_EQ(platform::pipe_write_all(p.w, h.data(), h.size(), 1000), 0);
    EngineFrame f;
    EXPECT_EQ(read_frame(p.r, &f, 1000), kFrameTooLong);
  }
  {
    PipePair p;
    // Five header bytes and "abc" of the six payload bytes. Closing the write end tells the reader
    // that the rest will not come; left open, the read could end only by its timeout.
    const std::string cut = encode_frame(10, "abcdef").substr(0, 8);
    ASSERT_EQ(platform::pipe_write_all(p.w, cut.data(), cut.size(), 1000), 0);
    platform::pipe_close(p.w);
    p.w = platform::kInvalidPipe;
    EngineFrame f;
    EXPECT_EQ(read_frame(p.r, &f, 1000), platform::kPipeClosed);
  }
}

TEST(ProtocolTest, FramesOfTwoThreadsArriveWhole) {
  PipePair p;
  ASSERT_GE(platform::pipe_set_size(p.r, 65536), 4096);
  protocol_set_output(p.w);
  constexpr int kEach = 300;
  // Payloads larger than the pipe's atomic write size would interleave without the lock.
  const std::string big(20000, 'b');
  std::thread events([] {
    for (int i = 0; i < kEach; ++i) send_event(static_cast<uint32_t>(i));
  });
  std::thread answers([&] {
    for (int i = 0; i < kEach; ++i) send_answer(i, big);
  });
  // Frames of the two threads may mix in any order, but those of one thread must keep theirs. Two
  // counters check that: events carry 0 to 299 as flags, answers 0 to 299 as results.
  int next_event = 0, next_answer = 0;
  for (int n = 0; n < 2 * kEach; ++n) {
    EngineFrame f;
    ASSERT_EQ(read_frame(p.r, &f, 5000), 0);
    if (f.type == kFrameEvent) {
      EXPECT_EQ(decode_event(f.payload), static_cast<uint32_t>(next_event++));
    } else {
      ASSERT_EQ(f.type, kFrameAnswer);
      EngineAnswer a;
      ASSERT_TRUE(decode_answer(f.payload, &a));
      EXPECT_EQ(a.result, next_answer++);
      EXPECT_EQ(a.extra, big);
    }
  }
  events.join();
  answers.join();
  // Both writers have been joined by now. The output is reset before p goes out of scope, so that
  // no later send uses the closed handle.
  protocol_set_output(platform::kInvalidPipe);
}

TEST(ProtocolTest, WritesToAVanishedReaderFailQuietly) {
  PipePair p;
  platform::pipe_close(p.r);
  p.r = platform::kInvalidPipe;
  EXPECT_EQ(write_frame(p.w, kFrameAnswer, "x"), platform::kPipeClosed);  // no SIGPIPE
  protocol_set_output(p.w);
  send_answer(0);  // dropped silently
  protocol_set_output(platform::kInvalidPipe);
}

}  // namespace
