// The shared output steps: bit-depth candidates, format negotiation against a device that
// accepts a given set of formats, the format checks around an open and per period, and
// the session report.
#include "engine/output/out.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine_log.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"
#include "platform/rt_thread.h"

namespace {

// The fake device: formats it accepts as (valid, container) and what was asked.
std::set<std::pair<uint32_t, uint32_t>> g_accepts;
// Kept in the order asked, so tests can check both the sequence of attempts and that a format was
// never tried.
std::vector<std::pair<uint32_t, uint32_t>> g_tried;

// Both sets are globals because negotiation gets this function as a bare callback. A padded format
// differs from a packed one only in bits_per_sample, the container width; 24 in 32 is looked up as
// {24, 32}.
bool fake_format_ok(const platform::WaveFormat& f) {
  g_tried.emplace_back(f.valid_bits_per_sample, f.bits_per_sample);
  return g_accepts.count({f.valid_bits_per_sample, f.bits_per_sample}) != 0;
}

// Entries are rate, valid bits, packed, padded, stored in the order given; the table has room for
// 36.
ProbeTable table_of(std::initializer_list<std::tuple<uint32_t, uint32_t, bool, bool>> entries) {
  ProbeTable t;
  for (auto [rate, bits, packed, padded] : entries) {
    const int i = t.count++;
    t.entry_rate[i] = rate;
    t.entry_bits[i] = bits;
    t.packed_ok[i] = packed;
    t.padded_ok[i] = padded;
  }
  return t;
}

class OutTest : public ::testing::Test {
 protected:
  // The sink state is global and must start fresh for each test. Current and pending rate are
  // equal here, so no format change is due until a test makes one.
  void SetUp() override {
    g_sink = SinkState{};
    g_sink.state = 0;
    g_sink.cur_rate = g_sink.pend_rate = 44100;
    g_accepts.clear();
    g_tried.clear();
    out_set_log_level(2);
    engine_log_set_quiet(false);
  }
  struct Result {
    bool ok;
    uint32_t valid;
    uint32_t container;
    std::string log;
  };
  // Runs one negotiation against the fake device and keeps its log. The valid bits and container
  // mean something only when ok is true.
  Result negotiate(uint32_t rate, BitDepthPolicy policy, const ProbeTable& table) {
    platform::WaveFormat fmt;
    Result r{};
    testing::internal::CaptureStderr();
    r.ok = out_negotiate(rate, policy, table, fake_format_ok, "Example DAC", &fmt, &r.valid);
    r.log = testing::internal::GetCapturedStderr();
    r.container = fmt.bits_per_sample;
    return r;
  }
};

}  // namespace

// Always-max goes from the deepest down to 16, starting at the cap. Native mode goes by distance
// from the source depth: for 24, both 32 and 16 are 8 away and the larger comes first; for 20, 24
// and 16 are 4 away and 32 is 12. Depths known for the rate then filter the list, unless that
// would empty it.
TEST(OutBitCandidatesTest, OrderFollowsModeCapAndKnownDepths) {
  struct Case {
    const char* what;
    uint32_t cap;
    bool native;
    uint32_t source;
    std::vector<uint32_t> known;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"always-max, automatic", 0, false, 16, {}, {32, 24, 16}},
      {"cap 24", 24, false, 16, {}, {24, 16}},
      {"native 16", 0, true, 16, {}, {16, 24, 32}},
      {"native 24", 0, true, 24, {}, {24, 32, 16}},
      {"native 20: ties go to the larger", 0, true, 20, {}, {24, 16, 32}},
      {"native without a source depth", 0, true, 0, {}, {32, 24, 16}},
      {"known 16 and 24", 0, false, 16, {16, 24}, {24, 16}},
      {"known none of the list keeps it", 24, false, 16, {32}, {24, 16}},
      {"cap below 16", 8, false, 16, {}, {8}},
  };
  for (const Case& k : cases) {
    std::vector<uint32_t> known = k.known;
    // The known depths are passed as a zero-terminated list; a null pointer, used below for an
    // empty one, means that nothing is known.
    known.push_back(0);
    uint32_t out[3] = {};
    const int n = out_bit_candidates(k.cap, k.native, k.source, k.known.empty() ? nullptr : known.data(), out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), k.expected) << k.what;
  }
}

TEST_F(OutTest, FirstAcceptedCandidateWinsAndTheFallbackIsLogged) {
  g_accepts = {{24, 24}};
  const Result r = negotiate(44100, BitDepthPolicy{}, ProbeTable{});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.valid, 24u);
  EXPECT_EQ(r.container, 24u);
  // 32 valid bits have one form only, as packed and padded are the same there. For 24 the packed
  // container is asked first and accepted, so 24 in 32 is never tried.
  EXPECT_EQ(g_tried, (std::vector<std::pair<uint32_t, uint32_t>>{{32, 32}, {24, 24}}));
  EXPECT_NE(r.log.find("32 valid bits requested but not supported on Example DAC - using 24 instead"),
            std::string::npos);
  EXPECT_NE(r.log.find("bit depth decision: mode=always-max cap=auto native=0 rate=44100 "
                       "known-at-rate=0,0,0 -> trying 32,24,16"),
            std::string::npos);
}

// The device would take 32 bits, but the table knows that depth only at 48000 Hz, so at 44100 Hz
// it is not even asked. 24 bits are refused packed and then accepted padded.
TEST_F(OutTest, TableAtTheRateLimitsTheDepths) {
  g_accepts = {{16, 16}, {24, 32}, {32, 32}};
  const ProbeTable t = table_of({{44100, 16, true, true}, {44100, 24, true, true}, {48000, 32, true, true}});
  const Result r = negotiate(44100, BitDepthPolicy{}, t);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.valid, 24u);
  EXPECT_EQ(r.container, 32u);
  for (auto [valid, container] : g_tried) EXPECT_NE(valid, 32u);
}

TEST_F(OutTest, NativeModeFollowsTheSource) {
  g_accepts = {{16, 16}, {24, 24}, {24, 32}, {32, 32}};
  for (uint32_t source : {16u, 24u}) {
    // The pending depth is the source depth that native mode aims for; with an empty table the
    // device alone limits the choice.
    g_sink.pend_bits = source;
    BitDepthPolicy p;
    p.native = true;
    const Result r = negotiate(96000, p, ProbeTable{});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.valid, source);
  }
}

TEST_F(OutTest, DopNeverTriesSixteenBits) {
  g_accepts = {{16, 16}, {32, 32}};
  uint8_t frame[8] = {};
  // The pending format counts for this open only when the boundary is where reading goes on, hence
  // the same pointer in both.
  g_sink.boundary = frame;  // the next pull starts a DoP track at the play position
  g_out_ring.read = frame;
  g_sink.pend_dop = 1;
  BitDepthPolicy p;
  // DoP puts a marker byte above 16 data bits and so needs 24 valid bits. The cap of 16 is
  // overridden here, and the accepted 16-bit format is never asked for.
  p.max_valid_bits = 16;
  const Result r = negotiate(176400, p, ProbeTable{});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.valid, 32u);
  EXPECT_EQ(g_sink.dev_dop, 1);
  EXPECT_EQ(g_tried, (std::vector<std::pair<uint32_t, uint32_t>>{{24, 24}, {24, 32}, {32, 32}}));
  EXPECT_NE(r.log.find("mode=native cap=16 native=DSD"), std::string::npos);
  // The ring is global and SetUp does not reset it, so it must not keep a pointer to this test's
  // local frame.
  g_out_ring.read = nullptr;
}

// The device would take both containers, but the table marks 24 bits as padded only, so the packed
// one is skipped without asking.
TEST_F(OutTest, ASingleFlagInTheTableDecidesTheContainer) {
  g_accepts = {{24, 24}, {24, 32}};
  const Result r = negotiate(44100, BitDepthPolicy{}, table_of({{44100, 24, false, true}}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.container, 32u);
  EXPECT_EQ(g_tried, (std::vector<std::pair<uint32_t, uint32_t>>{{24, 32}}));
}

TEST_F(OutTest, NothingAcceptedFails) {
  EXPECT_FALSE(negotiate(44100, BitDepthPolicy{}, ProbeTable{}).ok);
}

TEST_F(OutTest, FormatMovedWhenTheDecoderAnnouncedAnotherRate) {
  g_sink.pend_rate = 96000;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(out_format_moved(44100, false, 16, "start"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "decoder reports 96000 Hz, opened at 44100 Hz - closing before start and retrying immediately"),
            std::string::npos);
  // With the rates equal again, a depth of 24 against the opened 16 counts as a move in native
  // mode only.
  g_sink.pend_rate = 44100;
  g_sink.pend_bits = 24;
  EXPECT_TRUE(out_format_moved(44100, true, 16, "start"));
  EXPECT_FALSE(out_format_moved(44100, false, 16, "start"));
  // State -1 means closing, where even another rate is no reason to reopen.
  g_sink.state = -1;
  g_sink.pend_rate = 96000;
  EXPECT_FALSE(out_format_moved(44100, false, 16, "start"));
}

// Compares the current format with the opened one: 44100 Hz, 16 bits and dev_dop. A closing sink
// ends the session even if all else matches. DoP counts only when both the current and the pending
// flag differ from the device's, and the depth only in native mode.
TEST_F(OutTest, FormatChangedEndsTheSession) {
  struct Case {
    const char* what;
    int32_t state;
    uint32_t cur_rate, cur_bits;
    int32_t cur_dop, pend_dop, dev_dop;
    bool native;
    bool changed;
  };
  const Case cases[] = {
      {"same", 2, 44100, 16, 0, 0, 0, true, false},
      {"closing", -1, 44100, 16, 0, 0, 0, false, true},
      {"rate", 2, 48000, 16, 0, 0, 0, false, true},
      {"DoP both ways", 2, 44100, 16, 1, 1, 0, false, true},
      {"DoP pending only", 2, 44100, 16, 1, 0, 0, false, false},
      {"native depth", 2, 44100, 24, 0, 0, 0, true, true},
      {"always-max ignores depth", 2, 44100, 24, 0, 0, 0, false, false},
  };
  for (const Case& k : cases) {
    g_sink.state = k.state;
    g_sink.cur_rate = k.cur_rate;
    g_sink.cur_bits = k.cur_bits;
    g_sink.cur_dop = k.cur_dop;
    g_sink.pend_dop = k.pend_dop;
    g_sink.dev_dop = k.dev_dop;
    EXPECT_EQ(out_format_changed(44100, k.native, 16), k.changed) << k.what;
  }
}

// Times are cut to tenths, not rounded: 10667 us prints as 10.6 ms and 16049 us as 16.0 ms. That
// gap is just over 1.5 periods, 16000.5 us, which fits the one late period.
TEST_F(OutTest, SessionReportPrintsTenthsOfMilliseconds) {
  SessionStats s;
  out_session_stats_init(&s, 10667, false);
  ASSERT_TRUE(s.timing_on);
  s.periods = 12;
  s.late = 1;
  s.longest_gap_us = 16049;
  s.longest_lock_wait_us = 3;
  g_sink.underruns = 2;
  testing::internal::CaptureStderr();
  out_session_end("WASAPI", nullptr, 0, 0, s);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WASAPI session report: 12 periods of 10.6 ms, 1 late (over 1.5 periods since the previous one), "
                     "longest gap 16.0 ms, longest output-lock wait 3 us, 2 underrun(s)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WASAPI: output stopped or the next track needs 44100 Hz - closing device"), std::string::npos);
  // The report takes the underrun count and clears it, so the next session counts from zero.
  EXPECT_EQ(g_sink.underruns, 0u);

  testing::internal::CaptureStderr();
  // With a reason given, the closing line carries it and its code in hex, in place of the ordinary
  // stop message.
  out_session_end("WASAPI", "GetBuffer failed", 0x88890004, 0, SessionStats{});
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "WASAPI: GetBuffer failed (0x88890004) - closing device, will retry"),
            std::string::npos);
}

// Packed 24-bit stereo takes 2 x 3 = 6 bytes a frame, and 96000 x 6 = 576000 bytes a second.
// Padding widens the container to 32 bits and the frame to 2 x 4 = 8 bytes, while the valid bits
// stay 24. The 22 extra bytes belong to the extensible format, and mask 3 is front left and right.
TEST(OutFormatTest, ExtensibleStereoPackedAndPadded) {
  platform::WaveFormat f;
  out_init_format(&f, 96000, 24, true);
  EXPECT_EQ(f.format_tag, 0xFFFE);
  EXPECT_EQ(f.block_align, 6);
  EXPECT_EQ(f.avg_bytes_per_sec, 576000u);
  EXPECT_EQ(f.bits_per_sample, 24);
  EXPECT_EQ(f.valid_bits_per_sample, 24);
  EXPECT_EQ(f.cb_size, 22);
  EXPECT_EQ(f.channel_mask, 3u);
  out_init_format(&f, 96000, 24, false);
  EXPECT_EQ(f.block_align, 8);
  EXPECT_EQ(f.bits_per_sample, 32);
  EXPECT_EQ(f.valid_bits_per_sample, 24);
}

namespace {

// In native mode a new source depth reopens the device only when the open would choose
// other valid bits: a DAC that takes only 32-bit samples keeps its open.
TEST_F(OutTest, ADepthChangeReopensOnlyWhenTheValidBitsWould) {
  // One table knows only 32 bits at 44100 Hz, the other adds 16 bits, so the same source depth can
  // lead to different choices.
  ProbeTable only32;
  only32.entry_rate[0] = 44100;
  only32.entry_bits[0] = 32;
  only32.packed_ok[0] = true;
  only32.count = 1;
  ProbeTable wide = only32;
  wide.entry_rate[1] = 44100;
  wide.entry_bits[1] = 16;
  wide.packed_ok[1] = wide.padded_ok[1] = true;
  wide.count = 2;
  OutputOptions options;
  options.native_bits = true;
  out_start_policy(options, "test");
  // A 16-bit source on the 32-bit-only table still ends at 32 valid bits, equal to open_valid, so
  // the device stays open. With 16 bits in the table the choice becomes 16 against an open 32,
  // which forces a reopen. A depth of 0 never does, while an open_valid of 0 leaves nothing to
  // match and does.
  const struct {
    const char* what;
    const ProbeTable* table;
    bool native;
    uint32_t bits, open_src_bits, open_valid;
    bool reopen;
  } cases[] = {
      {"none to 16 on a 32-bit-only DAC", &only32, true, 16, 0, 32, false},
      {"24 to 16 on a 32-bit-only DAC", &only32, true, 16, 24, 32, false},
      {"none to 16 where 16 bits open", &wide, true, 16, 0, 32, true},
      {"the same depth", &wide, true, 16, 16, 16, false},
      {"no depth given", &wide, true, 0, 16, 16, false},
      {"always-max", &wide, false, 16, 24, 32, false},
      {"nothing open to compare with", &only32, true, 16, 0, 0, true},
  };
  for (const auto& c : cases) {
    ProbeBackend backend;
    // The cast is legal because both tables are non-const locals; the back end wants a writable
    // pointer.
    backend.table = const_cast<ProbeTable*>(c.table);
    probe_set_backend(backend);
    EXPECT_EQ(out_depth_forces_reopen(c.native, 0, c.bits, 44100, c.open_src_bits, c.open_valid), c.reopen) << c.what;
  }
  // Removed before the tables go out of scope, as the global back end points at them.
  probe_set_backend(ProbeBackend{});
  EXPECT_TRUE(out_depth_forces_reopen(true, 0, 16, 44100, 0, 32));  // no table: cannot be told
}

// Opens that come too quickly in a row are paced: the sixth within a second waits.
TEST_F(OutTest, OpensInQuickSuccessionArePaced) {
  OutputOptions options;
  out_start_policy(options, "test");
  platform::RtEvent stop(true);
  RenderControl control;
  control.stop_event = &stop;
  testing::internal::CaptureStderr();
  // The first five opens pass without a pause; the loop has to finish within the 1000 ms window
  // for the sixth to be held back.
  for (int i = 0; i < 5; ++i) out_pace_opens(control);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("device opens within"), std::string::npos);
  testing::internal::CaptureStderr();
  out_pace_opens(control);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("5 device opens within 1000 ms - pausing 200 ms before the next"),
            std::string::npos);
}

}  // namespace
