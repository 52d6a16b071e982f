// The MP4 decoder run over files ffmpeg makes from our WAV: ALAC bit-exact with the index
// before or after the audio (fetched by ranged reads over loopback HTTP or from a file
// address), AAC trimmed to the edit or gapless length, ADTS behind an ID3 tag, seeks into
// a kept index, and the index cache's replacement order.
#include <gtest/gtest.h>

#include "common/testing/tools.h"

#include <optional>

#include "common/testing/http_test_server.h"
#include "engine/decode/aac.h"
#include "engine/decode/decode.h"
#include "engine/decode/mp4_index.h"
#include "engine/decode/tests/decoder_harness.h"
#include "engine/decode/tests/mp4_fixtures.h"
#include "platform/tests/test_support.h"

using namespace fixtures;

namespace {

class DecoderMp4 : public testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_ = fixtures::find_tool("ffmpeg");
    if (!ffmpeg_) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // The WAV of these samples encoded by ffmpeg with the given output arguments.
  Bytes encode(const PcmLayout& layout, const std::vector<int32_t>& samples,
               const std::vector<std::string>& args, const std::string& name) {
    const Bytes wav = make_wav(layout, samples);
    const std::string in = dir_.put("in.wav", std::string(wav.begin(), wav.end()));
    std::vector<std::string> all = {"-v", "error", "-y", "-i", in};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(dir_.file(name));
    EXPECT_TRUE(fixtures::run_tool(*ffmpeg_, all));
    const auto file = platform::read_file(dir_.file(name));
    return file ? Bytes(file->begin(), file->end()) : Bytes{};
  }
  std::string put(const std::string& name, const Bytes& b) {
    return dir_.put(name, std::string(b.begin(), b.end()));
  }
  std::optional<std::string> ffmpeg_;
  testsupport::TempDir dir_;
};

const std::vector<std::string> kAlac = {"-c:a", "alac"};
const std::vector<std::string> kAlacFirst = {"-c:a", "alac", "-movflags", "+faststart"};
const std::vector<std::string> kAacFirst = {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"};

struct Logged {
  DecodeRun run;
  std::string log;
};
Logged run_logged(const Bytes& bytes, const TrackFormat& format = {}, MemoryInputOptions options = {}) {
  TestRing ring;
  testing::internal::CaptureStderr();
  Logged out{run_decoder('a', bytes, format, options), {}};
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

TEST_F(DecoderMp4, AlacPlaysBitExact) {
  struct Case {
    uint32_t bits, channels;
    size_t max_read;
  };
  for (const Case& c : {Case{16, 2, 0}, Case{24, 1, 333}, Case{24, 2, 4000}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channel(s)");
    const PcmLayout layout{.bits = c.bits, .channels = c.channels, .frames = 20001};
    const std::vector<int32_t> samples = music(layout.frames, c.channels, c.bits);
    const Logged r = run_logged(encode(layout, samples, kAlacFirst, "a.m4a"), {}, {.max_read = c.max_read});
    EXPECT_EQ(r.run.result, DEC_FINISHED) << r.log;
    EXPECT_EQ(r.run.pend_rate, 44100u);
    EXPECT_EQ(r.run.pend_bits, c.bits);
    EXPECT_TRUE(r.run.frames == frames_of(samples, c.channels, c.bits));
    EXPECT_STREQ(mp4_track_facts().codec, "ALAC");
    EXPECT_EQ(mp4_track_facts().duration_ms, 20001u * 1000 / 44100);
  }
}

// Two tracks cut from one recording at a frame that is no frame-length multiple: their
// frames, one after the other, are the recording's.
TEST_F(DecoderMp4, ConsecutiveAlacTracksJoinExactly) {
  const uint32_t total = 30000, cut_at = 17777;
  const std::vector<int32_t> samples = music(total, 2, 24);
  const std::vector<int32_t> a(samples.begin(), samples.begin() + 2 * cut_at), b(samples.begin() + 2 * cut_at, samples.end());
  std::vector<int32_t> joined;
  for (const auto& part : {a, b}) {
    const PcmLayout layout{.bits = 24, .frames = uint32_t(part.size() / 2)};
    const Logged r = run_logged(encode(layout, part, kAlacFirst, "part.m4a"));
    ASSERT_EQ(r.run.result, DEC_FINISHED) << r.log;
    joined.insert(joined.end(), r.run.frames.begin(), r.run.frames.end());
  }
  EXPECT_TRUE(joined == frames_of(samples, 2, 24));
}

TEST_F(DecoderMp4, IndexAfterTheAudio) {
  const PcmLayout layout{.frames = 30000};
  const std::vector<int32_t> samples = music(layout.frames, 2, 16);
  const Bytes file = encode(layout, samples, kAlac, "late.m4a");
  const std::vector<int32_t> want = frames_of(samples, 2, 16);
  const std::string body(file.begin(), file.end());
  {
    const Logged r = run_logged(file);
    EXPECT_EQ(r.run.result, DEC_FAILED);
    EXPECT_NE(r.log.find("MP4/AAC: the file's index is after its audio and can't be fetched"), std::string::npos);
  }
  testhttp::HttpTestServer server;
  std::mutex lock;
  std::vector<std::string> ranges;
  server.route("/late.m4a", [&](const testhttp::Request& q) {
    std::lock_guard<std::mutex> hold(lock);
    ranges.push_back(q.headers.count("range") ? q.headers.at("range") : "");
    EXPECT_EQ(q.headers.count("user-agent") ? q.headers.at("user-agent") : "", "Halvex");
    return testhttp::ranged_reply(q, body, "audio/mp4");
  });
  server.route("/whole.m4a", [&](const testhttp::Request&) {
    testhttp::Reply reply;
    reply.body = body;
    return reply;
  });
  const std::string url = server.base_url() + "/late.m4a";
  const Logged r = run_logged(file, {.url = url.c_str()});
  EXPECT_EQ(r.run.result, DEC_FINISHED) << r.log;
  EXPECT_TRUE(r.run.frames == want);
  ASSERT_FALSE(ranges.empty());
  Mp4Payload mdat;
  ASSERT_TRUE(find_box(file.data(), file.size(), mp4_fourcc("mdat"), &mdat));
  const uint64_t mdat_end = mdat.data + mdat.len - file.data();
  EXPECT_EQ(ranges[0].rfind("bytes=" + std::to_string(mdat_end) + "-", 0), 0u) << ranges[0];

  const std::string whole = server.base_url() + "/whole.m4a";
  const Logged refused = run_logged(file, {.url = whole.c_str()});
  EXPECT_EQ(refused.run.result, DEC_FAILED);
  EXPECT_NE(refused.log.find("MP4: the server answered 200 to a range request for the index"), std::string::npos)
      << refused.log;
  EXPECT_NE(refused.log.find("MP4/AAC: could not fetch the file's index"), std::string::npos);

  const std::string local = "file://" + put("late.m4a", file);
  const Logged from_file = run_logged(file, {.url = local.c_str()});
  EXPECT_EQ(from_file.run.result, DEC_FINISHED) << from_file.log;
  EXPECT_TRUE(from_file.run.frames == want);
}

// Mean difference to the source on the 16-bit scale: a lost or added frame shifts the sine.
double mean_error(const std::vector<int32_t>& frames, const std::vector<int32_t>& want) {
  double sum = 0;
  const size_t n = std::min(frames.size(), want.size());
  for (size_t i = 0; i < n; ++i) sum += std::abs((frames[i] >> 16) - (want[i] >> 16));
  return n ? sum / n : 1e9;
}

// The file with an iTunSMPB text added to its index, which must be the last box.
Bytes with_itunsmpb(Bytes file, const std::string& value) {
  const Bytes udta = box("udta", {box("meta", {full(0), box("ilst", {itunsmpb(value)})})});
  Mp4Payload moov;
  EXPECT_TRUE(find_box(file.data(), file.size(), mp4_fourcc("moov"), &moov));
  const size_t moov_start = moov.data - file.data() - 8;
  EXPECT_EQ(moov_start + 8 + moov.len, file.size());
  put_be32(file, moov_start, uint32_t(moov.len + 8 + udta.size()));
  file.insert(file.end(), udta.begin(), udta.end());
  return file;
}

TEST_F(DecoderMp4, AacPlaysItsEditOrGaplessLength) {
  const PcmLayout layout{.frames = 44100};
  const std::vector<int32_t> samples = sine16(layout.frames);
  const std::vector<int32_t> want = frames_of(samples, 2, 16);
  {  // ffmpeg's edit list: 1024 priming frames, then the source length
    const Logged r = run_logged(encode(layout, samples, kAacFirst, "e.m4a"));
    EXPECT_EQ(r.run.result, DEC_FINISHED) << r.log;
    EXPECT_EQ(r.run.pend_rate, 44100u);
    EXPECT_EQ(r.run.frames.size() / 2, 44100u);
    EXPECT_LT(mean_error(r.run.frames, want), 200);
  }
  {  // iTunSMPB in the index (which follows the audio): delay 1024, 30000 valid frames
    const Bytes file = with_itunsmpb(encode(layout, samples, {"-c:a", "aac", "-b:a", "192k"}, "g.m4a"),
                                     " 00000000 00000400 00000000 0000000000007530");
    const std::string local = "file://" + put("g.m4a", file);
    const Logged r = run_logged(file, {.url = local.c_str()});
    EXPECT_EQ(r.run.result, DEC_FINISHED) << r.log;
    EXPECT_EQ(r.run.frames.size() / 2, 30000u);
    EXPECT_LT(mean_error(r.run.frames, want), 200);
  }
}

// Two AAC tracks cut from one recording: no frame is added or lost at the join, whether
// the length comes from a gapless text (iTunSMPB) or from ffmpeg's edit lists alone, whose
// duration is in whole ms (3401 ms for 150001 frames): then from the media, to the frame.
TEST_F(DecoderMp4, ConsecutiveAacTracksJoinWithoutAGap) {
  struct Case {
    const char* name;
    uint32_t total, cut_at;
    bool itunsmpb;
  };
  for (const Case c : {Case{"gapless text", 44100, 20000, true}, Case{"edit lists", 150001 + 202799, 150001, false}}) {
    SCOPED_TRACE(c.name);
    const std::vector<int32_t> samples = sine16(c.total);
    std::vector<int32_t> joined;
    for (auto [from, to] : {std::pair<uint32_t, uint32_t>{0, c.cut_at}, {c.cut_at, c.total}}) {
      const std::vector<int32_t> part(samples.begin() + 2 * from, samples.begin() + 2 * to);
      const PcmLayout layout{.frames = to - from};
      Bytes file;
      std::string local;
      if (c.itunsmpb) {
        char smpb[80];
        std::snprintf(smpb, sizeof smpb, " 00000000 00000400 00000000 %016X", to - from);
        file = with_itunsmpb(encode(layout, part, {"-c:a", "aac", "-b:a", "192k"}, "j.m4a"), smpb);
        local = "file://" + put("j.m4a", file);
      } else {
        file = encode(layout, part, kAacFirst, "p.m4a");
      }
      const Logged r = run_logged(file, {.url = local.empty() ? nullptr : local.c_str()});
      ASSERT_EQ(r.run.result, DEC_FINISHED) << r.log;
      EXPECT_EQ(r.run.frames.size() / 2, to - from);
      joined.insert(joined.end(), r.run.frames.begin(), r.run.frames.end());
    }
    ASSERT_EQ(joined.size(), 2u * c.total);
    EXPECT_LT(mean_error(joined, frames_of(samples, 2, 16)), 200);
  }
}

// FAAD2 decodes a stream of 24 kHz or less without SBR signalling as implicit SBR at twice
// its rate, and the decoder follows the rate of the decoded frames. ffmpeg's M4A says
// "no SBR" in its AudioSpecificConfig: that one plays at its own rate, to the frame.
TEST_F(DecoderMp4, ImplicitSbrPlaysAtTheDecodedRate) {
  const PcmLayout layout{.rate = 22050, .frames = 33333};
  const std::vector<int32_t> samples = sine16(layout.frames);
  {
    const Logged r = run_logged(encode(layout, samples, {"-c:a", "aac", "-f", "adts"}, "s.aac"), {.adts = 1});
    ASSERT_EQ(r.run.result, DEC_FINISHED) << r.log;
    EXPECT_EQ(r.run.pend_rate, 44100u) << r.log;
    EXPECT_GE(r.run.frames.size() / 2, 2u * 33333);
  }
  {
    const Logged r = run_logged(encode(layout, samples, kAacFirst, "s.m4a"));
    ASSERT_EQ(r.run.result, DEC_FINISHED) << r.log;
    EXPECT_EQ(r.run.pend_rate, 22050u) << r.log;
    EXPECT_EQ(r.run.frames.size() / 2, 33333u);
  }
}

TEST_F(DecoderMp4, WithoutFaad2AacEndsWithItsReasonAndAlacPlays) {
  const PcmLayout layout{.frames = 10000};
  const std::vector<int32_t> samples = music(layout.frames, 2, 16);
  const Bytes aac = encode(layout, samples, kAacFirst, "n.m4a");
  const Bytes alac = encode(layout, samples, kAlacFirst, "n2.m4a");
  aac_set_library_for_tests("libfaad-not-installed.so");
  const Logged refused = run_logged(aac);
  const Logged plays = run_logged(alac);
  aac_set_library_for_tests("libfaad.so.2");
  EXPECT_EQ(refused.run.result, DEC_FAILED);
  EXPECT_NE(refused.log.find("AAC: the AAC decoder library FAAD2 is not installed (install the libfaad2 package)"),
            std::string::npos) << refused.log;
  EXPECT_EQ(plays.run.result, DEC_FINISHED);
  EXPECT_TRUE(plays.run.frames == frames_of(samples, 2, 16));
}

TEST_F(DecoderMp4, AdtsBehindAnId3Tag) {
  const PcmLayout layout{.frames = 44100};
  const Bytes adts = encode(layout, pcm_samples(layout), {"-c:a", "aac", "-f", "adts"}, "s.aac");
  Bytes id3 = cat({text("ID3"), {4, 0, 0, 0, 0, 0x0F, 0x46}, zeros(1990)});  // 10 + 1990 bytes
  const Logged r = run_logged(cat({id3, adts}), {.adts = 1}, {.max_read = 1000});
  EXPECT_EQ(r.run.result, DEC_FINISHED) << r.log;
  EXPECT_GE(r.run.frames.size() / 2, 44100u);
  const Logged zeros_run = run_logged(zeros(50000), {.adts = 1});
  EXPECT_EQ(zeros_run.run.result, DEC_FAILED);
  EXPECT_NE(zeros_run.log.find("MP4/AAC: no AAC frames found"), std::string::npos);
}

TEST_F(DecoderMp4, SeeksResumeFromTheKeptIndex) {
  const PcmLayout layout{.frames = 40000};
  const std::vector<int32_t> samples = music(layout.frames, 2, 16);
  const std::vector<int32_t> want = frames_of(samples, 2, 16);
  const Bytes file = encode(layout, samples, kAlacFirst, "s.m4a");
  ASSERT_EQ(run_logged(file).run.result, DEC_FINISHED);
  const int32_t id = mp4_track_facts().index_id;
  uint64_t offset = 0, range_end = 0, start_ms = 0;
  uint32_t first = 0;
  ASSERT_TRUE(mp4_seek_lookup(id, 500, &offset, &range_end, &first, &start_ms));
  EXPECT_EQ(first, 500u * 44100 / 1000 / 4096);
  EXPECT_EQ(start_ms, uint64_t{first} * 4096 * 1000 / 44100);
  EXPECT_FALSE(mp4_seek_lookup(id, 60000, &offset, &range_end, &first, &start_ms));
  const Bytes tail(file.begin() + offset, file.end());
  const Logged r = run_logged(tail, {.mp4_index_id = id, .mp4_first_sample = first});
  EXPECT_EQ(r.run.result, DEC_FINISHED) << r.log;
  EXPECT_TRUE(r.run.frames == std::vector<int32_t>(want.begin() + 2 * size_t{first} * 4096, want.end()));

  // the slot replaced before the restart: six newer indexes
  for (int i = 0; i < kMp4IndexSlots; ++i) {
    Mp4Track t;
    mp4_index_put(&t, 0);
  }
  const Logged gone = run_logged(tail, {.mp4_index_id = id, .mp4_first_sample = first});
  EXPECT_EQ(gone.run.result, DEC_FAILED);
  EXPECT_NE(gone.log.find("MP4: the seek's sample table is no longer kept"), std::string::npos);
  EXPECT_FALSE(mp4_seek_lookup(id, 500, &offset, &range_end, &first, &start_ms));
}

// AAC resumes one packet early; that packet's output is dropped, so the frames continue the
// unseeked run's exactly in place and to the same end.
TEST_F(DecoderMp4, AacSeekDecodesOnePacketOfPreRoll) {
  const PcmLayout layout{.frames = 44100};
  const std::vector<int32_t> samples = sine16(layout.frames);
  const Bytes file = encode(layout, samples, kAacFirst, "p.m4a");
  const Logged full = run_logged(file);
  ASSERT_EQ(full.run.result, DEC_FINISHED);
  const int32_t id = mp4_track_facts().index_id;
  uint64_t offset = 0, range_end = 0, start_ms = 0;
  uint32_t first = 0;
  ASSERT_TRUE(mp4_seek_lookup(id, 500, &offset, &range_end, &first, &start_ms));
  const uint64_t wanted = first + 1, skip = 1024;  // ffmpeg's priming, in its edit list
  EXPECT_EQ(wanted, (skip + 500 * 44100 / 1000) / 1024);
  EXPECT_EQ(start_ms, (wanted * 1024 - skip) * 1000 / 44100);
  const Logged r = run_logged(Bytes(file.begin() + offset, file.end()), {.mp4_index_id = id, .mp4_first_sample = first});
  ASSERT_EQ(r.run.result, DEC_FINISHED) << r.log;
  const size_t from = 2 * (wanted * 1024 - skip);
  ASSERT_EQ(r.run.frames.size(), full.run.frames.size() - from);
  EXPECT_LT(mean_error(r.run.frames, std::vector<int32_t>(full.run.frames.begin() + from, full.run.frames.end())), 8);
}

TEST(Mp4Index, TheLeastRecentlyUsedSlotIsReplaced) {
  mp4_index_clear();
  std::vector<int32_t> ids;
  for (int i = 0; i < kMp4IndexSlots; ++i) {
    Mp4Track t;
    t.sample_count = 1;
    t.sample_offsets = {uint64_t(i)};
    ids.push_back(mp4_index_put(&t, 0));
    EXPECT_TRUE(t.sample_offsets.empty());  // moved into the slot
  }
  {
    std::shared_lock lock(mp4_index_lock());
    mp4_index_touch(mp4_index_find(ids[0]));  // a seek used the oldest
  }
  Mp4Track seventh;
  const int32_t id7 = mp4_index_put(&seventh, 0);
  std::shared_lock lock(mp4_index_lock());
  EXPECT_NE(mp4_index_find(ids[0]), nullptr);
  EXPECT_EQ(mp4_index_find(ids[1]), nullptr);
  EXPECT_NE(mp4_index_find(id7), nullptr);
  for (int i = 2; i < kMp4IndexSlots; ++i) EXPECT_NE(mp4_index_find(ids[i]), nullptr);
}

}  // namespace
