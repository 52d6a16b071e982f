// Decode road: registry, DoP marker test, output-rate choice, format announcement, the
// Buffer2 commit protocol, and the decode thread running a decoder end to end (with and
// without resampling, into a ring smaller than the track, stopped while blocked).
#include "engine/decode/decode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "engine/decode/decoders.h"
#include "engine/output/output_ring.h"
#include "engine/decode/tests/decoder_harness.h"

using namespace fixtures;

namespace {

// Sets the decode state under dec_lock, so that a test can put the engine in exactly the state it
// needs without going through the calls that would lead there.
void force_state(int32_t s) {
  std::lock_guard<std::mutex> lock(dec_lock());
  dec_set_state(s);
}

// Replaces the device's rate list under the ring lock, which guards g_sink throughout these tests.
// The whole array is cleared first, so a short list after a longer one leaves no old rates behind
// its end. An empty list leaves only zeros, and then a track keeps its own rate. The caller must
// pass no more rates than the array holds.
void set_device_rates(std::initializer_list<uint32_t> rates) {
  std::lock_guard<RingLock> lock(g_out_ring.lock);
  std::memset(g_sink.rates, 0, sizeof g_sink.rates);
  size_t i = 0;
  for (uint32_t r : rates) g_sink.rates[i++] = r;
}

// Starts a plain track on the test thread: no EQ, no resampler left from an earlier test.
void plain_track(uint32_t rate, uint32_t bits) {
  // Works on a copy of the current hooks, so only the two EQ hooks are cleared and the rest stay
  // as they were installed.
  DecodeHooks h = dec_hooks();
  h.eq_start_track = nullptr;
  h.eq_process = nullptr;
  dec_set_hooks(h);
  set_device_rates({});
  // The state has to be running before decode_start_track, which changes nothing in any other
  // state.
  force_state(DECODE_RUNNING);
  decode_start_track(rate, bits, 0);
}

TEST(Decode, RegistryHoldsTheDecodersInOrder) {
  decoders_register();
  EXPECT_TRUE(dec_registered('f'));
  EXPECT_TRUE(dec_registered('p'));
  EXPECT_FALSE(dec_registered('z'));
  // A zero letter must not match, even though letters are compared as plain numbers.
  EXPECT_FALSE(dec_registered(0));
  ASSERT_NE(decoders_find('f'), nullptr);
  EXPECT_STREQ(decoders_find('f')->name, "FLAC");
  EXPECT_STREQ(decoders_find('p')->name, "PCM");
  // PCM uses the shared do-nothing stop function, so the pointer itself can be compared.
  EXPECT_EQ(decoders_find('p')->stop, &dec_stop_nothing);
}

TEST(Decode, UnknownLetterLeavesNoDecoder) {
  decoders_register();
  // Selecting a real decoder first gives the unknown letter something to clear. Without it the
  // null check below would also pass if dec_select simply ignored 'z'.
  dec_select('p', nullptr);
  testing::internal::CaptureStderr();
  dec_select('z', nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("no decoder 'z'"), std::string::npos) << log;
  std::lock_guard<std::mutex> lock(dec_lock());
  EXPECT_EQ(dec_current(), nullptr);
  EXPECT_EQ(dec_state(), DECODE_IDLE);
  EXPECT_TRUE(dec_format_pending());
}

TEST(Decode, DopMarkerTest) {
  // Builds one marker byte for each channel of each frame, the same left and right, alternating
  // between a value and its complement. With first = 0x05 the frames carry 0x05, 0xFA, 0x05 and so
  // on, because 0x05 ^ 0xFF is 0xFA.
  auto markers = [](uint32_t count, uint8_t first) {
    std::vector<uint8_t> m(2 * count);
    for (uint32_t i = 0; i < count; ++i) m[2 * i] = m[2 * i + 1] = ((i % 2) == 0) ? first : uint8_t(first ^ 0xFF);
    return m;
  };
  std::vector<uint8_t> unequal = markers(64, 0x05);
  unequal[21] = 0xFA;  // frame 10's right marker differs from its left
  std::vector<uint8_t> repeated = markers(64, 0x05);
  repeated[40] = repeated[41] = repeated[38];  // frame 20 repeats frame 19's marker
  std::vector<uint8_t> other = markers(64, 0x05);
  // Only frame 0 is wrong here. Frames 1 to 63 still alternate correctly, so one bad value must be
  // enough to refuse the block.
  other[0] = other[1] = 0x06;
  struct Case {
    const char* name;
    uint32_t rate;
    std::vector<uint8_t> m;
    uint32_t count;
    bool found;
  };
  // Each refused case breaks one condition and keeps the others good. The 32 and 31 frame cases
  // pin the minimum length, and the 0xFA case shows that the sequence may begin with either
  // marker.
  const Case cases[] = {
      {"DSD64 carrier", 176400, markers(64, 0x05), 64, true},
      {"starting with 0xFA", 352800, markers(64, 0xFA), 64, true},
      {"exactly 32 frames", 176400, markers(32, 0x05), 32, true},
      {"31 frames are too few", 176400, markers(31, 0x05), 31, false},
      {"rate below 176.4 kHz", 88200, markers(64, 0x05), 64, false},
      {"left and right differ", 176400, unequal, 64, false},
      {"a marker repeats", 176400, repeated, 64, false},
      {"not a marker value", 176400, other, 64, false},
  };
  for (const Case& c : cases) EXPECT_EQ(dop_markers_found(c.rate, c.m.data(), c.count), c.found) << c.name;
}

TEST(Decode, OutputRateChoice) {
  // A fresh dec_init is what puts resampling in its off state, and the loop below relies on that
  // too.
  ASSERT_EQ(dec_init(1), 0);  // resampling starts off
  struct Case {
    const char* name;
    bool resampling;
    uint32_t rate;
    std::vector<uint32_t> rates;
    uint32_t want;
  };
  // Rates belong together when they are multiples of the same base. For 44100 the list with 176400
  // picks that (4 x 44100) although 192000 is higher, while a list of 48000 multiples gives its
  // highest, 192000. 32000 counts with the 48000 family, so 96000 wins over 88200. A 192000 track
  // on a device that ends at 96000 comes down to 96000.
  const Case cases[] = {
      {"listed", true, 44100, {192000, 96000, 48000, 44100}, 44100},
      {"empty list", true, 44100, {}, 44100},
      {"no rate of its family: the highest", true, 44100, {192000, 96000, 48000}, 192000},
      {"highest of its family", true, 44100, {192000, 176400, 96000, 88200, 48000}, 176400},
      {"48k family", true, 32000, {88200, 96000, 44100}, 96000},
      {"above the cap", true, 192000, {96000, 88200, 48000, 44100}, 96000},
      {"resampling off plays it anyway", false, 44100, {192000, 96000, 48000}, 44100},
  };
  bool on = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.resampling && !on) {
      dec_enable_resampling();
      on = true;
    }
    // Going back to resampling off takes a full shutdown and a new init. The on flag remembers the
    // current mode, so this is done only when a case needs the other one.
    if (!c.resampling && on) {
      ASSERT_TRUE(dec_shutdown());
      ASSERT_EQ(dec_init(1), 0);
      on = false;
    }
    std::vector<uint32_t> list = c.rates;
    // The list is passed as a bare pointer, so a zero has to end it. The empty case becomes a list
    // holding just that zero.
    list.push_back(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dec_output_rate(c.rate, list.data()), c.want);
    const std::string log = testing::internal::GetCapturedStderr();
    if (!c.resampling) {
      EXPECT_NE(log.find("44100 Hz is not one this device plays and resampling is off - trying it anyway"),
                std::string::npos)
          << log;
    }
  }
  dec_output_rate(44100, nullptr);  // frees the resampler
  EXPECT_TRUE(dec_shutdown());
}

TEST(Decode, StartTrackAnnouncesTheFormatAtTheWritePosition) {
  TestRing ring;
  dec_enable_resampling();  // no decode thread: this test plays the decoder itself
  struct Case {
    const char* name;
    std::initializer_list<uint32_t> rates;
    uint32_t rate, bits;
    int dop;
    bool eq;
    uint32_t want_rate, want_bits;
  };
  // The last two numbers are the rate and depth that must be announced. Processing turns 16 bits
  // into 24, since the results no longer fit the source depth, but 24 and 32 stay and an unknown
  // depth of 0 is passed on. The DoP case asks for 176400 on a device that lists only 96000 and
  // 48000, and still keeps its rate, because resampling would destroy the markers.
  const Case cases[] = {
      {"plays as it is", {44100, 48000}, 44100, 16, 0, false, 44100, 16},
      {"16-bit resampled becomes 24", {96000, 48000}, 44100, 16, 0, false, 96000, 24},
      {"24-bit resampled stays 24", {96000, 48000}, 44100, 24, 0, false, 96000, 24},
      {"32-bit resampled stays 32", {96000}, 44100, 32, 0, false, 96000, 32},
      {"no bit depth stays 0", {96000}, 44100, 0, 0, false, 96000, 0},
      {"DoP is never resampled", {96000, 48000}, 176400, 0, 1, false, 176400, 0},
      {"EQ makes it 24", {44100}, 44100, 16, 0, true, 44100, 24},
  };
  // Static, so that the hook below can read it without a capture.
  static bool eq_on = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeHooks h;
    eq_on = c.eq;
    // The hook's answer tells the engine whether EQ will process this track. It declines DoP,
    // whose samples are not PCM.
    h.eq_start_track = [](uint32_t, bool dop, bool) { return eq_on && !dop; };
    dec_set_hooks(h);
    set_device_rates(c.rates);
    {  // a few frames already in the ring: the boundary is where the new track begins
      std::lock_guard<RingLock> lock(g_out_ring.lock);
      // A frame is 8 bytes, two 32-bit samples, so this moves the write position on by 10 frames.
      // That makes it differ from the ring's base, and the checks below can tell a boundary at the
      // write position from one at the start.
      ring_commit_write(&g_out_ring, 8 * 10);
    }
    dec_select('p', nullptr);
    EXPECT_TRUE(dec_format_pending());
    // Selecting leaves the state at selected, in which decode_start_track would do nothing and the
    // format would stay pending.
    force_state(DECODE_RUNNING);
    decode_start_track(c.rate, c.bits, c.dop);
    EXPECT_FALSE(dec_format_pending());
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    EXPECT_EQ(g_sink.boundary, g_out_ring.write);
    EXPECT_NE(g_sink.boundary, g_out_ring.base);
    EXPECT_EQ(g_sink.pend_rate, c.want_rate);
    EXPECT_EQ(g_sink.pend_bits, c.want_bits);
    EXPECT_EQ(g_sink.pend_dop, c.dop);
  }
  // Not running: nothing changes.
  force_state(DECODE_SELECTED);
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    // 1 is a rate that no track here has, so any write by the ignored call would show.
    g_sink.pend_rate = 1;
  }
  decode_start_track(48000, 16, 0);
  EXPECT_EQ(g_sink.pend_rate, 1u);
  dec_set_hooks({});
  dec_output_rate(44100, nullptr);  // frees the resampler
}

// Context for counting_fill: the two switches choose what goes wrong during the fill, and direct
// reports back where the frames were written.
struct FillCounter {
  uint32_t calls = 0;
  bool direct = false;
  bool bump_reset = false;
  bool stop = false;
};

// Writes each frame's number to both channels. It counts on from first, so the numbering stays
// unbroken even if one dec_emit is served in several blocks. The disturbance comes after the
// frames are written and before dec_emit can commit them, which is the moment the commit check has
// to cover.
void counting_fill(int32_t* dst, uint32_t first, uint32_t count, void* context, bool direct) {
  auto* f = static_cast<FillCounter*>(context);
  ++f->calls;
  f->direct = direct;
  for (uint32_t i = 0; i < count; ++i) dst[2 * i] = dst[2 * i + 1] = static_cast<int32_t>(first + i);
  if (f->bump_reset) {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    ++g_sink.reset_count;  // a reset while the frames were being written
  }
  if (f->stop) dec_stop();
}

TEST(Decode, CommitOnlyWhenNothingMovedMeanwhile) {
  // 1000 frames take 8000 bytes, so this ring never fills and no call has to wait for space on the
  // test thread.
  TestRing ring(1 << 20);
  plain_track(44100, 16);
  FillCounter ok;
  EXPECT_TRUE(dec_emit(1000, counting_fill, &ok));
  EXPECT_TRUE(ok.direct);  // no EQ, no resampler: straight into Buffer2
  std::vector<int32_t> got = ring_take_all();
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[2 * i], i);

  FillCounter reset{.bump_reset = true};
  // The frames were written but belong to the time before the reset. dec_emit has to notice the
  // changed reset_count, return false and leave the write position alone, so the ring reads as
  // empty.
  EXPECT_FALSE(dec_emit(1000, counting_fill, &reset));
  EXPECT_TRUE(ring_take_all().empty());

  FillCounter stop{.stop = true};
  // The fill stops the decoder itself, so this emit starts in the running state and finds another
  // one when it comes to commit.
  EXPECT_FALSE(dec_emit(1000, counting_fill, &stop));
  EXPECT_TRUE(ring_take_all().empty());
  EXPECT_EQ(dec_state(), DECODE_IDLE);

  // Stopped: every writer refuses at once.
  const int32_t frames[4] = {1, 2, 3, 4};
  EXPECT_FALSE(dec_store(frames, 2));
  EXPECT_FALSE(dec_write(frames, 2));
  EXPECT_TRUE(ring_take_all().empty());
}

TEST(Decode, EqRunsInBlocksOnTheStagingBuffer) {
  TestRing ring(4 << 20);
  static uint32_t largest_block = 0;
  DecodeHooks h;
  // Answering true for every track routes the frames through eq_process.
  h.eq_start_track = [](uint32_t, bool, bool) { return true; };
  // Negating in place is an EQ that is easy to check: each output sample must be the exact
  // negative of its input, so a block that was skipped or processed twice would show.
  h.eq_process = [](int32_t* frames, uint32_t count) {
    largest_block = std::max(largest_block, count);
    for (uint32_t i = 0; i < 2 * count; ++i) frames[i] = -frames[i];
  };
  dec_set_hooks(h);
  set_device_rates({});
  force_state(DECODE_RUNNING);
  decode_start_track(48000, 16, 0);
  FillCounter fill;
  EXPECT_TRUE(dec_emit(5000, counting_fill, &fill));
  // With EQ on, the fill must not write into the ring directly, because the frames still have to
  // be changed before they are committed.
  EXPECT_FALSE(fill.direct);
  std::vector<int32_t> in(2 * 7000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int32_t>(i);
  EXPECT_TRUE(dec_write(in.data(), 7000));
  const std::vector<int32_t> got = ring_take_all();
  ASSERT_EQ(got.size(), 2u * 12000);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[2 * i], -i);
  // The second write starts after 5000 frames of two samples each, hence the offset of 10000.
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(got[10000 + i], -in[i]);
  // Neither the 5000 nor the 7000 frames may reach the EQ in one piece. 2048 frames is the largest
  // block it is given.
  EXPECT_EQ(largest_block, 2048u);
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    EXPECT_EQ(g_sink.pend_bits, 24u);
  }
  dec_set_hooks({});
  force_state(DECODE_IDLE);
}

// --- the decode thread ---

std::mutex wake_mutex;
std::condition_variable wake_cv;
// Guarded by wake_mutex while the decode thread may be counting.
int controller_wakes = 0;

// Installed as the controller_wake hook. The count is kept rather than just notifying, so a wake
// that comes before play() starts to wait is not lost.
void count_controller_wake() {
  std::lock_guard<std::mutex> lock(wake_mutex);
  ++controller_wakes;
  wake_cv.notify_all();
}

// Runs the real decode thread for each test, with the input coming from memory and the test thread
// taking the part of the render side and the controller.
class DecodeThread : public testing::Test {
 protected:
  void SetUp() override {
    controller_wakes = 0;
    DecodeHooks h;
    h.controller_wake = count_controller_wake;
    h.read_some = memory_input_read;
    // The hooks go in before dec_init, so they are in place for the thread from its start.
    dec_set_hooks(h);
    ASSERT_EQ(dec_init(1), 0);
  }
  void TearDown() override {
    // The shutdown comes first, so the hooks are cleared only after decoding has been told to end.
    EXPECT_TRUE(dec_shutdown());
    dec_set_hooks({});
  }

  // Lets the selected decoder run, playing the render side: drains the ring and wakes a
  // decoder that waits for space, until decoding has ended.
  std::vector<int32_t> play(const Bytes& bytes, char letter = 'p', TrackFormat format = {}) {
    memory_input_set(bytes);
    dec_select(letter, &format);
    force_state(DECODE_RUNNING);
    dec_wake();
    std::vector<int32_t> out;
    for (;;) {
      // The state is read before the ring is drained. Once decoding has ended nothing more is
      // committed, so the drain that follows takes the last frames. Read after the drain, it could
      // miss frames committed in between.
      const bool ended = dec_state() != DECODE_RUNNING;
      bool waits = false;
      {
        std::lock_guard<RingLock> lock(g_out_ring.lock);
        // A run is one contiguous stretch, so data that wraps round the end of the ring takes more
        // than one pass. Runs are in bytes, and run / 4 turns them into 32-bit samples.
        while (uint64_t run = ring_readable_run(&g_out_ring)) {
          const auto* p = reinterpret_cast<const int32_t*>(g_out_ring.read);
          out.insert(out.end(), p, p + run / 4);
          ring_advance_read(&g_out_ring, run);
        }
        // The flag is taken and cleared under the lock that covered the drain, so the space is
        // already free when the wake goes out. A decoder that starts to wait later sets it again
        // for the next pass.
        waits = g_sink.decoder_waits;
        g_sink.decoder_waits = false;
      }
      if (waits) dec_wake();
      if (ended) break;
      std::this_thread::yield();
    }
    // The end shows in the state, but the controller's wake may still be on its way. Waiting for
    // it proves that it comes and keeps it from being counted in a later run.
    std::unique_lock<std::mutex> lock(wake_mutex);
    wake_cv.wait(lock, [] { return controller_wakes > 0; });
    return out;
  }
};

TEST_F(DecodeThread, PlaysATrackThroughARingSmallerThanTheTrack) {
  TestRing ring(64 * 1024);  // 8191 frames, the track has 100000
  set_device_rates({});
  const PcmLayout layout{.rate = 44100, .bits = 16, .channels = 2, .frames = 100000};
  // The track is about 12 times the size of the ring, so decoding has to sleep for space and wrap
  // many times. Comparing every sample shows that nothing is lost or repeated at those points.
  const std::vector<int32_t> got = play(make_wav(layout));
  EXPECT_EQ(dec_state(), DECODE_FINISHED);
  EXPECT_EQ(got, expected_frames(layout));
}

TEST_F(DecodeThread, ResampledTrackEndsAtExactlyItsLengthTimesTheRatio) {
  TestRing ring(4 << 20);
  dec_enable_resampling();
  struct Case {
    uint32_t from, to, frames;
    char letter;
  };
  const Case cases[] = {{44100, 96000, 44101, 'p'}, {96000, 44100, 30000, 'f'}, {48000, 44100, 777, 'p'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << ", '" << c.letter << "'");
    // play() waits for a count above zero, so a wake left from the previous case would let it
    // return too early.
    controller_wakes = 0;
    set_device_rates({c.to});
    const Bytes bytes = c.letter == 'p' ? make_wav({.rate = c.from, .bits = 24, .channels = 2, .frames = c.frames})
                                        : make_flac({.rate = c.from, .bits = 24, .channels = 2, .frames = c.frames});
    const std::vector<int32_t> got = play(bytes, c.letter);
    EXPECT_EQ(dec_state(), DECODE_FINISHED);
    // Rounds to the nearest frame. 44101 frames from 44100 to 96000 Hz give 96002.18, so 96002,
    // and 777 frames from 48000 to 44100 Hz give 713.87, so 714. A resampler that kept its tail or
    // padded the end would miss these counts.
    const uint64_t want = (uint64_t{c.frames} * c.to + c.from / 2) / c.from;
    EXPECT_EQ(got.size() / 2, want);
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    EXPECT_EQ(g_sink.pend_rate, c.to);
    EXPECT_EQ(g_sink.pend_bits, 24u);
  }
}

TEST_F(DecodeThread, BrokenTrackFails) {
  TestRing ring(1 << 20);
  // An AIFF marked with a compression type that the PCM decoder does not play, so it fails in the
  // header.
  const Bytes bad = make_aiff({.frames = 100}, "ima4");
  testing::internal::CaptureStderr();
  const std::vector<int32_t> got = play(bad);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(dec_state(), DECODE_FAILED);
  EXPECT_TRUE(dec_format_pending());  // it never announced a format
}

TEST_F(DecodeThread, StopDuringABlockedWriteCommitsNothingMore) {
  TestRing ring(64 * 1024);
  set_device_rates({});
  memory_input_set(make_wav({.rate = 44100, .bits = 16, .channels = 2, .frames = 100000}));
  dec_select('p', nullptr);
  force_state(DECODE_RUNNING);
  dec_wake();
  // Wait until the decoder has filled the ring and sleeps for space.
  for (;;) {
    // The lock is taken anew on each pass, so the decoder can get it in between to commit frames
    // and set its flag.
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    if (g_sink.decoder_waits) break;
  }
  uint64_t unread = 0;
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    unread = ring_unread(&g_out_ring);
    // free some space, as a render pull would, without waking the decoder
    ring_advance_read(&g_out_ring, 8 * 1000);
    // Now holds what must still be unread at the end: the full ring less the 1000 frames just
    // taken. Those 1000 frames of free space matter, since a decoder that overlooked the stop
    // would have room to commit into.
    unread -= 8 * 1000;
  }
  dec_stop();
  // A new select waits for the old step to leave; afterwards nothing more was committed.
  dec_select('p', nullptr);
  std::lock_guard<RingLock> lock(g_out_ring.lock);
  EXPECT_EQ(ring_unread(&g_out_ring), unread);
  // A flag left set would make the render side wake a decoder that no longer waits.
  EXPECT_FALSE(g_sink.decoder_waits);
  EXPECT_EQ(dec_state(), DECODE_SELECTED);
  EXPECT_EQ(controller_wakes, 0);  // a stop is not an end of track
}

}  // namespace
