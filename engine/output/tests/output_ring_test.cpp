// The locked ring's positions and history, buffered jumps, and the render pull: prefill,
// boundaries, the drain before a format-changing reopen, underruns and silence.
// Frames carry their index (left = index, right = -index) so a lost, doubled or
// reordered frame shows in what a pull delivers.
#include "engine/output/output_ring.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/output/pack.h"

namespace {

// Exercises the output ring from both ends on one thread: push() writes numbered frames as the
// decoder would, announce() marks where a new format begins, and pull() asks sink_fill for one
// device period. The ring and sink state are globals, so alloc() rebuilds both before a scenario
// starts. The usual order is alloc, open_device when the device format matters, push, announce,
// push again, then pulls. The hooks feed the sink the decoding flag and count the wake-ups it
// sends.
bool g_decoding = false;
int g_controller_wakes = 0;
int g_decoder_wakes = 0;

// Adding one keeps frame 0 (256) distinct from silence, and the shift leaves the low byte clear,
// so the value sits in the bits that a DoP frame also carries.
int32_t left_of(uint32_t index) { return int32_t((index + 1) << 8); }

class SinkTest : public ::testing::Test {
 protected:
  // The hooks go in before alloc() so that the sink already has them when a test pulls. Decoding
  // starts as true, which makes a short pull count as an underrun, not as the end of the track.
  void SetUp() override {
    g_decoding = true;
    g_controller_wakes = g_decoder_wakes = 0;
    SinkHooks hooks;
    hooks.controller_wake = [] { ++g_controller_wakes; };
    hooks.decoder_wake = [] { ++g_decoder_wakes; };
    hooks.decoding = [] { return g_decoding; };
    sink_set_hooks(hooks);
    alloc(65536 * 8, 0);
  }
  void TearDown() override {
    ring_free(&g_out_ring);
    sink_set_hooks(SinkHooks{});
  }
  // Frees the old ring first, so a test can call it again for a second scenario. It replaces the
  // whole SinkState, so fields such as prefill_tenths or cur_dop must be set after it, not before.
  void alloc(uint64_t bytes, uint64_t history) {
    ring_free(&g_out_ring);
    ring_alloc(&g_out_ring, bytes);
    ASSERT_NE(g_out_ring.base, nullptr);
    ring_set_history(&g_out_ring, history);
    g_sink = SinkState{};
    // In state 2 a pull delivers frames at once; state 1 waits for the prefill, and 0 and -1 give
    // silence.
    g_sink.state = 2;
    // Equal current and pending rates mean that no format change is outstanding.
    g_sink.cur_rate = g_sink.pend_rate = 44100;
    pack_reset_state();
    next_index_ = 0;
  }
  // The decode thread's side: frames next_index_.. written and committed.
  void push(uint32_t frames) {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    // The writable run is contiguous, so a push that crosses the end of the buffer takes more than
    // one pass. A run of zero must stop the loop, or it would never finish.
    while (frames > 0) {
      uint64_t run = ring_writable_run(&g_out_ring) / kFrameBytes;
      ASSERT_GT(run, 0u) << "ring full";
      uint32_t n = uint32_t(std::min<uint64_t>(run, frames));
      int32_t* out = reinterpret_cast<int32_t*>(g_out_ring.write);
      for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = left_of(next_index_);
        out[2 * i + 1] = -left_of(next_index_);
        ++next_index_;
      }
      ring_commit_write(&g_out_ring, n * kFrameBytes);
      frames -= n;
    }
  }
  // A new track's format announced at the write position.
  void announce(uint32_t rate, uint32_t bits, int32_t dop) {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    // The boundary is the write pointer at this moment, so the call belongs after the old track's
    // last push and before the new track's first.
    g_sink.boundary = g_out_ring.write;
    g_sink.pend_rate = rate;
    g_sink.pend_bits = bits;
    g_sink.pend_dop = dop;
  }
  void open_device(uint32_t rate, uint32_t src_bits, int32_t dop, bool native) {
    g_sink.dev_rate = rate;
    g_sink.dev_src_bits = src_bits;
    g_sink.dev_dop = dop;
    g_sink.dev_native = native;
    // With 2 here, the drain test below sees one silent pull after the last frames and the hold on
    // the pull after that.
    g_sink.drain_periods = 2;
  }
  struct Pull {
    uint32_t got;
    bool hold;
    std::vector<int32_t> left;  // left sample of every frame of the period
  };
  Pull pull(uint32_t frames) {
    // The buffer has one extra int32 behind the period to catch an overrun, and the filler is not
    // zero, so silence shows only if sink_fill really writes it.
    std::vector<int32_t> buf(frames * 2 + 1, 0x5A5A5A5A);
    Pull p;
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    p.got = sink_fill(reinterpret_cast<uint8_t*>(buf.data()), frames, 4, &p.hold);
    EXPECT_EQ(buf[frames * 2], 0x5A5A5A5A) << "wrote past the period";
    for (uint32_t i = 0; i < frames; ++i) p.left.push_back(buf[2 * i]);
    return p;
  }
  bool jump(int64_t frames) {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    return sink_jump(frames);
  }
  uint64_t unread() { return ring_unread(&g_out_ring) / kFrameBytes; }
  uint64_t history() { return ring_history(&g_out_ring) / kFrameBytes; }
  int32_t next_left() { return reinterpret_cast<const int32_t*>(g_out_ring.read)[0]; }

  uint32_t next_index_ = 0;
};

}  // namespace

// The 524288 bytes hold 65536 frames, and a quarter is 16384. After 30 pulls of 1000 the history
// is capped at 16384 of the 30000 played frames, 10000 stay unread, and one 8-byte frame is kept
// out of use.
TEST_F(SinkTest, HistoryKeepsAQuarterAndTheSpaceAddsUp) {
  alloc(524288, 524288 / 4);
  push(40000);
  for (int i = 0; i < 30000 / 1000; ++i) ASSERT_EQ(pull(1000).got, 1000u);
  EXPECT_EQ(history(), 16384u);
  EXPECT_EQ(unread(), 10000u);
  EXPECT_EQ(ring_free_space(&g_out_ring),
            g_out_ring.size - ring_unread(&g_out_ring) - ring_history(&g_out_ring) - 8);
}

TEST_F(SinkTest, WriterNeverOverwritesTheHistory) {
  alloc(524288, 524288 / 4);
  push(40000);
  for (int i = 0; i < 30; ++i) pull(1000);
  const uint32_t oldest = 30000 - 16384;
  // Fills the 39151 free frames, so the newest index is 79150 and the oldest kept is 13616: 65535
  // frames in a ring of 65536. The full jump back then proves that the oldest one is intact.
  push(uint32_t(ring_free_space(&g_out_ring) / kFrameBytes));
  EXPECT_EQ(ring_unread(&g_out_ring) + ring_history(&g_out_ring), g_out_ring.size - 8);
  EXPECT_EQ(ring_free_space(&g_out_ring), 0u);
  ASSERT_TRUE(jump(-16384));
  EXPECT_EQ(next_left(), left_of(oldest));
}

TEST_F(SinkTest, BackwardJumpsStayInsideTheHistory) {
  alloc(524288, 524288 / 4);
  push(40000);
  for (int i = 0; i < 30; ++i) pull(1000);
  // One frame beyond the history is refused outright, not shortened, and leaves the play position
  // alone: the next jump still lands exactly on frame 13616.
  EXPECT_FALSE(jump(-16385));
  ASSERT_TRUE(jump(-16384));
  EXPECT_EQ(next_left(), left_of(30000 - 16384));
  // Jumping back turns history into unread frames, so none is left until a pull plays one again.
  EXPECT_EQ(history(), 0u);
  pull(1);
  EXPECT_EQ(history(), 1u);
  EXPECT_FALSE(jump(-2));
  EXPECT_TRUE(jump(-1));
  EXPECT_TRUE(jump(0));
}

TEST_F(SinkTest, ForwardJumpsLeaveOneFrameAndStopAtABoundary) {
  push(100);
  // Of 100 unread frames at most 99 can be skipped, so a jump never empties the ring.
  EXPECT_FALSE(jump(100));
  EXPECT_TRUE(jump(99));
  EXPECT_EQ(next_left(), left_of(99));
  EXPECT_GT(g_decoder_wakes, 0);  // space was freed

  alloc(65536 * 8, 0);
  push(1);
  announce(44100, 16, 0);
  push(10);
  EXPECT_FALSE(jump(1));  // the boundary is one frame ahead
  // This pull ends exactly on the boundary without crossing it, so the boundary is now at the play
  // position and blocks jumps in both directions.
  pull(1);
  EXPECT_FALSE(jump(1));  // a track change waits at the play position
  EXPECT_FALSE(jump(-1));
}

// Only the bit depth changes, 16 to 24, and the device is not native, so no reopen is needed. The
// pull takes 10 old and 5 new frames, and frames_played and the history both restart at the
// boundary, giving 5 each.
TEST_F(SinkTest, BoundaryAtTheOpenFormatPlaysOnInTheSamePull) {
  alloc(524288, 131072);
  open_device(44100, 16, 0, false);
  push(10);
  announce(44100, 24, 0);
  push(10);
  Pull p = pull(15);
  EXPECT_EQ(p.got, 15u);
  EXPECT_FALSE(p.hold);
  for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(p.left[i], left_of(i)) << i;
  EXPECT_TRUE(g_sink.track_started);
  EXPECT_EQ(g_sink.boundary, nullptr);
  EXPECT_EQ(g_sink.cur_bits, 24u);
  EXPECT_EQ(g_sink.frames_played, 5u);
  EXPECT_FALSE(jump(-6));  // the history restarted with the new track
  EXPECT_TRUE(jump(-5));
}

// Without open_device() there is no device format to differ from, so even a new rate is taken over
// in the middle of a pull.
TEST_F(SinkTest, NoDeviceOpenMeansNoReopen) {
  push(3);
  announce(96000, 24, 0);
  push(3);
  Pull p = pull(6);
  EXPECT_EQ(p.got, 6u);
  EXPECT_FALSE(p.hold);
  EXPECT_EQ(g_sink.cur_rate, 96000u);
}

TEST_F(SinkTest, ResetEmptiesEverything) {
  alloc(524288, 131072);
  push(500);
  pull(200);
  announce(48000, 16, 0);
  const uint32_t count = g_sink.reset_count;
  sink_reset();
  EXPECT_EQ(unread(), 0u);
  EXPECT_EQ(history(), 0u);
  EXPECT_FALSE(jump(1));
  EXPECT_FALSE(jump(-1));
  EXPECT_EQ(g_sink.boundary, nullptr);
  EXPECT_EQ(g_sink.state, 0);
  EXPECT_EQ(g_sink.reset_count, count + 1);
}

// A track ending on a boundary that needs another device format: the last frames, one
// period of silence with the device still open, then the hold with the new format current.
TEST_F(SinkTest, DrainThenHoldBeforeAReopen) {
  struct Variant {
    const char* name;
    bool native;
    uint32_t open_bits;
    int32_t open_dop;
    uint32_t next_rate, next_bits;
    int32_t next_dop;
  };
  // Each row differs from the open format in what forces a reopen: the rate, the depth (which
  // counts because that row is native), or the DoP flag in either direction.
  const Variant variants[] = {
      {"another rate", false, 16, 0, 96000, 16, 0},
      {"native, another bit depth", true, 16, 0, 44100, 24, 0},
      {"PCM after DoP", false, 24, 1, 44100, 16, 0},
      {"DoP after PCM", false, 16, 0, 44100, 24, 1},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    alloc(65536 * 8, 0);
    // alloc() has just reset the sink, so the playing track's format is set to match the device
    // before any frame is pushed.
    g_sink.cur_dop = g_sink.pend_dop = v.open_dop;
    g_sink.cur_bits = g_sink.pend_bits = v.open_bits;
    open_device(44100, v.open_bits, v.open_dop, v.native);
    push(100);
    announce(v.next_rate, v.next_bits, v.next_dop);
    push(50);
    pull(64);  // 64 of the 100
    // Only 36 of the old track's 100 frames remain, and the pull stops there instead of running
    // into the new format.
    Pull first = pull(64);
    EXPECT_EQ(first.got, 36u);
    EXPECT_FALSE(first.hold);
    Pull second = pull(64);
    EXPECT_EQ(second.got, 0u);
    EXPECT_FALSE(second.hold);
    // The old format must stay current while the silence plays, because the device is still open
    // in it.
    EXPECT_EQ(g_sink.cur_rate, 44100u);
    EXPECT_EQ(g_sink.cur_dop, v.open_dop);
    Pull third = pull(64);
    EXPECT_EQ(third.got, 0u);
    EXPECT_TRUE(third.hold);
    EXPECT_EQ(g_sink.cur_rate, v.next_rate);
    EXPECT_EQ(g_sink.cur_bits, v.next_bits);
    EXPECT_EQ(g_sink.cur_dop, v.next_dop);
    // the back end reopens in the new format; the next pull starts the new track
    open_device(v.next_rate, v.next_bits, v.next_dop, v.native);
    Pull after = pull(8);
    EXPECT_EQ(after.got, 8u);
    EXPECT_TRUE(g_sink.track_started);
    // Index 100 is the new track's first frame, so this shows that the drain and the hold dropped
    // none of it.
    for (uint32_t i = 0; i < 8; ++i) {
      if (v.next_dop) {
        // In DoP the top byte is replaced by the alternating marker, so only the 16 bits below it
        // are compared: frame 100 carries 0x6500 and comes out as 0x05 followed by those bits.
        EXPECT_EQ(uint32_t(after.left[i]) >> 24, i % 2 == 0 ? 0x05u : 0xFAu) << i;
        EXPECT_EQ(uint32_t(after.left[i]) & 0xFFFF00u, uint32_t(left_of(100 + i)) & 0xFFFF00u) << i;
      } else {
        EXPECT_EQ(after.left[i], left_of(100 + i)) << i;
      }
    }
  }
}

// Five silent pulls in state 0 have already emptied the device by the time the boundary comes up,
// so the first pull in state 2 holds at once instead of playing more silence.
TEST_F(SinkTest, EmptyPullsBeforeTheBoundaryCountAsDrain) {
  open_device(44100, 16, 0, false);
  g_sink.state = 0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pull(64).got, 0u);
  announce(96000, 16, 0);
  push(10);
  g_sink.state = 2;
  Pull p = pull(64);
  EXPECT_EQ(p.got, 0u);
  EXPECT_TRUE(p.hold);
}

// A pending depth of 0 does not count as a difference from the open 16 bits, even in native mode,
// so all 8 frames come in one pull.
TEST_F(SinkTest, NativeModeIgnoresAnUnknownBitDepth) {
  open_device(44100, 16, 0, true);
  push(4);
  announce(44100, 0, 0);
  push(4);
  Pull p = pull(8);
  EXPECT_EQ(p.got, 8u);
  EXPECT_FALSE(p.hold);
}

TEST_F(SinkTest, PrefillWaitsForTheThresholdOrTheEndOfDecoding) {
  g_sink.state = 1;
  g_sink.prefill_tenths = 5;  // 22050 frames at 44100 Hz
  push(1000);
  EXPECT_EQ(pull(64).got, 0u);
  EXPECT_EQ(g_sink.state, 1);
  g_decoding = false;  // a track shorter than the threshold
  Pull p = pull(64);
  EXPECT_EQ(p.got, 64u);
  EXPECT_EQ(g_sink.state, 2);
  // The count is taken before this pull removes its 64 frames.
  EXPECT_EQ(g_sink.buffered_at_start, 1000u);

  alloc(65536 * 8, 0);
  g_decoding = true;
  g_sink.state = 1;
  g_sink.prefill_tenths = 5;
  // Exactly the threshold, half a second at 44100 Hz, is enough to start while decoding goes on.
  push(22050);
  EXPECT_EQ(pull(64).got, 64u);
}

// Ten frames for a period of 64, while data is still arriving, is an underrun: the sink falls back
// to state 1 with the larger reprefill threshold and wakes the controller once.
TEST_F(SinkTest, UnderrunWhileDownloadingGoesBackToPrefill) {
  g_sink.downloading = true;
  g_sink.reprefill_tenths = 50;
  push(10);
  Pull p = pull(64);
  EXPECT_EQ(p.got, 10u);
  for (uint32_t i = 10; i < 64; ++i) ASSERT_EQ(p.left[i], 0) << "padded with silence";
  EXPECT_EQ(g_sink.underruns, 1u);
  EXPECT_EQ(g_sink.state, 1);
  EXPECT_TRUE(g_sink.auto_pause_pending);
  EXPECT_TRUE(g_sink.auto_pause_started);
  EXPECT_EQ(g_sink.prefill_tenths, 50u);
  EXPECT_EQ(g_controller_wakes, 1);

  g_decoding = false;  // decoding ended while refilling: play what is there
  // The ring is empty, so this pull delivers nothing, yet it still ends the prefill and the
  // automatic pause.
  EXPECT_EQ(pull(64).got, 0u);
  EXPECT_EQ(g_sink.state, 2);
  EXPECT_TRUE(g_sink.auto_pause_over);
  EXPECT_FALSE(g_sink.auto_pause_pending);
}

// Running dry after decoding has ended is the normal end of a track: one controller wake and no
// underrun, however many empty pulls follow.
TEST_F(SinkTest, DrainedIsSignalledOnce) {
  g_decoding = false;
  push(5);
  pull(64);
  const int wakes = g_controller_wakes;
  EXPECT_EQ(wakes, 1);
  pull(64);
  EXPECT_EQ(g_controller_wakes, wakes);
  EXPECT_EQ(g_sink.underruns, 0u);
}

TEST_F(SinkTest, StoppedAndClosedPullSilenceAndCountEmptyPullsUpTo1000) {
  for (int32_t state : {0, -1}) {
    alloc(65536 * 8, 0);
    push(100);
    g_sink.state = state;
    // Five pulls more than the cap, to show that the counter stops at 1000. The 100 buffered
    // frames stay untouched, and a pull that delivers frames clears the counter.
    for (int i = 0; i < 1005; ++i) {
      Pull p = pull(16);
      ASSERT_EQ(p.got, 0u);
    }
    EXPECT_EQ(g_sink.empty_pulls, 1000u);
    EXPECT_EQ(unread(), 100u);
    g_sink.state = 2;
    pull(16);
    EXPECT_EQ(g_sink.empty_pulls, 0u);
  }
}

TEST_F(SinkTest, WaitingDecoderIsWokenOnceAQuarterIsFree) {
  alloc(8192 * 8, 0);  // a quarter: 2048 frames
  push(8191);          // full
  g_sink.decoder_waits = true;
  // There is no history here, so played frames become free at once: 2000 is short of the 2048
  // needed, and the next 48 reach it exactly.
  pull(2000);
  EXPECT_TRUE(g_sink.decoder_waits);
  EXPECT_EQ(g_decoder_wakes, 0);
  pull(48);
  EXPECT_FALSE(g_sink.decoder_waits);
  EXPECT_EQ(g_decoder_wakes, 1);
}

TEST_F(SinkTest, NextDopFollowsTheBoundary) {
  g_sink.cur_dop = 0;
  push(4);
  announce(176400, 24, 1);
  push(4);
  {
    // The inner block releases the lock before pull() takes it again.
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    EXPECT_EQ(sink_next_dop(), 0);
  }
  // Plays just up to the boundary, where the pending format takes over as the answer.
  pull(4);
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  EXPECT_EQ(sink_next_dop(), 1);
}
