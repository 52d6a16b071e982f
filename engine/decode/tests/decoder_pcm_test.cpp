// PCM decoder: WAV, AIFF, AIFC and raw streams decode to the exact left-justified frames;
// broken headers fail the track; stops and short data end it cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "common/testing/http_test_server.h"
#include "engine/decode/tests/decoder_harness.h"
#include "engine/input/net_input.h"
#include "platform/net.h"

using namespace fixtures;

namespace {

enum class Kind { kWav, kAiff, kAifc, kRawBe, kRawLe };

struct GoodCase {
  const char* name;
  Kind kind;
  PcmLayout layout;
  const char* compression;  // AIFC only
  uint32_t announced_bits;
};

Bytes build(const GoodCase& c) {
  switch (c.kind) {
    case Kind::kWav: return make_wav(c.layout);
    case Kind::kAiff: return make_aiff(c.layout);
    case Kind::kAifc: return make_aiff(c.layout, c.compression);
    case Kind::kRawBe: return make_raw(c.layout, true);
    case Kind::kRawLe: return make_raw(c.layout, false);
  }
  return {};
}

TrackFormat hint_for(const GoodCase& c) {
  TrackFormat f;
  if (c.kind == Kind::kRawBe || c.kind == Kind::kRawLe) {
    f.bytes_per_sample = static_cast<int32_t>((c.layout.bits + 7) / 8);
    f.rate = static_cast<int32_t>(c.layout.rate);
    f.channels = static_cast<int32_t>(c.layout.channels);
    f.big_endian = c.kind == Kind::kRawBe;
  }
  return f;
}

TEST(DecoderPcm, DecodesEveryLayoutToExactFrames) {
  const GoodCase cases[] = {
      {"WAV 16-bit stereo", Kind::kWav, {.rate = 44100, .bits = 16, .channels = 2, .frames = 30001}, nullptr, 16},
      {"WAV 24-bit stereo", Kind::kWav, {.rate = 48000, .bits = 24, .channels = 2, .frames = 20000}, nullptr, 24},
      {"WAV 32-bit stereo", Kind::kWav, {.rate = 96000, .bits = 32, .channels = 2, .frames = 20000}, nullptr, 32},
      {"WAV 32-bit mono", Kind::kWav, {.rate = 96000, .bits = 32, .channels = 1, .frames = 5000}, nullptr, 32},
      {"WAV 16-bit mono", Kind::kWav, {.rate = 22050, .bits = 16, .channels = 1, .frames = 7777}, nullptr, 16},
      {"WAV 24-bit mono odd", Kind::kWav, {.rate = 44100, .bits = 24, .channels = 1, .frames = 999}, nullptr, 24},
      {"WAV 8-bit stereo", Kind::kWav, {.rate = 8000, .bits = 8, .channels = 2, .frames = 3000}, nullptr, 8},
      {"WAV 8-bit mono", Kind::kWav, {.rate = 8000, .bits = 8, .channels = 1, .frames = 3001}, nullptr, 8},
      {"WAV float stereo", Kind::kWav, {.rate = 48000, .bits = 32, .channels = 2, .frames = 9000, .is_float = true}, nullptr, 32},
      {"WAV float mono", Kind::kWav, {.rate = 48000, .bits = 32, .channels = 1, .frames = 9000, .is_float = true}, nullptr, 32},
      {"WAV extensible 24 in 32", Kind::kWav, {.rate = 192000, .bits = 24, .channels = 2, .frames = 10000, .container = 4, .extensible = true}, nullptr, 24},
      {"WAV extensible 16", Kind::kWav, {.rate = 44100, .bits = 16, .channels = 2, .frames = 10000, .extensible = true}, nullptr, 16},
      {"WAV extensible float", Kind::kWav, {.rate = 88200, .bits = 32, .channels = 2, .frames = 4000, .is_float = true, .extensible = true}, nullptr, 32},
      {"WAV 6 channels plays the first two", Kind::kWav, {.rate = 48000, .bits = 16, .channels = 6, .frames = 5000}, nullptr, 16},
      {"WAV 20 bits in 3 bytes", Kind::kWav, {.rate = 48000, .bits = 20, .channels = 2, .frames = 3000, .container = 3, .extensible = true}, nullptr, 20},
      {"AIFF 16-bit stereo", Kind::kAiff, {.rate = 44100, .bits = 16, .channels = 2, .frames = 30001}, nullptr, 16},
      {"AIFF 24-bit stereo", Kind::kAiff, {.rate = 96000, .bits = 24, .channels = 2, .frames = 20000}, nullptr, 24},
      {"AIFF 32-bit stereo", Kind::kAiff, {.rate = 48000, .bits = 32, .channels = 2, .frames = 5000}, nullptr, 32},
      {"AIFF 16-bit mono", Kind::kAiff, {.rate = 44100, .bits = 16, .channels = 1, .frames = 5001}, nullptr, 16},
      {"AIFF 8-bit mono", Kind::kAiff, {.rate = 11025, .bits = 8, .channels = 1, .frames = 3001}, nullptr, 8},
      {"AIFC NONE 16-bit", Kind::kAifc, {.rate = 44100, .bits = 16, .channels = 2, .frames = 5000}, "NONE", 16},
      {"AIFC twos 24-bit", Kind::kAifc, {.rate = 48000, .bits = 24, .channels = 2, .frames = 5000}, "twos", 24},
      {"AIFC sowt 16-bit", Kind::kAifc, {.rate = 44100, .bits = 16, .channels = 2, .frames = 5000}, "sowt", 16},
      {"AIFC sowt 24-bit mono", Kind::kAifc, {.rate = 44100, .bits = 24, .channels = 1, .frames = 5000}, "sowt", 24},
      {"AIFC fl32 stereo", Kind::kAifc, {.rate = 96000, .bits = 32, .channels = 2, .frames = 5000, .is_float = true}, "fl32", 32},
      {"AIFC FL32 mono", Kind::kAifc, {.rate = 96000, .bits = 32, .channels = 1, .frames = 5000, .is_float = true}, "FL32", 32},
      {"raw L16 mono 48 kHz", Kind::kRawBe, {.rate = 48000, .bits = 16, .channels = 1, .frames = 4000}, nullptr, 16},
      {"raw L24 stereo 96 kHz", Kind::kRawBe, {.rate = 96000, .bits = 24, .channels = 2, .frames = 4000}, nullptr, 24},
      {"raw little-endian 16", Kind::kRawLe, {.rate = 44100, .bits = 16, .channels = 2, .frames = 4000}, nullptr, 16},
      // frames wider than any read piece: the incomplete one waits for the next read
      {"WAV 31 channels 32-bit", Kind::kWav, {.rate = 44100, .bits = 32, .channels = 31, .frames = 3001}, nullptr, 32},
      {"AIFF 64 channels 24-bit", Kind::kAiff, {.rate = 48000, .bits = 24, .channels = 64, .frames = 1001}, nullptr, 24},
      {"AIFF frame of 65536 bytes", Kind::kAiff, {.rate = 48000, .bits = 32, .channels = 16384, .frames = 9}, nullptr, 32},
  };
  // Every file once in whole reads and once in small odd pieces, so frames straddle reads.
  const size_t read_sizes[] = {0, 7, 4093};
  for (const GoodCase& c : cases) {
    for (size_t max_read : read_sizes) {
      SCOPED_TRACE(testing::Message() << c.name << ", reads of " << max_read);
      TestRing ring;
      const DecodeRun run = run_decoder('p', build(c), hint_for(c), {.max_read = max_read});
      EXPECT_EQ(run.result, DEC_FINISHED);
      EXPECT_EQ(run.pend_rate, c.layout.rate);
      EXPECT_EQ(run.pend_bits, c.announced_bits);
      EXPECT_EQ(run.pend_dop, 0);
      EXPECT_FALSE(run.format_pending);
      const std::vector<int32_t> want = expected_frames(c.layout);
      ASSERT_EQ(run.frames.size(), want.size());
      EXPECT_TRUE(run.frames == want);
    }
  }
}

TEST(DecoderPcm, RecordsTheHeaderFacts) {
  TestRing ring;
  const PcmLayout layout{.rate = 48000, .bits = 24, .channels = 2, .frames = 1000};
  const Bytes wav = insert_chunk(make_wav(layout), "data", "LIST", Bytes(13, 'x'));
  run_decoder('p', wav);
  const PcmTrackFacts& f = pcm_track_facts();
  EXPECT_EQ(f.seen, 1);
  EXPECT_EQ(f.data_offset, find_chunk(wav, "data") + 8);
  EXPECT_EQ(f.data_size, 6000u);
  EXPECT_EQ(f.rate, 48000u);
  EXPECT_EQ(f.bytes_per_sample, 3u);
  EXPECT_EQ(f.channels, 2u);
  EXPECT_EQ(f.big_endian, 0);

  const Bytes aiff = make_aiff({.rate = 44100, .bits = 16, .channels = 1, .frames = 100});
  run_decoder('p', aiff);
  EXPECT_EQ(f.seen, 1);
  EXPECT_EQ(f.data_offset, find_chunk(aiff, "SSND") + 16);
  EXPECT_EQ(f.data_size, 200u);
  EXPECT_EQ(f.big_endian, 1);

  // raw streams have no facts
  run_decoder('p', make_raw(layout, true), {.bytes_per_sample = 3, .rate = 48000, .channels = 2, .big_endian = 1});
  EXPECT_EQ(f.seen, 0);
}

TEST(DecoderPcm, ExtensibleContainerIsCopiedWhole) {
  // 24 valid bits in a 32-bit container: announced as 24 bits, the container's low byte
  // (0 in a proper file) still goes through untouched.
  TestRing ring;
  const PcmLayout layout{.rate = 96000, .bits = 24, .channels = 2, .frames = 100, .container = 4, .extensible = true};
  Bytes wav = make_wav(layout);
  const size_t first = find_chunk(wav, "data") + 8;
  wav[first] = 0x11;
  wav[first + 4] = 0x22;
  const DecodeRun run = run_decoder('p', wav);
  std::vector<int32_t> want = expected_frames(layout);
  want[0] |= 0x11;
  want[1] |= 0x22;
  EXPECT_EQ(run.pend_bits, 24u);
  EXPECT_EQ(run.frames, want);
}

struct BrokenCase {
  const char* name;
  Bytes bytes;
  int32_t result;
  size_t frames;     // frames that come out
  const char* line;  // expected in the log, or nullptr
};

TEST(DecoderPcm, BrokenAndOddInputs) {
  const PcmLayout s16{.rate = 44100, .bits = 16, .channels = 2, .frames = 1000};
  const Bytes wav = make_wav(s16);
  const size_t data = find_chunk(wav, "data");
  Bytes tag2 = wav;
  tag2[20] = 2;  // ADPCM
  Bytes short_fmt = set_chunk_size(wav, "fmt ", 14);
  Bytes data_first;  // RIFF header, then data, then fmt
  {
    data_first.assign(wav.begin(), wav.begin() + 12);
    data_first.insert(data_first.end(), wav.begin() + static_cast<ptrdiff_t>(data), wav.end());
    data_first.insert(data_first.end(), wav.begin() + 12, wav.begin() + static_cast<ptrdiff_t>(data));
  }
  Bytes ext_short = make_wav({.rate = 44100, .bits = 24, .channels = 2, .frames = 10, .extensible = true});
  ext_short = set_chunk_size(ext_short, "fmt ", 24);  // extensible without its sub-format
  Bytes float64 = wav;
  float64[20] = 3;                    // float
  float64[32] = 16;                   // block align 16: 8-byte samples
  Bytes aiff = make_aiff(s16);
  Bytes ssnd_first;
  {
    const size_t comm = find_chunk(aiff, "COMM"), ssnd = find_chunk(aiff, "SSND");
    ssnd_first.assign(aiff.begin(), aiff.begin() + 12);
    ssnd_first.insert(ssnd_first.end(), aiff.begin() + static_cast<ptrdiff_t>(ssnd), aiff.end());
    ssnd_first.insert(ssnd_first.end(), aiff.begin() + static_cast<ptrdiff_t>(comm),
                      aiff.begin() + static_cast<ptrdiff_t>(ssnd));
  }
  const Bytes lying_list = set_chunk_size(insert_chunk(wav, "data", "LIST", Bytes(8, 0)), "LIST", 0x7FFFFF00);
  Bytes bad_rate = aiff;
  bad_rate[find_chunk(aiff, "COMM") + 16] = 0x7F;  // exponent far out of range: rate 0

  const BrokenCase cases[] = {
      {"header cut inside fmt", cut(wav, wav.size() - 30), DEC_FAILED, 0, nullptr},
      {"only the RIFF header", cut(wav, wav.size() - 12), DEC_FAILED, 0, nullptr},
      {"fmt shorter than 16", short_fmt, DEC_FAILED, 0, nullptr},
      {"data before fmt", data_first, DEC_FAILED, 0, "WAV data before its format"},
      {"ADPCM", tag2, DEC_FAILED, 0, "WAV format 2 (2 channels, 44100 Hz) is not plain PCM"},
      {"extensible without sub-format", ext_short, DEC_FAILED, 0,
       "WAV format 65534 (2 channels, 44100 Hz) is not plain PCM"},
      {"64-bit float", float64, DEC_FAILED, 0, nullptr},
      {"chunk size past the end before data", lying_list, DEC_FAILED, 0, nullptr},
      {"data size larger than the file", set_chunk_size(wav, "data", 0x7FFFFFF0), DEC_FINISHED, 1000, nullptr},
      {"data size 0: to the end", set_chunk_size(wav, "data", 0), DEC_FINISHED, 1000, nullptr},
      {"data size all ones: to the end", set_chunk_size(wav, "data", 0xFFFFFFFF), DEC_FINISHED, 1000, nullptr},
      {"data size half of the data", set_chunk_size(wav, "data", 2000), DEC_FINISHED, 500, nullptr},
      {"incomplete last frame dropped", cut(wav, 3), DEC_FINISHED, 999, nullptr},
      {"data size not a whole frame", set_chunk_size(wav, "data", 2), DEC_FAILED, 0, nullptr},
      {"no audio bytes at all", cut(wav, 4000), DEC_FAILED, 0, nullptr},
      {"empty stream", Bytes{}, DEC_FAILED, 0, nullptr},
      {"odd chunk before data is skipped with its pad", insert_chunk(wav, "data", "junk", Bytes(7, 0xEE)), DEC_FINISHED, 1000, nullptr},
      {"SSND before COMM", ssnd_first, DEC_FAILED, 0, "AIFF sound data before its format"},
      {"AIFF rate out of range", bad_rate, DEC_FAILED, 0, nullptr},
      {"AIFC ADPCM", make_aiff(s16, "ima4"), DEC_FAILED, 0, "AIFC compression 'ima4' is not supported"},
      {"AIFF cut inside COMM", cut(aiff, aiff.size() - 20), DEC_FAILED, 0, nullptr},
      {"AIFF frame wider than a read", make_aiff({.rate = 44100, .bits = 32, .channels = 65535, .frames = 3}),
       DEC_FAILED, 0,
       "PCM frames of 262140 bytes (65535 channels of 4 bytes) are larger than the 65536 bytes one read takes"},
      {"AIFF 24-bit frame wider than a read", make_aiff({.rate = 44100, .bits = 24, .channels = 30000, .frames = 3}),
       DEC_FAILED, 0, "PCM frames of 90000 bytes (30000 channels of 3 bytes)"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestRing ring;
    testing::internal::CaptureStderr();
    const DecodeRun run = run_decoder('p', c.bytes);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.result, c.result);
    EXPECT_LE(run.steps, 200u);  // ends, never spins
    EXPECT_EQ(run.frames.size() / 2, c.frames);
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    if (c.frames) {
      const std::vector<int32_t> want = expected_frames(s16);
      EXPECT_TRUE(std::equal(run.frames.begin(), run.frames.end(), want.begin()));
    }
  }
}

TEST(DecoderPcm, SilenceAndFloatLimits) {
  TestRing ring;
  // 8-bit silence: 0x80 in WAV (unsigned), 0x00 in AIFF (signed); both give 0.
  const PcmLayout s8{.rate = 8000, .bits = 8, .channels = 1, .frames = 64};
  const std::vector<int32_t> zeros(64, 0);
  Bytes wav = make_wav(s8, zeros);
  EXPECT_EQ(wav[find_chunk(wav, "data") + 8], 0x80);
  DecodeRun run = run_decoder('p', wav);
  EXPECT_EQ(run.frames, std::vector<int32_t>(128, 0));
  run = run_decoder('p', make_aiff(s8, nullptr, zeros));
  EXPECT_EQ(run.frames, std::vector<int32_t>(128, 0));

  // Float: +1.0 and above clip to the top, -1.0 and below to the bottom, truncation toward
  // zero, NaN becomes silence.
  const float values[] = {1.0f, -1.0f, 1.5f, -3.0f, 0.5f, -1e-10f,
                          std::numeric_limits<float>::quiet_NaN(), 0.25f};
  const int32_t want[] = {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, 1 << 30, 0, 0, 1 << 29};
  const PcmLayout sf{.rate = 48000, .bits = 32, .channels = 2, .frames = 4, .is_float = true};
  wav = make_wav(sf);
  std::memcpy(&wav[find_chunk(wav, "data") + 8], values, sizeof values);
  run = run_decoder('p', wav);
  ASSERT_EQ(run.frames.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(run.frames[i], want[i]) << "sample " << i;
}

TEST(DecoderPcm, AiffRateKeepsItsIntegerPart) {
  struct Case {
    double rate;
    uint32_t want;
  };
  const Case cases[] = {{44100, 44100}, {44100.7, 44100}, {96000, 96000}, {1, 1}, {352800, 352800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto r = aiff_rate(c.rate);
    if (c.rate == 44100) {  // exponent 16398, mantissa 44100 x 2^48
      EXPECT_EQ(r[0] << 8 | r[1], 16398);
      uint64_t m = 0;
      for (int i = 0; i < 8; ++i) m = m << 8 | r[2 + i];
      EXPECT_EQ(m, uint64_t{44100} << 48);
    }
    TestRing ring;
    PcmLayout layout{.rate = 44100, .bits = 16, .channels = 2, .frames = 10};
    Bytes aiff = make_aiff(layout);
    std::copy(r.begin(), r.end(), aiff.begin() + static_cast<ptrdiff_t>(find_chunk(aiff, "COMM") + 16));
    const DecodeRun run = run_decoder('p', aiff);
    EXPECT_EQ(run.result, DEC_FINISHED);
    EXPECT_EQ(run.pend_rate, c.want);
  }
}

TEST(DecoderPcm, DopMarkersAreRecognised) {
  struct Case {
    const char* name;
    uint32_t rate, bits, container;
    bool dop;
  };
  const Case cases[] = {
      {"24-bit at 176.4 kHz", 176400, 24, 3, true},
      {"24 in 32 at 352.8 kHz", 352800, 24, 4, true},
      {"24-bit at 88.2 kHz is PCM", 88200, 24, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRing ring;
    const PcmLayout layout{.rate = c.rate, .bits = 24, .channels = 2, .frames = 500, .container = c.container,
                       .extensible = c.container == 4};
    const std::vector<int32_t> samples = dop_samples(500);
    const DecodeRun run = run_decoder('p', make_wav(layout, samples));
    EXPECT_EQ(run.result, DEC_FINISHED);
    EXPECT_EQ(run.pend_dop, c.dop ? 1 : 0);
    EXPECT_EQ(run.pend_bits, c.dop ? 0u : 24u);
    EXPECT_EQ(run.frames, frames_of(samples, 2, 24));
  }
  // One broken marker pair and it is PCM.
  TestRing ring;
  std::vector<int32_t> samples = dop_samples(500);
  samples[2 * 10] ^= 0x010000;
  const DecodeRun run = run_decoder('p', make_wav({.rate = 176400, .bits = 24, .channels = 2, .frames = 500}, samples));
  EXPECT_EQ(run.pend_dop, 0);
}

TEST(DecoderPcm, StopWhileWaitingForInputIsNotAFailure) {
  TestRing ring;
  const Bytes wav = make_wav({.rate = 44100, .bits = 16, .channels = 2, .frames = 20000});
  for (size_t stop_at : {size_t{6}, size_t{30}, size_t{5000}}) {
    SCOPED_TRACE(stop_at);
    const DecodeRun run = run_decoder('p', wav, {}, {.stop_at = stop_at});
    EXPECT_EQ(run.result, DEC_AGAIN);
    EXPECT_EQ(run.state, DECODE_IDLE);
  }
}

TEST(DecoderPcm, RawStreamKeepsItsFirstBytes) {
  // An "audio/L24" stream: 3 bytes big-endian, 96 kHz, format from the hint only; fewer
  // bytes than the 12 the header sniffing reads must still play.
  TestRing ring;
  const PcmLayout layout{.rate = 96000, .bits = 24, .channels = 2, .frames = 2};
  const TrackFormat hint{.bytes_per_sample = 3, .rate = 96000, .channels = 2, .big_endian = 1};
  DecodeRun run = run_decoder('p', make_raw(layout, true), hint);
  EXPECT_EQ(run.result, DEC_FINISHED);
  EXPECT_EQ(run.frames, expected_frames(layout));
  // Without a hint: 16-bit stereo at 44100.
  const PcmLayout plain{.rate = 44100, .bits = 16, .channels = 2, .frames = 100};
  run = run_decoder('p', make_raw(plain, false));
  EXPECT_EQ(run.pend_rate, 44100u);
  EXPECT_EQ(run.pend_bits, 16u);
}

}  // namespace

namespace {

// The decoder as the engine runs it: fed by the stream input from a loopback server that
// sends the file in small pieces, so reads end anywhere inside the wide frames.
class DecoderPcmOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    NetHooks hooks;
    hooks.decoder_wake = dec_wake;
    hooks.decoder_wait = dec_wait;
    hooks.decoding = dec_decoding;
    net_set_hooks(hooks);
    ASSERT_TRUE(net_init(0, 256 * 1024, false));
  }
  void TearDown() override { EXPECT_TRUE(net_shutdown()); }
};

TEST_F(DecoderPcmOverHttp, WideFramesTrickledInPlayBitExact) {
  const PcmLayout layout{.rate = 44100, .bits = 32, .channels = 31, .frames = 6000};
  const Bytes wav = make_wav(layout);
  testhttp::HttpTestServer server;
  server.route("/wide.wav", [&](const testhttp::Request& r) {
    testhttp::Reply reply = testhttp::ranged_reply(r, std::string(wav.begin(), wav.end()), "audio/wav");
    reply.chunk = 997;  // prime, against the 124-byte frames
    reply.pause_ms = 1;
    return reply;
  });
  const std::string request = "GET /wide.wav HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  net_open(platform::kIpv4Loopback, server.port(), false, request.data(), request.size(),
           kNetPrebufferBytes, false);
  TestRing ring;
  const DecodeRun run = run_decoder_on('p', input_read_some);
  EXPECT_EQ(run.result, DEC_FINISHED);
  EXPECT_EQ(run.pend_rate, 44100u);
  EXPECT_EQ(run.pend_bits, 32u);
  const std::vector<int32_t> want = expected_frames(layout);
  ASSERT_EQ(run.frames.size(), want.size());
  EXPECT_TRUE(run.frames == want);
  net_close();
}

}  // namespace

namespace {

// A seek reopens a float WAV at a frame as raw PCM: the samples must still read as floats.
TEST(DecoderPcm, FloatSamplesReopenedAsRawStayFloats) {
  fixtures::PcmLayout layout;
  layout.bits = 32;
  layout.is_float = true;
  layout.frames = 600;
  const fixtures::Bytes wav = fixtures::make_wav(layout);
  const fixtures::DecodeRun whole = fixtures::run_decoder('p', wav);
  ASSERT_EQ(whole.frames.size(), 2u * 600);
  const size_t data = fixtures::find_chunk(wav, "data") + 8;
  const size_t skip = 100 * 2 * 4;  // from frame 100 on
  const fixtures::Bytes rest(wav.begin() + static_cast<long>(data + skip), wav.end());
  TrackFormat raw;
  raw.bytes_per_sample = 4;
  raw.rate = 44100;
  raw.channels = 2;
  raw.is_float = 1;
  const fixtures::DecodeRun reopened = fixtures::run_decoder('p', rest, raw);
  EXPECT_EQ(reopened.frames, std::vector<int32_t>(whole.frames.begin() + 200, whole.frames.end()));
}

}  // namespace
