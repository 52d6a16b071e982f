// AAC through FAAD2: an ffmpeg-made AAC-LC file decodes in step with ffmpeg's own decoder
// (same frame timeline, the priming kept); a missing library is refused with its reason;
// ADTS headers.
#include <gtest/gtest.h>

#include "common/testing/tools.h"

#include <cmath>

#include "engine/decode/aac.h"
#include "engine/decode/mp4_box.h"
#include "engine/decode/tests/mp4_fixtures.h"
#include "platform/tests/test_support.h"

using namespace fixtures;

namespace {

TEST(Aac, FfmpegFileDecodesOnFfmpegsTimeline) {
  const auto ffmpeg = fixtures::find_tool("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::TempDir dir;
  const uint32_t frames = 44100;
  const Bytes wav = make_wav({.rate = 44100, .bits = 16, .channels = 2, .frames = frames}, sine16(frames, 440, 20000));
  const std::string in = dir.put("in.wav", std::string(wav.begin(), wav.end()));
  const std::string m4a = dir.file("a.m4a"), back = dir.file("back.raw");
  ASSERT_TRUE(fixtures::run_tool(*ffmpeg, {"-v", "error", "-y", "-i", in, "-c:a", "aac", "-b:a", "192k",
                                              "-movflags", "+faststart", m4a}));
  // The reference is raw little-endian 16-bit stereo, 4 bytes per frame, which the size and index
  // arithmetic below relies on.
  ASSERT_TRUE(fixtures::run_tool(*ffmpeg, {"-v", "error", "-y", "-i", m4a, "-f", "s16le", "-ac", "2", back}));
  const auto file = platform::read_file(m4a);
  const auto reference = platform::read_file(back);
  ASSERT_TRUE(file && reference);
  // The whole file is kept because sample_offsets are absolute file positions; the moov payload
  // points into this buffer too.
  const Bytes bytes(file->begin(), file->end());
  Mp4Payload moov;
  ASSERT_TRUE(find_box(bytes.data(), bytes.size(), mp4_fourcc("moov"), &moov));
  Mp4Track track;
  const char* reason = nullptr;
  ASSERT_TRUE(parse_moov(moov.data, moov.len, &track, &reason)) << reason;
  ASSERT_EQ(track.codec, kMp4CodecAac);
  // The comparison below takes its starting point from edit_media_time, so a file without an edit
  // could not be lined up.
  ASSERT_TRUE(track.has_edit);
  AacDecoder* d = aac_new(track.config, track.config_len, 44100, 2, &reason);
  ASSERT_NE(d, nullptr) << reason;
  EXPECT_EQ(aac_output_rate(d), 44100u);
  std::vector<int32_t> out;
  for (uint32_t i = 0; i < track.sample_count; ++i) {
    const int32_t* f = nullptr;
    const int64_t n = aac_decode(d, bytes.data() + track.sample_offsets[i], track.sample_sizes[i], &f);
    ASSERT_GE(n, 0);
    // Each frame is two interleaved values, hence 2 * n.
    out.insert(out.end(), f, f + 2 * n);
  }
  aac_free(d);
  EXPECT_EQ(out.size() / 2, uint64_t{track.sample_count} * 1024);  // one frame per unit, the first too
  // ffmpeg's decode starts after the edit's priming frames.
  const uint64_t skip = static_cast<uint64_t>(track.edit_media_time);
  // The two decodes may differ in length at the end, so only their common part is compared.
  const size_t n = std::min(out.size() / 2 - skip, reference->size() / 4);
  // Keeps the test from passing on a short overlap: at least 42053 of the 44100 frames must be
  // compared.
  ASSERT_GT(n, frames - 2048u);
  int max_diff = 0;
  size_t worst = 0;
  for (size_t i = 0; i < 2 * n; ++i) {
    // The low byte comes first. The outer cast restores the sign: bytes FF FF make 65535, which
    // becomes -1.
    const int16_t ref = static_cast<int16_t>(uint8_t((*reference)[2 * i]) | uint8_t((*reference)[2 * i + 1]) << 8);
    // Decoder output is left-justified in 32 bits, so its top 16 bits line up with the reference
    // sample.
    const int diff = std::abs((out[2 * skip + i] >> 16) - ref);
    // The first 1024 frames stay out of the strict maximum but must still meet the looser limit of
    // 256.
    if (i >= 2 * 1024 && diff > max_diff) max_diff = diff, worst = i;
    EXPECT_LT(diff, 256) << "frame " << i / 2;  // a shifted timeline differs by thousands
    // One large difference usually means thousands more, so the loop stops after the first
    // failure.
    if (diff >= 256) break;
  }
  // Two decoders on one timeline: small differences only, once past the first unit.
  EXPECT_LE(max_diff, 32) << "at frame " << worst / 2;
}

TEST(Aac, MissingLibraryIsRefusedWithItsReason) {
  aac_set_library_for_tests("libfaad-not-here.so");
  // Bits 00010 0100 0010 000: object type 2 (AAC-LC), frequency index 4 (44100 Hz), 2 channels.
  const uint8_t asc[2] = {0x12, 0x10};
  const char* reason = nullptr;
  EXPECT_EQ(aac_new(asc, 2, 44100, 2, &reason), nullptr);
  EXPECT_STREQ(reason, "the AAC decoder library FAAD2 is not installed (install the libfaad2 package)");
  // Puts a loadable name back for the tests that follow, and shows that an earlier failed load
  // does not stick.
  aac_set_library_for_tests("libfaad.so.2");
  AacDecoder* d = aac_new(asc, 2, 44100, 2, &reason);
  EXPECT_NE(d, nullptr);
  aac_free(d);
}

TEST(Aac, AdtsHeaders) {
  // 0x50 holds profile 1 and frequency index 4, and the top bits of 0x80 give 2 channels. The
  // length spans three bytes: 0x2E << 3 is 368, plus the top three bits of 0x7F, 3, makes 371. The
  // last bit of 0xF1 says there is no CRC, so the header takes 7 bytes.
  const uint8_t good[7] = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
  ASSERT_TRUE(adts_sync(good));
  const AdtsHeader h = adts_header(good);
  EXPECT_EQ(h.profile, 1u);
  EXPECT_EQ(h.freq_index, 4u);
  EXPECT_EQ(h.channel_config, 2u);
  EXPECT_EQ(h.frame_length, 371u);
  EXPECT_EQ(h.header_length, 7u);
  uint8_t asc[2];
  // The ADTS profile is one less than the object type, so profile 1 is written as type 2, giving
  // the same two bytes as the configuration in the test above.
  adts_config(h, asc);
  EXPECT_EQ(asc[0], 0x12);
  EXPECT_EQ(asc[1], 0x10);
  // Each header below spoils one field of the good one; here the two layer bits, which must be 0
  // in ADTS, are set.
  const uint8_t layer3[7] = {0xFF, 0xF6, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
  // 0x74 carries frequency index 13, just past the last entry of the frequency table.
  const uint8_t index13[7] = {0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC};
  // The length field reads 7, the header alone with no payload behind it.
  const uint8_t length7[7] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC};
  const uint8_t crc9[7] = {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x3F, 0xFC};  // CRC: 9 bytes is not more than 9
  for (const uint8_t* bad : {layer3, index13, length7, crc9}) EXPECT_FALSE(adts_sync(bad));
}

}  // namespace
