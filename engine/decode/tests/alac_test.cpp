// ALAC: files that ffmpeg encodes from our WAV decode bit-exactly through the MP4 index
// parser and the frame decoder; cookie wrappers and refusals; hand-made frames for the
// partial count, escapes, zero runs and damaged elements.
#include <gtest/gtest.h>

#include "common/testing/tools.h"

#include "engine/decode/alac.h"
#include "engine/decode/mp4_box.h"
#include "engine/decode/tests/mp4_fixtures.h"
#include "platform/tests/test_support.h"

using namespace fixtures;

namespace {

// Decodes every sample of an MP4 file's first audio track; false when the file is not ALAC.
bool decode_m4a(const Bytes& file, std::vector<int32_t>* frames, AlacConfig* config) {
  Mp4Payload moov;
  if (!find_box(file.data(), file.size(), mp4_fourcc("moov"), &moov)) return false;
  Mp4Track track;
  const char* reason = nullptr;
  if (!parse_moov(moov.data, moov.len, &track, &reason) || track.codec != kMp4CodecAlac) return false;
  if (!alac_parse_cookie(track.config, track.config_len, config)) return false;
  AlacDecoder* d = alac_new(*config);
  std::vector<int32_t> out(2 * size_t{config->frame_length});
  for (uint32_t i = 0; i < track.sample_count; ++i) {
    const uint64_t at = track.sample_offsets[i], size = track.sample_sizes[i];
    if (at + size > file.size()) return false;
    const int64_t n = alac_decode(d, file.data() + at, size, out.data());
    EXPECT_GE(n, 0) << "sample " << i;
    if (n < 0) break;
    frames->insert(frames->end(), out.begin(), out.begin() + 2 * n);
  }
  alac_free(d);
  return true;
}

TEST(Alac, FfmpegFilesDecodeBitExact) {
  const auto ffmpeg = fixtures::find_tool("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    uint32_t bits, channels, frames;
  };
  const Case cases[] = {{16, 2, 30001}, {24, 2, 20000}, {16, 1, 15000}, {24, 1, 14000}, {16, 6, 9001}};
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channel(s)");
    const PcmLayout layout{.rate = 44100, .bits = c.bits, .channels = c.channels, .frames = c.frames};
    const std::vector<int32_t> samples = music(c.frames, c.channels, c.bits);
    const Bytes wav = make_wav(layout, samples);
    const std::string in = dir.put("in.wav", std::string(wav.begin(), wav.end()));
    const std::string out = dir.file("out.m4a");
    ASSERT_TRUE(fixtures::run_tool(*ffmpeg, {"-v", "error", "-y", "-i", in, "-c:a", "alac", out}));
    const auto file = platform::read_file(out);
    ASSERT_TRUE(file.has_value());
    std::vector<int32_t> frames;
    AlacConfig config{};
    ASSERT_TRUE(decode_m4a(Bytes(file->begin(), file->end()), &frames, &config));
    EXPECT_EQ(config.bit_depth, c.bits);
    EXPECT_EQ(config.channels, c.channels);
    EXPECT_EQ(config.sample_rate, 44100u);
    const std::vector<int32_t> want = frames_of(samples, c.channels, c.bits);
    ASSERT_EQ(frames.size(), want.size());
    size_t first_bad = 0;
    while (first_bad < want.size() && frames[first_bad] == want[first_bad]) ++first_bad;
    EXPECT_EQ(first_bad, want.size()) << "first difference at frame " << first_bad / 2;
  }
}

TEST(Alac, Cookies) {
  const Bytes bare = alac_cookie(4096, 24, 2, 96000);
  const Bytes wrapped = cat({box("frma", {text("alac")}), u32(36), text("alac"), full(0), bare});
  for (const Bytes& b : {bare, wrapped}) {
    AlacConfig c{};
    ASSERT_TRUE(alac_parse_cookie(b.data(), b.size(), &c));
    EXPECT_EQ(c.frame_length, 4096u);
    EXPECT_EQ(c.bit_depth, 24);
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.kb, 14);
    EXPECT_EQ(c.sample_rate, 96000u);
  }
  Bytes version = bare;
  version[4] = 1;
  Bytes bits8 = bare;
  bits8[5] = 8;
  Bytes no_channels = bare;
  no_channels[9] = 0;
  const Bytes refused[] = {version, bits8, no_channels, alac_cookie(0), alac_cookie(65537),
                           cut(bare, 1), cat({u32(4), text("frma"), bare})};
  for (const Bytes& b : refused) {
    AlacConfig c{};
    EXPECT_FALSE(alac_parse_cookie(b.data(), b.size(), &c));
  }
}

// Writes ALAC frames bit by bit.
struct Bits {
  Bytes bytes;
  uint64_t n = 0;
  Bits& put(uint64_t v, uint32_t width) {
    for (int i = int(width) - 1; i >= 0; --i, ++n) {
      if (n % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (n % 8));
    }
    return *this;
  }
  Bits& ones(uint32_t count) { return put((uint64_t{1} << count) - 1, count); }
  // An element header: tag, instance 0, 12 zero bits, the header bits.
  Bits& element(uint32_t tag, bool partial, uint32_t shifted, bool escape) {
    return put(tag, 3).put(0, 4).put(0, 12).put(uint32_t{partial} << 3 | shifted << 1 | uint32_t{escape}, 4);
  }
};

struct Decoded {
  int64_t n;
  std::vector<int32_t> frames;
};
Decoded decode(const AlacConfig& config, const Bytes& packet) {
  AlacDecoder* d = alac_new(config);
  std::vector<int32_t> out(2 * size_t{config.frame_length});
  Decoded r{alac_decode(d, packet.data(), packet.size(), out.data()), {}};
  if (r.n > 0) r.frames.assign(out.begin(), out.begin() + 2 * r.n);
  alac_free(d);
  return r;
}
AlacConfig config_of(uint32_t frame_length, uint8_t bits, uint8_t channels) {
  AlacConfig c{};
  const Bytes b = alac_cookie(frame_length, bits, channels);
  EXPECT_TRUE(alac_parse_cookie(b.data(), b.size(), &c));
  return c;
}

TEST(Alac, HandMadeFrames) {
  {  // escape, 20-bit stereo, partial count of 3: 16 + 4 bits per sample, U before V
    Bits b;
    b.element(1, true, 0, true).put(0, 16).put(3, 16);
    const int32_t values[3][2] = {{-1, 524287}, {-524288, 12345}, {0, -77}};
    for (auto& pair : values) b.put(uint32_t(pair[0]) & 0xFFFFF, 20).put(uint32_t(pair[1]) & 0xFFFFF, 20);
    b.put(7, 3);
    const Decoded r = decode(config_of(100, 20, 2), b.bytes);
    ASSERT_EQ(r.n, 3);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(r.frames[2 * j], values[j][0] * 4096);
      EXPECT_EQ(r.frames[2 * j + 1], values[j][1] * 4096);
    }
  }
  {  // escape pair of a 32-bit stream reads 32-bit samples; a compressed one (33 bits) is damage
    Bits esc;
    esc.element(1, true, 0, true).put(0, 16).put(1, 16).put(0x80000001u, 32).put(0x7FFFFFFFu, 32).put(7, 3);
    const Decoded r = decode(config_of(16, 32, 2), esc.bytes);
    ASSERT_EQ(r.n, 1);
    EXPECT_EQ(r.frames[0], int32_t(0x80000001u));
    EXPECT_EQ(r.frames[1], 0x7FFFFFFF);
    Bits packed;
    packed.element(1, false, 0, false).put(0, 16).put(0, 32).put(0, 32).put(7, 3);
    EXPECT_EQ(decode(config_of(16, 32, 2), packed.bytes).n, -1);
  }
  {  // a mix shift of a whole word is damage
    Bits b;
    b.element(1, false, 0, false).put(32, 8).put(1, 8).put(0, 32).put(0, 16).put(7, 3);
    EXPECT_EQ(decode(config_of(16, 16, 2), b.bytes).n, -1);
  }
  {  // partial counts: 100 of 100 plays, 101 of 100 is damage
    for (uint32_t count : {100u, 101u}) {
      Bits b;
      b.element(0, true, 0, true).put(0, 16).put(count, 16);
      for (uint32_t j = 0; j < count; ++j) b.put(j, 16);
      b.put(7, 3);
      const Decoded r = decode(config_of(100, 16, 1), b.bytes);
      EXPECT_EQ(r.n, count == 100 ? 100 : -1);
      if (r.n == 100) {
        EXPECT_EQ(r.frames[2 * 99], 99 << 16);
        EXPECT_EQ(r.frames[2 * 99 + 1], 99 << 16);  // mono on both channels
      }
    }
  }
  // A compressed mono element with initial history 0: the first value is 0 and a zero run follows.
  auto compressed_mono = [](Bits& b) {
    b.element(0, false, 0, false).put(0, 8).put(0, 8).put(0, 8).put(0, 8).put(0, 1);
  };
  AlacConfig mono = config_of(100, 16, 1);
  mono.mb = 0;
  {  // a run of 99 zeros fills the frame
    Bits b;
    compressed_mono(b);
    b.put(0, 1).put(100, 8).put(7, 3);
    const Decoded r = decode(mono, b.bytes);
    ASSERT_EQ(r.n, 100);
    EXPECT_EQ(r.frames, std::vector<int32_t>(200, 0));
  }
  {  // a run past the end of the channel is damage
    Bits b;
    compressed_mono(b);
    b.ones(9).put(0xFFFF, 16).put(7, 3);
    EXPECT_EQ(decode(mono, b.bytes).n, -1);
  }
  {  // reserved bits, bytes shifted 3, tags 2 and 5, an empty packet
    Bits reserved;
    reserved.put(0, 3).put(0, 4).put(1, 12).put(1, 4);
    Bits shifted;
    shifted.element(0, false, 3, false);
    Bits coupling, pce;
    coupling.put(2, 3).put(0, 29);
    pce.put(5, 3).put(0, 29);
    for (const Bytes& p : {reserved.bytes, shifted.bytes, coupling.bytes, pce.bytes, Bytes{}})
      EXPECT_EQ(decode(mono, p).n, -1);
  }
  {  // 6 channels: SCE, CPE, CPE, SCE (LFE); only the first pair reaches the output
    Bits b;
    auto escape_element = [&](uint32_t tag, uint32_t chans, int32_t base) {
      b.element(tag, true, 0, true).put(0, 16).put(2, 16);
      for (int j = 0; j < 2; ++j)
        for (uint32_t ch = 0; ch < chans; ++ch) b.put(uint32_t(base + 10 * j + int(ch)) & 0xFFFF, 16);
    };
    escape_element(0, 1, 100);
    escape_element(1, 2, 200);
    escape_element(1, 2, 300);
    escape_element(3, 1, 400);
    b.put(7, 3);
    const Decoded r = decode(config_of(16, 16, 6), b.bytes);
    ASSERT_EQ(r.n, 2);
    EXPECT_EQ(r.frames, (std::vector<int32_t>{200 << 16, 201 << 16, 210 << 16, 211 << 16}));
  }
}

// A damaged compressed element whose escape codes and zero run run on past the end of a
// 10-byte frame (found by fuzzing): damage, with nothing read beyond the frame's padding.
TEST(Alac, CodesRunningPastTheEndOfTheFrameAreDamage) {
  const Bytes cookie = {0x00, 0x00, 0x00, 0x17, 0x00, 0x20, 0x3f, 0x41, 0x02, 0x04, 0xff, 0xff,
                        0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0xc4, 0x14, 0x00};
  AlacConfig config{};
  ASSERT_TRUE(alac_parse_cookie(cookie.data(), cookie.size(), &config));
  EXPECT_EQ(decode(config, {0x00, 0x00, 0x00, 0x00, 0x24, 0x41, 0x02, 0x04, 0xff, 0xff}).n, -1);
}

}  // namespace
