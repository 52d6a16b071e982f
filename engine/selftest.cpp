// The engine self-test (see selftest.h).
#include "engine/selftest.h"

#include <FLAC/stream_decoder.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/decode/mp4_index.h"
#include "engine/engine_log.h"
#include "engine/input/net_input.h"
#include "engine/input/stream_open.h"
#include "engine/output/output_ring.h"
#include "platform/net.h"
#include "platform/system.h"

namespace {

// Frames asked of each pull. Output buffers are sized from it as frames x 2 channels x container
// bytes, so 4096 frames at 4 bytes make 32768 bytes.
constexpr uint32_t kPullFrames = 4096;
constexpr uint64_t kRingBytes = 64ull << 20;     // the test thread keeps it drained
constexpr uint64_t kBuffer1Bytes = 64ull << 20;
// Ten minutes. The pull loops compare the clock with it just after a pull that gave nothing, so a
// decode that keeps delivering frames is not cut off.
constexpr uint64_t kTimeLimitMs = 600000;

// Owns one OpenSSL digest context from construction to destruction, which is why copying is
// deleted: two objects would free the same context.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Ends the digest. The context is not initialised again afterwards, so one object serves for one
  // digest and update() must not follow.
  void final(uint8_t out[16]) {
    unsigned int len = 16;
    EVP_DigestFinal_ex(ctx_, out, &len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Each step writes two digits and a terminator, and the next step overwrites that terminator. The
// last one lands in out[32], hence the 33 bytes.
void hex(const uint8_t* d, char out[33]) {
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
}

// Only s is lowered before the comparison, so the prefix must be given in lower case.
bool starts_nocase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

void wait_ms(uint32_t ms) { platform::sleep_ms(ms); }

// An independent decode of the FLAC bytes the engine reads, for files of more than two
// channels: the file's MD5 covers every channel while the engine plays the first two, so
// libFLAC checks the whole file against its MD5 and digests the channels played, in the
// layout the FLAC MD5 uses. The engine's reads are copied in (decode thread) and a
// thread of its own pulls them.
class FlacReference {
 public:
  // Starts the worker at once. It may already be waiting in peek() before the first feed(), so the
  // other members must be ready by then.
  FlacReference() : thread_([this] { run(); }) {}
  // Closing the input first lets a worker that waits for data see the end and return. Joining
  // without that could wait for ever, and the join must come before the members the worker uses
  // are destroyed.
  ~FlacReference() {
    finish_input();
    thread_.join();
  }
  FlacReference(const FlacReference&) = delete;
  FlacReference& operator=(const FlacReference&) = delete;

  // Decode thread: bytes the engine read; ended: the input is over.
  void feed(const void* bytes, uint64_t n, bool ended) {
    // The limit is tested before the copy, not after, so the queue can exceed kQueueBytes by up to
    // one read. A read is never split.
    std::unique_lock<std::mutex> lock(mutex_);
    space_.wait(lock, [this] { return queued_ < kQueueBytes || closed_; });
    // Closed also means that the worker has stopped, perhaps early on a bad file. The bytes are
    // then dropped, so the engine's decode thread is not held up by a reference that no longer
    // reads.
    if (closed_) return;
    const auto* b = static_cast<const uint8_t*>(bytes);
    queue_.insert(queue_.end(), b, b + n);
    queued_ += n;
    if (ended) closed_ = true;
    data_.notify_one();
  }
  // May be called more than once, and is: by the test before result() and again by the destructor.
  // Both conditions are signalled because either side may be waiting.
  void finish_input() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    data_.notify_one();
    space_.notify_one();
  }
  // After finish_input: whether the whole file matched its MD5, and the digest of the
  // played channels.
  bool result(uint8_t digest[16], uint32_t* channels) {
    // Blocks until the worker has finished, so the input must have been closed first. The worker
    // sets channels_ and file_ok_ without the lock; seeing done_ under the lock is what makes them
    // readable here.
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait(lock, [this] { return done_; });
    std::memcpy(digest, digest_, 16);
    *channels = channels_;
    return file_ok_;
  }

 private:
  static constexpr uint64_t kQueueBytes = 8ull << 20;

  // The worker's whole life: look at the first four bytes to choose native or Ogg framing, decode
  // to the end through the callbacks, then publish the digest and the verdict.
  void run() {
    FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
    // libFLAC takes this setting only before the decoder is initialised.
    FLAC__stream_decoder_set_md5_checking(d, true);
    uint8_t magic[4] = {};
    // The bytes stay queued, because the decoder has to read the stream from its very start. An
    // input under four bytes leaves zeros in magic and counts as not Ogg.
    peek(magic, sizeof magic);
    const bool ogg = std::memcmp(magic, "OggS", 4) == 0;
    const auto status = !d ? FLAC__STREAM_DECODER_INIT_STATUS_MEMORY_ALLOCATION_ERROR
                        : ogg ? FLAC__stream_decoder_init_ogg_stream(d, read_cb, nullptr, nullptr, nullptr, nullptr,
                                                                  write_cb, nullptr, error_cb, this)
                            : FLAC__stream_decoder_init_stream(d, read_cb, nullptr, nullptr, nullptr, nullptr,
                                                               write_cb, nullptr, error_cb, this);
    // When initialisation fails file_ok_ keeps its false, and the steps below still run so that
    // result() does not wait for ever.
    if (status == FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(d);
      // finish() is where libFLAC compares its digest of all channels with the file's.
      file_ok_ = FLAC__stream_decoder_finish(d) && decoded && !errors_;
    }
    if (d) FLAC__stream_decoder_delete(d);
    // The digest is completed before done_ is set, under the same lock, so a caller woken in
    // result() finds it ready. Setting closed_ and signalling space_ frees a feed() that is
    // waiting on a full queue.
    std::lock_guard<std::mutex> lock(mutex_);
    played_.final(digest_);
    queue_.clear();
    closed_ = done_ = true;
    space_.notify_one();
    done_cv_.notify_all();
  }

  // The first n bytes without taking them (fewer when the input is shorter).
  void peek(uint8_t* dst, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait is for n bytes together, not for any data, since one read may bring fewer than the
    // magic needs.
    data_.wait(lock, [&] { return queue_.size() >= n || closed_; });
    std::copy_n(queue_.begin(), std::min(n, queue_.size()), dst);
  }

  // libFLAC's pull for more input. It hands over what is queued, up to the size asked for, and
  // makes room for feed().
  static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                               void* self) {
    auto* r = static_cast<FlacReference*>(self);
    std::unique_lock<std::mutex> lock(r->mutex_);
    // The wait ends with an empty queue only when the input is closed. A count of zero below
    // therefore means the true end, and bytes still queued at closing are delivered first.
    r->data_.wait(lock, [r] { return !r->queue_.empty() || r->closed_; });
    const size_t n = std::min(*bytes, r->queue_.size());
    std::copy_n(r->queue_.begin(), n, buffer);
    r->queue_.erase(r->queue_.begin(), r->queue_.begin() + static_cast<std::ptrdiff_t>(n));
    r->queued_ -= n;
    r->space_.notify_one();
    *bytes = n;
    return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }

  // Adds one decoded block to the digest of the played channels: samples interleaved by channel,
  // each in the fewest whole bytes that hold it, low byte first. engine_selftest() lays out the
  // engine's output the same way, so the two digests can be compared.
  static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* self) {
    auto* r = static_cast<FlacReference*>(self);
    const uint32_t channels = frame->header.channels == 1 ? 1 : 2;
    // Rounded up to whole bytes: 16 bits take 2, and 20 bits take (20 + 7) / 8 = 3.
    const uint32_t bytes = (frame->header.bits_per_sample + 7) / 8;
    // The file's full channel count, not the one or two digested.
    r->channels_ = frame->header.channels;
    std::vector<uint8_t> out(size_t{frame->header.blocksize} * channels * bytes);
    uint8_t* p = out.data();
    for (uint32_t i = 0; i < frame->header.blocksize; ++i)
      for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t b = 0; b < bytes; ++b) *p++ = static_cast<uint8_t>(static_cast<uint32_t>(buffer[c][i]) >> (8 * b));
    r->played_.update(out.data(), out.size());
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  // libFLAC reports a damaged spot here and may carry on, so the flag is kept and fails the file
  // at the end.
  static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self) {
    static_cast<FlacReference*>(self)->errors_ = true;
  }

  // Guards the queue, its byte count, closed_ and done_. The running digest and errors_ belong to
  // the worker alone until it is done.
  std::mutex mutex_;
  // data_ wakes the worker, space_ wakes feed(), and done_cv_ wakes result().
  std::condition_variable data_, space_, done_cv_;
  std::deque<uint8_t> queue_;
  uint64_t queued_ = 0;
  bool closed_ = false;
  Md5 played_;
  uint8_t digest_[16] = {};
  uint32_t channels_ = 0;
  bool file_ok_ = false, errors_ = false, done_ = false;
  // Declared last on purpose: members are built in order of declaration, and the thread starts
  // using the ones above as soon as it exists.
  std::thread thread_;
};

// The engine's reads, copied to the FLAC reference while one is set (decode thread).
FlacReference* g_reference = nullptr;

// Stands in for the decoder's read function. A read with neither bytes nor an end is not passed
// on. The end is passed on with an empty read; when the last bytes and at_end come together, they
// go in as plain data and a later empty read or finish_input() closes the reference.
uint64_t read_and_copy(void* dst, uint64_t n, bool* at_end) {
  const uint64_t got = input_read_some(dst, n, at_end);
  if (g_reference && (got > 0 || *at_end)) g_reference->feed(dst, got, got == 0);
  return got;
}

// --- the output ring's jump test ---

uint32_t jump_failures = 0;
uint64_t pattern_next = 0;  // the next pattern frame to write

// Prints failures only, and lets the test go on so that one run shows each check that fails.
void jump_check(bool ok, const char* name) {
  if (ok) return;
  std::printf("selftest: jump: FAIL %s\n", name);
  ++jump_failures;
}

// Writes the next frames of the pattern (k, ~k) until count are written or the ring is
// full; the number written. Output ring lock held.
uint64_t fill_pattern(uint64_t count) {
  // The ring is written in contiguous runs, so a fill that passes the end of the storage takes
  // more than one round.
  uint64_t done = 0;
  while (done < count) {
    const uint64_t run = std::min<uint64_t>(ring_writable_run(&g_out_ring) / kFrameBytes, count - done);
    // No room for a whole frame: the ring is full, and the caller gets fewer frames than it asked
    // for.
    if (run == 0) break;
    // Taken afresh in each round, because the commit below moves the write position and may wrap
    // it.
    auto* f = reinterpret_cast<int32_t*>(g_out_ring.write);
    for (uint64_t i = 0; i < run; ++i, ++pattern_next) {
      // The right channel is the complement of the left, so swapped channels or a shift by one
      // sample cannot pass for the right frame.
      f[2 * i] = static_cast<int32_t>(pattern_next);
      f[2 * i + 1] = static_cast<int32_t>(~pattern_next);
    }
    ring_commit_write(&g_out_ring, run * kFrameBytes);
    done += run;
  }
  return done;
}

// Pulls n frames as a render thread would and compares them with the pattern from first.
bool read_pattern(uint64_t first, uint64_t n) {
  // The output ring lock must be held by the caller, as for the filling side.
  std::vector<int32_t> out(2 * kPullFrames);
  bool ok = true;
  for (uint64_t done = 0; done < n;) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kPullFrames, n - done));
    bool hold = false;
    const uint32_t got = sink_fill(reinterpret_cast<uint8_t*>(out.data()), want, 4, &hold);
    // A short pull ends the read at once, whereas a wrong sample only marks it failed. Pulling on
    // keeps the play position where the later checks expect it.
    if (got != want) return false;
    for (uint32_t i = 0; i < got; ++i) {
      const uint64_t k = first + done + i;
      if (out[2 * i] != static_cast<int32_t>(k) || out[2 * i + 1] != static_cast<int32_t>(~k)) ok = false;
    }
    done += got;
  }
  return ok;
}

bool sink_decoding() { return true; }

// Works through a fixed story of writes, pulls and jumps, in which each check depends on the
// position the previous ones left. Adding or removing a pull shifts the numbers in the checks that
// follow.
int selftest_jump() {
  jump_failures = 0;
  pattern_next = 0;
  // 524288 bytes at 8 bytes a frame are 65536 frames, and the history limit of a quarter is 16384
  // frames.
  ring_alloc(&g_out_ring, 524288);
  ring_set_history(&g_out_ring, 524288 / 4);
  SinkHooks hooks;
  hooks.decoding = sink_decoding;
  sink_set_hooks(hooks);
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    g_sink = SinkState{};
    g_sink.state = 2;
    g_sink.cur_rate = g_sink.pend_rate = 44100;
    g_sink.gain_left = g_sink.gain_right = 65536;
    LockedRing& r = g_out_ring;
    // Frames 0 to 39999 go in and 30000 come out, leaving 10000 unread. The history then reaches
    // back to frame 30000 - 16384 = 13616.
    fill_pattern(40000);
    jump_check(read_pattern(0, 30000), "first play");
    jump_check(ring_history(&r) / kFrameBytes == 16384, "history capped at a quarter");
    // One frame of the storage stays unused when the ring is full, which is the extra frame on the
    // right-hand side.
    jump_check(r.size - ring_unread(&r) - ring_history(&r) == ring_free_space(&r) + kFrameBytes,
               "space leaves out the history");
    // From 30000 back to 20000, then ten frames on to 20010. The oldest kept frame is still 13616,
    // so 20010 - 13616 = 6394 is the furthest step back and 6395 must be refused.
    jump_check(sink_jump(-10000) && read_pattern(20000, 10), "back 10000");
    jump_check(!sink_jump(-6395), "back past the history refused");
    jump_check(sink_jump(-6394) && read_pattern(13616, 1), "back to the oldest kept frame");
    jump_check(!sink_jump(-2), "back again past it refused");
    // The position is 13617 with audio decoded up to 40000, so a jump of 26383 would land on the
    // write position, where there is nothing to play. 26381 lands on 39998.
    jump_check(!sink_jump(26383), "ahead past the decoded audio refused");
    jump_check(sink_jump(26381) && read_pattern(39998, 1), "ahead to the last decoded frame but one");
    // The next track begins at the write position, frame 40000, while the play position is 39999.
    // A jump ahead by one would cross into it.
    g_sink.boundary = r.write;
    fill_pattern(1000);
    jump_check(!sink_jump(1), "ahead onto the next track refused");
    // Reads frame 39999 of the old track and 40000 to 40004 of the new one. Crossing the boundary
    // drops the old track's history, so exactly five frames lie behind.
    jump_check(read_pattern(39999, 6), "across the boundary");
    jump_check(ring_history(&r) / kFrameBytes == 5, "history restarts at the new track");
    jump_check(!sink_jump(-6), "back into the previous track refused");
    jump_check(sink_jump(-5) && read_pattern(40000, 3), "back to the new track's start");
    // Asks for more than can fit. The writer has to stop short of the three frames of history,
    // 40000 to 40002, which the jump back below then replays.
    fill_pattern(65536);
    jump_check(ring_free_space(&r) == 0, "buffer full");
    jump_check((ring_unread(&r) + ring_history(&r)) / kFrameBytes == 65535, "unread + history = storage");
    jump_check(sink_jump(-3) && read_pattern(40000, 3), "history intact after the writer filled up");
    jump_check(read_pattern(40003, 30000), "long play");
    // The position is 40003 + 30000 = 70003, and 16384 frames back from there is 53619.
    jump_check(ring_history(&r) / kFrameBytes == 16384 && sink_jump(-16384) && read_pattern(53619, 1),
               "history follows the play position");
  }
  sink_reset();
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    jump_check(ring_history(&g_out_ring) == 0 && ring_unread(&g_out_ring) == 0 && !sink_jump(-1) && !sink_jump(1),
               "cleared");
  }
  // A track change the device must be reopened for: the ending track plays out, the
  // device gets its periods of silence, then the pull holds for the reopen.
  struct Drain {  // the next track's format
    uint32_t rate, bits;
    int32_t dop;
    bool native;
  };
  // 96 kHz; 24-bit on a native device; DoP
  for (const Drain d : {Drain{96000, 16, 0, false}, Drain{44100, 24, 0, true}, Drain{44100, 0, 1, false}}) {
    sink_reset();
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    SinkState& k = g_sink;
    k.state = 2;
    k.cur_rate = 44100;
    k.cur_bits = 16;
    k.cur_dop = 0;
    k.dev_rate = 44100;
    k.dev_src_bits = 16;
    k.dev_dop = 0;
    k.dev_native = d.native;
    // Two periods of silence are due. The pull that ends the track counts as the first when its
    // rest is silent, one wholly silent pull follows, and the third pull asks for the reopen.
    k.drain_periods = 2;
    k.empty_pulls = 0;
    const uint64_t first = pattern_next;
    fill_pattern(100);
    // Marks the end of the 100-frame track. The pending format set next belongs to the 50 frames
    // written after this point.
    k.boundary = g_out_ring.write;
    k.pend_rate = d.rate;
    k.pend_bits = d.bits;
    k.pend_dop = d.dop;
    const uint64_t next_first = pattern_next;
    fill_pattern(50);
    jump_check(read_pattern(first, 64), "drain: the ending track");
    std::vector<int32_t> out(2 * 64);
    // Filled with a value that is not silence, so the zeros checked below must have been written
    // by the pull itself.
    std::memset(out.data(), 0x55, out.size() * 4);
    bool hold = true;
    uint32_t got = sink_fill(reinterpret_cast<uint8_t*>(out.data()), 64, 4, &hold);
    // 100 frames less the 64 already read leave 36. The pull must report only those, although it
    // also fills the other 28 frames with zeros.
    bool ok = got == 36 && !hold;
    for (uint32_t i = 0; i < 64 && ok; ++i) {
      const uint64_t f = first + 64 + i;
      ok = i < 36 ? out[2 * i] == static_cast<int32_t>(f) && out[2 * i + 1] == static_cast<int32_t>(~f)
                  : out[2 * i] == 0 && out[2 * i + 1] == 0;
    }
    jump_check(ok, "drain: the track's last frames, then silence");
    got = sink_fill(reinterpret_cast<uint8_t*>(out.data()), 64, 4, &hold);
    // The current format must still be the old one here. Changing it before the silence has been
    // played would end the drain early.
    jump_check(got == 0 && !hold && k.cur_rate == 44100 && k.cur_bits == 16,
               "drain: one more period of silence, the device left open");
    got = sink_fill(reinterpret_cast<uint8_t*>(out.data()), 64, 4, &hold);
    jump_check(got == 0 && hold && k.cur_rate == d.rate && k.cur_bits == d.bits && k.cur_dop == d.dop,
               "drain: then held for the reopen");
    // Plays the part of the device having been reopened in the new format, after which the same
    // pull must go through.
    k.dev_rate = d.rate;
    k.dev_src_bits = d.bits;
    k.dev_dop = d.dop;
    got = sink_fill(reinterpret_cast<uint8_t*>(out.data()), 64, 4, &hold);
    if (d.dop) {
      const uint32_t v = static_cast<uint32_t>(out[0]);
      // As DoP the top byte becomes a marker and the low byte is dropped, so only the 16 bits
      // between them can be compared with the pattern. Either marker may come first.
      jump_check(got == 50 && !hold && (v >> 24 == 0x05 || v >> 24 == 0xFA) &&
                     (v & 0xFFFF00u) == (static_cast<uint32_t>(next_first) & 0xFFFF00u),
                 "drain: the DoP track from its first frame, as DoP");
    } else {
      bool same = got == 50 && !hold;
      for (uint32_t i = 0; i < 50 && same; ++i)
        same = out[2 * i] == static_cast<int32_t>(next_first + i) &&
               out[2 * i + 1] == static_cast<int32_t>(~(next_first + i));
      jump_check(same, "drain: the next track from its first frame");
    }
  }
  sink_reset();
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    SinkState& k = g_sink;
    k.state = 2;
    k.cur_rate = 44100;
    k.dev_rate = 44100;
    k.dev_src_bits = 0;
    k.dev_native = false;
    k.dev_dop = 0;
    // The device has already played five empty pulls when the new track arrives, so its buffers
    // hold silence and no drain is needed: the first pull must hold at once.
    k.empty_pulls = 5;
    // Set while the ring is empty, so the pull stands on the boundary before it has read a frame.
    k.boundary = g_out_ring.write;
    k.pend_rate = 96000;
    k.pend_dop = 0;
    fill_pattern(10);
    std::vector<int32_t> out(2 * 64);
    bool hold = false;
    const uint32_t got = sink_fill(reinterpret_cast<uint8_t*>(out.data()), 64, 4, &hold);
    jump_check(got == 0 && hold, "drain: none after silence");
  }
  // The decoders' DoP detector.
  uint8_t markers[128];
  // One marker byte for each sample, left and right in turn. Both channels of a frame carry the
  // same marker, and it alternates from frame to frame.
  for (int i = 0; i < 64; ++i) markers[2 * i] = markers[2 * i + 1] = i % 2 ? 0xFA : 0x05;
  jump_check(dop_markers_found(176400, markers, 64) && dop_markers_found(352800, markers, 32), "DoP markers: found");
  jump_check(!dop_markers_found(96000, markers, 64) && !dop_markers_found(176400, markers, 31),
             "DoP markers: not below 176.4 kHz, not on under 32 frames");
  uint8_t broken[128];
  std::memcpy(broken, markers, sizeof broken);
  // Index 21 is the right channel of frame 10, so the left channel's markers stay correct and the
  // right one's are broken.
  broken[21] = 0x11;
  jump_check(!dop_markers_found(176400, broken, 64), "DoP markers: one channel without");
  std::memcpy(broken, markers, sizeof broken);
  // Indexes 20 to 23 are frames 10 and 11. Frame 10 already had 0x05, so giving it to frame 11 as
  // well repeats the marker.
  broken[20] = broken[21] = broken[22] = broken[23] = 0x05;
  jump_check(!dop_markers_found(176400, broken, 64), "DoP markers: not alternating");
  sink_reset();
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    // Puts back the device fields that the cases above set by hand, so they do not reach whatever
    // uses the sink next.
    g_sink.dev_rate = g_sink.dev_valid_bits = g_sink.dev_src_bits = 0;
    g_sink.dev_dop = 0;
    g_sink.dev_native = false;
  }
  ring_free(&g_out_ring);
  std::printf("selftest: jump: %s (%u failures)\n", jump_failures ? "FAIL" : "PASS", jump_failures);
  std::fflush(stdout);
  return jump_failures ? 1 : 0;
}

// --- the sample packing test ---

uint32_t lcg_state = 12345;
// A fixed sequence with unsigned wrap-around. The pack test resets the seed, so each run uses the
// same samples and a failure can be repeated.
uint32_t lcg() { return lcg_state = lcg_state * 1664525u + 1013904223u; }

bool sink_not_decoding() { return false; }

// The container bytes of one 32-bit sample.
void put_sample(std::vector<uint8_t>& out, uint32_t v, uint32_t container) {
  // Keeps the top bytes of the sample, low byte first. For 0x12345678 in 3 bytes, b runs from 1 to
  // 3 and gives 56 34 12.
  for (uint32_t b = 4 - container; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

// Gains are in 16.16 fixed point, so 65536 is unity and 32768 is half.
struct PackMode {
  const char* name;
  int32_t left, right;
  bool invert, dop;
};

// What the packing must make of the frames by its rules, followed by 3 frames of silence;
// marker: the DoP marker of the first frame.
std::vector<uint8_t> pack_reference(const std::vector<int32_t>& in, uint32_t container, const PackMode& m,
                                    uint8_t marker) {
  std::vector<uint8_t> out;
  const size_t frames = in.size() / 2;
  for (size_t f = 0; f < frames + 3; ++f) {
    for (int c = 0; c < 2; ++c) {
      uint32_t v = 0;
      // Volume does not scale DoP, whose bits are not a number. Only a gain of zero on both sides
      // mutes it, by sending the 0x69 idle pattern, and silence keeps its alternating markers too.
      if (m.dop) {
        const bool silent = f >= frames || (m.left == 0 && m.right == 0);
        uint32_t dsd = silent ? 0x696900u : static_cast<uint32_t>(in[2 * f + c]) & 0xFFFF00u;
        // Inverting DSD flips its 16 data bits. The marker byte is added afterwards and stays as
        // it is.
        if (!silent && m.invert) dsd ^= 0xFFFF00u;
        v = uint32_t{marker} << 24 | dsd;
      } else if (f < frames) {
        const int64_t g = c == 0 ? m.left : m.right;
        // Unity skips the multiplication. Otherwise the shift rounds downwards: -3 at half gain is
        // -98304 >> 16, which gives -2 and not -1.
        int64_t x = g == 65536 ? in[2 * f + c] : (int64_t{in[2 * f + c]} * g) >> 16;
        if (m.invert) x = -x;
        // Negating the lowest 32-bit value gives 2147483648, one more than fits, so it is limited
        // to 2147483647.
        x = std::min<int64_t>(std::max<int64_t>(x, INT32_MIN), INT32_MAX);
        v = static_cast<uint32_t>(static_cast<int32_t>(x));
      }
      put_sample(out, v, container);
    }
    if (m.dop) marker = marker == 0x05 ? 0xFA : 0x05;
  }
  return out;
}

// Empties the ring and writes the frames into it. Output ring lock held.
void ring_put(const std::vector<int32_t>& frames) {
  // With the three positions back at the base there is neither unread audio nor history, and each
  // case starts from the same place. The frames must fit in the ring: nothing drains it here, and
  // the loop goes on until they are all written.
  g_out_ring.read = g_out_ring.write = g_out_ring.hist_start = g_out_ring.base;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(frames.data());
  uint64_t left = frames.size() * 4;
  while (left > 0) {
    const uint64_t run = std::min(ring_writable_run(&g_out_ring), left);
    std::memcpy(g_out_ring.write, src, run);
    ring_commit_write(&g_out_ring, run);
    src += run;
    left -= run;
  }
}

int selftest_pack() {
  uint32_t cases = 0, failures = 0;
  lcg_state = 12345;
  // 32896 bytes are 4112 frames, a little more than the largest block written here, 4096 frames.
  ring_alloc(&g_out_ring, 32896);
  SinkHooks hooks;
  hooks.decoding = sink_not_decoding;
  sink_set_hooks(hooks);
  const PackMode modes[] = {{"PCM unity", 65536, 65536, false, false},   {"PCM volume", 32768, 49152, false, false},
                            {"PCM inverted", 65536, 65536, true, false}, {"PCM volume inverted", 16384, 16384, true, false},
                            {"PCM muted", 0, 0, false, false},           {"DoP", 65536, 65536, false, true},
                            {"DoP inverted", 65536, 65536, true, true},  {"DoP muted", 0, 0, false, true}};
  // Short and odd counts sit beside round ones, so that leftovers after any block-wise packing are
  // tested as well as the blocks.
  const uint32_t counts[] = {1, 2, 3, 7, 255, 256, 257, 1000, 1001, 4093};
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    g_sink = SinkState{};
    for (const uint32_t container : {2u, 3u, 4u}) {
      for (const PackMode& m : modes) {
        for (const uint32_t n : counts) {
          ++cases;
          // Full-range random samples, so that limiting and each byte of the container are
          // exercised.
          std::vector<int32_t> frames(2 * size_t{n});
          for (int32_t& v : frames) v = static_cast<int32_t>(lcg());
          ring_put(frames);
          g_sink.state = 2;
          g_sink.boundary = nullptr;
          g_sink.cur_rate = 44100;
          g_sink.cur_dop = m.dop ? 1 : 0;
          g_sink.gain_left = m.left;
          g_sink.gain_right = m.right;
          g_sink.invert = m.invert;
          const size_t bytes = (size_t{n} + 3) * 2 * container;
          // One byte more than the pull may write. It must still hold 0xAA afterwards, which shows
          // an overrun of even one byte.
          std::vector<uint8_t> out(bytes + 1, 0xAA);
          bool hold = false;
          // Asks for three frames more than the ring holds. The pull should report n and fill the
          // rest with silence, which the reference includes.
          const uint32_t got = sink_fill(out.data(), n + 3, container, &hold);
          bool failed = false;
          if (got != n) {
            std::printf("selftest: pack: FAIL %s, %u-byte, %u frames: wrote %u\n", m.name, container, n, got);
            failed = true;
          }
          // The top byte of the first left sample. The reference continues from the marker found
          // here, because either of the two may come first.
          const uint8_t marker = out[container - 1];
          if (m.dop && marker != 0x05 && marker != 0xFA) {
            std::printf("selftest: pack: FAIL %s, %u-byte: no DoP marker\n", m.name, container);
            failed = true;
          }
          const std::vector<uint8_t> want = pack_reference(frames, container, m, marker);
          if (!failed && std::memcmp(out.data(), want.data(), bytes) != 0) {
            std::printf("selftest: pack: FAIL %s, %u-byte, %u frames: output differs\n", m.name, container, n);
            failed = true;
          }
          if (out[bytes] != 0xAA) {
            std::printf("selftest: pack: FAIL %s, %u-byte, %u frames: wrote past the end\n", m.name, container, n);
            failed = true;
          }
          // Adds one for the case, however many of its checks failed.
          failures += failed;
        }
      }
    }
    // Volume with dither to 16 and 24 valid bits.
    for (const uint32_t bits : {16u, 24u}) {
      ++cases;
      std::vector<int32_t> frames(2 * 4096);
      for (int32_t& v : frames) v = static_cast<int32_t>(lcg());
      // Frame 5 is made digital silence, which must come out as exact zero: dither may not be
      // added to it.
      frames[10] = frames[11] = 0;
      ring_put(frames);
      g_sink.state = 2;
      g_sink.cur_dop = 0;
      g_sink.gain_left = 32768;
      g_sink.gain_right = 49152;
      g_sink.invert = false;
      g_sink.dev_valid_bits = bits;
      std::vector<int32_t> out(2 * 4096);
      bool hold = false;
      const uint32_t got = sink_fill(reinterpret_cast<uint8_t*>(out.data()), 4096, 4, &hold);
      // One step of the device in 32-bit units: 2^16 = 65536 for 16 bits and 2^8 = 256 for 24.
      const double step = std::ldexp(1.0, 32 - static_cast<int>(bits));
      uint32_t bad = 0;
      double error = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        const double want = double(frames[i]) * (i % 2 ? 49152 : 32768) / 65536;
        const double diff = (double(out[i]) - want) / step;
        error += diff;
        // The bits below the device's resolution must be zero.
        const bool low_bits = (static_cast<uint32_t>(out[i]) & (static_cast<uint32_t>(step) - 1)) != 0;
        if (low_bits || std::fabs(diff) > 1.5 || (frames[i] == 0 && out[i] != 0)) ++bad;
      }
      // Dither makes single samples stray by up to a step and a half, but over 8192 samples the
      // errors should cancel. A mean beyond 0.05 step would point to a bias such as plain
      // truncation.
      const double mean = error / out.size();
      if (bad > 0 || got != 4096 || std::fabs(mean) > 0.05) {
        std::printf("selftest: pack: FAIL PCM volume on a %u-bit device: %u frames, %u bad samples, mean error %.4f LSB\n",
                    bits, got, bad, mean);
        ++failures;
      }
    }
    g_sink = SinkState{};
  }
  ring_free(&g_out_ring);
  std::printf("selftest: pack: %s (%u cases, %u failures)\n", failures ? "FAIL" : "PASS", cases, failures);
  std::fflush(stdout);
  return failures ? 1 : 0;
}

// Where the test reads the file from: a "file:" address, or an HTTP server.
struct Source {
  std::string file;
  bool local = false;
  uint32_t ipv4 = 0;
  uint16_t port = 80;
  std::string host, path = "/";
};

// Polls (10 ms, at most 15 s) until the input holds the response headers.
bool wait_for_headers(char* headers, size_t capacity) {
  for (uint32_t waited = 0; waited <= 15000; waited += 10) {
    // Tried before the state is looked at, so a short file whose input has already ended still
    // succeeds.
    if (net_copy_headers(headers, capacity)) return true;
    {
      std::lock_guard<RingLock> lock(g_buffer1.lock);
      if (g_net.state == NET_ENDED || g_net.state == NET_IDLE) return false;
    }
    wait_ms(10);
  }
  return false;
}

// The container bytes of frame i back as a left-justified 32-bit pair.
void unpack_frame(const uint8_t* out, uint32_t i, uint32_t container, int32_t s[2]) {
  for (int c = 0; c < 2; ++c) {
    const uint8_t* p = out + (size_t{i} * 2 + c) * container;
    uint32_t u = 0;
    // The reverse of put_sample(). With 2 bytes they go to bits 16 to 31, so 34 12 becomes
    // 0x12340000; missing low bytes read as zero.
    for (uint32_t b = 0; b < container; ++b) u |= uint32_t{p[b]} << (8 * (4 - container + b));
    s[c] = static_cast<int32_t>(u);
  }
}

// After a pull that gave nothing: 1 when decoding has finished and the ring is empty, -1
// when it failed (printed), 0 while it goes on.
int pull_ended() {
  // The state must be read before the ring. Once decoding has ended no more frames can arrive, so
  // an empty ring then means that all were pulled. In the other order, frames written between the
  // two reads could be missed.
  const int32_t state = dec_state();
  uint64_t unread = 0;
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    unread = ring_unread(&g_out_ring);
  }
  // After a failure too, the frames already decoded are pulled before the error is reported.
  if ((state != DECODE_FINISHED && state != DECODE_FAILED) || unread != 0) return 0;
  if (state == DECODE_FINISHED) return 1;
  std::printf("selftest: decoder reported an error\n");
  return -1;
}

// Pulls as a render thread until decoding has ended and the ring is empty, appending the
// frames. False on a failed decode or the time limit (printed).
bool collect_until_end(uint32_t container, uint64_t start, std::vector<int32_t>* frames) {
  std::vector<uint8_t> out(size_t{kPullFrames} * 2 * container);
  for (;;) {
    uint32_t n = 0;
    bool hold = false;
    {
      std::lock_guard<RingLock> lock(g_out_ring.lock);
      n = sink_fill(out.data(), kPullFrames, container, &hold);
    }
    if (n > 0) {
      for (uint32_t i = 0; i < n; ++i) {
        int32_t s[2];
        unpack_frame(out.data(), i, container, s);
        frames->push_back(s[0]);
        frames->push_back(s[1]);
      }
      // Pulls again without sleeping while there is audio. The hold flag is not looked at, since
      // there is no device to reopen.
      continue;
    }
    if (const int ended = pull_ended()) return ended > 0;
    if (platform::monotonic_ms() - start > kTimeLimitMs) {
      std::printf("selftest: timed out\n");
      return false;
    }
    wait_ms(2);
  }
}

// Seeks into the MP4 file by its kept sample table, as the controller would, and checks
// that the resumed output is the full decode's from the position reported.
bool selftest_seek(const Source& src, uint32_t seek_ms, uint32_t container, const std::vector<int32_t>& full) {
  Mp4TrackFacts facts;
  {
    // A copy is taken under the decoder's lock before playback is stopped below. Its index_id is
    // what ties the resumed decode to the sample table.
    std::lock_guard<std::mutex> lock(dec_lock());
    facts = mp4_track_facts();
  }
  uint64_t offset = 0, range_end = 0, start_ms = 0;
  uint32_t first = 0;
  if (!facts.valid || facts.rate == 0 ||
      !mp4_seek_lookup(facts.index_id, seek_ms, &offset, &range_end, &first, &start_ms)) {
    std::printf("selftest: seek: no MP4 sample table\n");
    return false;
  }
  // Takes down the finished playback: decoder, input, buffered bytes, then the output ring. Bytes
  // left from the first pass would otherwise be decoded ahead of the seek position.
  dec_stop();
  net_close();
  net_empty_buffer();
  sink_reset();
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    g_sink.boundary = nullptr;
    g_sink.track_started = false;
    g_sink.state = 1;
    g_sink.prefill_tenths = 0;
  }
  if (src.local) {
    net_open_file(src.file.c_str(), offset, range_end, kNetPrebufferBytes, true);
  } else {
    char request[4096];
    char range[64];
    // A range_end of 0 means up to the end of the file, so the range is left open.
    if (range_end != 0)
      std::snprintf(range, sizeof range, "%llu-%llu", static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(range_end));
    else
      std::snprintf(range, sizeof range, "%llu-", static_cast<unsigned long long>(offset));
    const int n = std::snprintf(request, sizeof request,
                                "GET %s HTTP/1.0\r\nHost: %s:%u\r\nRange: bytes=%s\r\nConnection: close\r\n\r\n",
                                src.path.c_str(), src.host.c_str(), src.port, range);
    net_open(src.ipv4, src.port, false, request, static_cast<size_t>(n), kNetPrebufferBytes, true);
  }
  char headers[kNetHeaderBytes] = {};
  if (!wait_for_headers(headers, sizeof headers)) {
    std::printf("selftest: seek: no response\n");
    return false;
  }
  TrackInfo resume;
  resume.letter = 'a';
  resume.sub_letter = 'm';
  // The bytes now begin inside the file, without its header, so the decoder is given the kept
  // sample table by id and the number of the sample the data starts with.
  resume.format.mp4_index_id = facts.index_id;
  resume.format.mp4_first_sample = first;
  resume.format.url = src.file.c_str();
  dec_select(resume.letter, &resume.format);
  // The held data is let go only after the decoder and its format have been chosen.
  net_release_held();
  {
    std::lock_guard<std::mutex> lock(dec_lock());
    dec_set_state(DECODE_RUNNING);
  }
  dec_wake();
  std::vector<int32_t> got;
  const bool decoded = collect_until_end(container, platform::monotonic_ms(), &got);

  // Where in the full decode the resumed output begins.
  const uint64_t rate = facts.rate;
  const size_t full_len = full.size() / 2, collected = got.size() / 2;
  const size_t window = std::min<size_t>(collected, 4096);
  // The frame at which the resumed output should begin. At 44100 Hz a reported start of 2000 ms
  // gives 88200.
  const uint64_t e = rate * start_ms / 1000;
  // The search covers one second before that frame to one second and 8192 frames after it, here
  // 44100 to 140492. The wide range lets a wrong reported start be measured instead of just
  // failing to match.
  const uint64_t lowest = e > rate ? e - rate : 0;
  const uint64_t highest = std::min<uint64_t>(e + rate + 8192, full_len >= window ? full_len - window : 0);
  size_t t = SIZE_MAX;
  if (window > 0)
    for (uint64_t c = lowest; c <= highest && t == SIZE_MAX; ++c)
      if (std::equal(got.begin(), got.begin() + 2 * window, full.begin() + 2 * c)) t = c;
  if (t == SIZE_MAX) {
    std::printf("selftest: seek to %u ms: resumed at sample %u (byte %llu) - its output is NOT found in the full decode\n",
                seek_ms, first, static_cast<unsigned long long>(offset));
    return false;
  }
  // The window of up to 4096 frames only located the start. This compares the rest of the overlap
  // frame by frame.
  size_t differing = 0;
  for (size_t i = 0; i < collected && t + i < full_len; ++i)
    if (got[2 * i] != full[2 * (t + i)] || got[2 * i + 1] != full[2 * (t + i) + 1]) ++differing;
  // The resumed output must also end where the full decode ends: with 441000 frames in full and a
  // start at 88200, it must hold 352800.
  const bool same_length = t + collected == full_len;
  const bool exact = decoded && differing == 0 && same_length;
  std::printf("selftest: seek to %u ms: resumed at sample %u (byte %llu), reported start %u ms; output = full decode "
              "from %.3f s, %zu frames, %zu differing, %s length - %s\n",
              seek_ms, first, static_cast<unsigned long long>(offset), static_cast<uint32_t>(start_ms),
              double(t) / double(rate), collected, differing, same_length ? "same" : "DIFFERENT",
              exact ? "exact" : "MISMATCH");
  const uint64_t off_by = t > e ? t - e : e - t;
  // Ten milliseconds is rate / 100, or 441 frames at 44100 Hz. Correct audio with a wrong reported
  // position still fails.
  if (off_by > rate / 100) {
    std::printf("selftest: seek: reported start differs from the real one by more than 10 ms\n");
    return false;
  }
  return exact;
}

}  // namespace

// Goes by the extension alone, in any case and without a query or fragment: "/a.b/Track.FLAC?x=1"
// gives "flac". A dot in a directory name does not count. When nothing matches, it returns 0 and
// sets the name to "?".
char selftest_decoder_for(const std::string& file, const char** name) {
  std::string path = file.substr(0, file.find_first_of("?#"));
  const size_t dot = path.rfind('.'), slash = path.rfind('/');
  std::string ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && path.size() - dot - 1 <= 7)
    for (char c : path.substr(dot + 1)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Row {
    const char* ext;
    char letter;
    const char* name;
  };
  // The MP4 and ADTS rows share a letter, and engine_selftest() tells them apart by comparing the
  // name "AAC (ADTS)". Changing that text here alone would leave ADTS files without their format.
  static const Row rows[] = {{"flac", 'f', "FLAC"}, {"wav", 'p', "PCM"},  {"aif", 'p', "PCM"},
                             {"aiff", 'p', "PCM"},  {"mp3", 'm', "MP3"},  {"bit", 'm', "MP3"},
                             {"dsf", 'd', "DSD"},   {"dff", 'd', "DSD"},  {"ogg", 'o', "Ogg Vorbis"},
                             {"m4a", 'a', "MP4"},   {"mp4", 'a', "MP4"},  {"m4b", 'a', "MP4"},
                             {"aac", 'a', "AAC (ADTS)"}};
  for (const Row& r : rows)
    if (ext == r.ext) {
      *name = r.name;
      return r.letter;
    }
  *name = "?";
  return 0;
}

// Returns 0 for a pass, 1 for a failure and 2 when the argument cannot be tested, such as an
// unknown file type or host. The words "jump" and "pack" run the tests that need no file.
int engine_selftest(const std::string& file, uint32_t rate, uint32_t container, bool dop, uint32_t seek_ms) {
  if (file == "jump") return selftest_jump();
  if (file == "pack") return selftest_pack();
  if (container < 2 || container > 4) container = 4;
  const char* name = "?";
  char letter = selftest_decoder_for(file, &name);
  decoders_register();
  if (letter == 0 || !decoders_find(letter)) {
    std::printf("selftest: no decoder for this file type\n");
    std::fflush(stdout);
    return 2;
  }
  const bool seek_test = seek_ms != 0 && letter == 'a';
  Source src;
  src.file = file;
  src.local = starts_nocase(file, "file:");
  platform::net_startup();
  if (!src.local) {
    if (!starts_nocase(file, "http://")) {
      std::printf("selftest: only http:// and file:/// URLs\n");
      return 2;
    }
    // What follows the seven characters of the scheme splits at the first slash into host and
    // path. Without a slash the path keeps its default "/".
    const std::string rest = file.substr(7);
    const size_t slash = rest.find('/');
    src.host = rest.substr(0, slash);
    if (slash != std::string::npos) src.path = rest.substr(slash);
    const size_t colon = src.host.find(':');
    if (colon != std::string::npos) {
      // Read before the host is cut at the colon, which would remove the digits. Without a colon
      // the port stays 80.
      src.port = static_cast<uint16_t>(std::strtoul(src.host.c_str() + colon + 1, nullptr, 10));
      src.host.resize(colon);
    }
    // These limits also keep the requests within their 4096-byte buffers. The length sent is the
    // one snprintf reports, which must therefore not be larger than the buffer.
    if (src.host.empty() || src.host.size() > 255 || src.path.size() > 2047) {
      std::printf("selftest: only http:// and file:/// URLs\n");
      return 2;
    }
    std::vector<platform::Ipv4Endpoint> endpoints;
    if (platform::resolve_ipv4(src.host, src.port, &endpoints) != 0 || endpoints.empty()) {
      std::printf("selftest: cannot resolve %s\n", src.host.c_str());
      return 2;
    }
    src.ipv4 = endpoints[0].address;
  }
  const bool local = src.local;
  const std::string& host = src.host;
  const uint16_t port = src.port;
  // The engine's input, decode thread and output ring, without a device.
  NetHooks net_hooks;
  net_hooks.decoder_wake = dec_wake;
  net_hooks.decoder_wait = dec_wait;
  net_hooks.decoding = dec_decoding;
  net_set_hooks(net_hooks);
  if (!net_init(1, kBuffer1Bytes, false)) {
    std::printf("selftest: cannot start the input\n");
    net_shutdown();
    return 1;
  }
  ring_alloc(&g_out_ring, kRingBytes);
  ring_set_history(&g_out_ring, kRingBytes / 4);
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    g_sink = SinkState{};
    // A given rate becomes the sink's first output rate. Together with dec_enable_resampling()
    // below, this makes the decoder convert the track to it.
    if (rate) g_sink.rates[0] = rate;
    g_sink.gain_left = g_sink.gain_right = 65536;
    g_sink.state = 1;
    g_sink.prefill_tenths = 0;
    g_sink.dop_allowed = dop;
  }
  // Declared before running, so it is destroyed after it: the decode thread may still be feeding
  // it until dec_shutdown() has returned.
  std::unique_ptr<FlacReference> reference;  // outlives the decode thread
  DecodeHooks hooks;
  hooks.read_some = read_and_copy;
  dec_set_hooks(hooks);
  if (dec_init(1) != 0) {
    std::printf("selftest: cannot start the decode thread\n");
    return 1;
  }
  if (rate) dec_enable_resampling();
  // Ends the threads and frees the buffers on every way out.
  struct Running {
    // The order matters: the decode thread is ended before g_reference is cleared, as it reads
    // that pointer without a lock, and the ring is freed when neither it nor the input runs any
    // more.
    ~Running() {
      net_close();
      dec_stop();
      dec_shutdown();
      g_reference = nullptr;
      net_shutdown();
      ring_free(&g_out_ring);
    }
  } running;

  if (local) {
    net_open_file(file.c_str(), 0, 0, kNetPrebufferBytes, true);
  } else {
    char request[4096];
    const int n = std::snprintf(request, sizeof request,
                                "GET %s HTTP/1.0\r\nHost: %s:%u\r\nUser-Agent: Halvex-selftest\r\nConnection: close\r\n\r\n",
                                src.path.c_str(), host.c_str(), port);
    net_open(src.ipv4, port, false, request, static_cast<size_t>(n), kNetPrebufferBytes, true);
  }
  char headers[kNetHeaderBytes] = {};
  if (!wait_for_headers(headers, sizeof headers)) {
    if (local) {
      std::printf("selftest: cannot open the file (see the log line above)\n");
    } else {
      std::printf("selftest: no response from %s:%u\n", host.c_str(), port);
    }
    std::fflush(stdout);
    return 1;
  }
  // A header block without a first line gives 0, and then up to 40 characters are printed as they
  // are.
  const size_t line = std::strcspn(headers, "\r\n");
  std::printf("selftest: %.*s\n", static_cast<int>(line ? line : 40), headers);

  TrackInfo choice;
  choice.letter = letter;
  if (std::strcmp(name, "AAC (ADTS)") == 0) {
    choice.sub_letter = 'a';
    choice.format.adts = 1;
  }
  // An Ogg file may carry FLAC: its first page says so.
  uint8_t first[64];
  TrackInfo sniffed;
  const char* sniffed_name = nullptr;
  // Only a local file can be looked at in advance. If the read or the recognition fails, the
  // choice made by extension stands.
  if (letter == 'o' && local && local_read_range(file.c_str(), 0, sizeof first, first) &&
      sniff_format(first, sizeof first, &sniffed, &sniffed_name) && sniffed.letter == 'f') {
    choice = sniffed;
    letter = 'f';
    name = "FLAC";
  }
  // Set after the sniffed choice may have replaced the whole structure, which would have lost it.
  choice.format.url = file.c_str();
  // The channel count is not known yet, so the reference runs for each FLAC file played at its own
  // rate, though its result is used only above two channels. It must be set before decoding
  // starts, as it needs the stream from the first byte.
  if (letter == 'f' && !rate) {
    reference = std::make_unique<FlacReference>();
    g_reference = reference.get();
  }
  dec_select(choice.letter, &choice.format);
  net_release_held();
  {
    std::lock_guard<std::mutex> lock(dec_lock());
    dec_set_state(DECODE_RUNNING);
  }
  dec_wake();

  // The test thread as the render thread.
  const uint64_t start = platform::monotonic_ms();
  std::vector<uint8_t> out(size_t{kPullFrames} * 2 * container);
  Md5 output_digest, flac_digest;
  bool dop_seen = false, flac_facts_taken = false, failed = false;
  uint32_t flac_channels = 2, flac_bits = 16;
  uint64_t frames = 0, marker_errors = 0, peak = 0, flac_total = 0;
  uint32_t flac_rate = 0;
  uint8_t flac_md5[16] = {};
  int last_marker = -1;
  std::vector<int32_t> full;  // the whole output, for the seek test
  if (seek_test) full.reserve(2 * size_t{1048576});
  for (;;) {
    uint32_t n = 0;
    bool hold = false;
    {
      std::lock_guard<RingLock> lock(g_out_ring.lock);
      n = sink_fill(out.data(), kPullFrames, container, &hold);
      // On finding DoP in a stream that was not asked for as DoP, the gain is halved for the
      // blocks that follow. Scaling would destroy the markers, so the marker count shows whether
      // DoP really bypasses the volume.
      if (n > 0 && !dop && !dop_seen && g_sink.cur_dop == 1) {
        dop_seen = true;
        g_sink.gain_left = g_sink.gain_right = 32768;  // DoP must come out unchanged
      }
    }
    // Taken once, with the first frames and before they are digested, because the channel count
    // and bit depth decide which bytes go into the digest.
    if (letter == 'f' && !flac_facts_taken && n > 0) {
      std::lock_guard<std::mutex> lock(dec_lock());
      const FlacTrackFacts& f = flac_track_facts();
      if (f.seen) {
        flac_channels = f.channels;
        flac_bits = f.bits;
        flac_total = f.total_samples;
        flac_rate = f.rate;
        std::memcpy(flac_md5, f.md5, 16);
      }
      flac_facts_taken = true;
    }
    if (n > 0) {
      for (uint32_t i = 0; i < n; ++i) {
        int32_t s[2];
        unpack_frame(out.data(), i, container, s);
        for (const int32_t v : s) {
          // Widened to 64 bits first: the lowest 32-bit value has no positive counterpart in 32
          // bits. Its magnitude, 2147483648, is 0 dBFS.
          const uint64_t mag = v < 0 ? uint64_t(-int64_t{v}) : uint64_t(v);
          if (mag > peak) peak = mag;
        }
        if (seek_test) {
          full.push_back(s[0]);
          full.push_back(s[1]);
        }
        if (dop || dop_seen) {
          const int ml = static_cast<uint32_t>(s[0]) >> 24, mr = static_cast<uint32_t>(s[1]) >> 24;
          // Both channels must carry the same marker, one of the two valid ones, and it must
          // differ from the previous frame's. The starting value of -1 accepts either marker
          // first.
          if (ml != mr || (ml != 0x05 && ml != 0xFA) || ml == last_marker) ++marker_errors;
          last_marker = ml;
        }
        output_digest.update(s, sizeof s);
        if (letter == 'f' && !rate) {
          const uint32_t channels = flac_channels == 1 ? 1 : 2;
          const uint32_t bytes = (flac_bits + 7) / 8;
          for (uint32_t c = 0; c < channels; ++c) {
            // Brings the left-justified sample back to the file's own width: at 16 bits 0x12340000
            // becomes 0x1234, digested as 34 12. A container narrower than the file's samples has
            // lost low bits by now, so such a run cannot be expected to match.
            const int32_t v = s[c] >> (32 - flac_bits);
            uint8_t le[4];
            for (uint32_t b = 0; b < bytes; ++b) le[b] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b));
            flac_digest.update(le, bytes);
          }
        }
      }
      frames += n;
      continue;
    }
    if (const int ended = pull_ended()) {
      failed = ended < 0;
      break;
    }
    if (platform::monotonic_ms() - start > kTimeLimitMs) {
      std::printf("selftest: timed out\n");
      failed = true;
      break;
    }
    wait_ms(2);
  }
  const double elapsed = (platform::monotonic_ms() - start) / 1000.0;
  uint32_t out_rate = 0, src_rate = 0;
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    // The pending rate is preferred because a track that was never switched to in full has its
    // rate only there.
    out_rate = g_sink.pend_rate ? g_sink.pend_rate : g_sink.cur_rate;
  }
  src_rate = letter == 'f' && flac_rate ? flac_rate : out_rate;
  if (rate == 0) src_rate = out_rate;
  const double peak_db = peak ? 20 * std::log10(double(peak) / 2147483648.0) : -999;
  std::printf("selftest: %s, track %u Hz -> output %u Hz, %llu frames (%.2f s) decoded in %.1f s, peak %.2f dBFS\n",
              name, src_rate, out_rate, static_cast<unsigned long long>(frames),
              out_rate ? double(frames) / out_rate : 0.0, elapsed, peak_db);
  uint8_t digest[16];
  char text[33];
  output_digest.final(digest);
  hex(digest, text);
  std::printf("selftest: MD5 of the output frames  %s\n", text);
  bool ok = frames > 0 && !failed;
  if (letter == 'f' && rate) {
    if (flac_rate && flac_total) {
      // The length should scale with the rates: 441000 samples at 44100 Hz become 480000 at 48000.
      // Two frames of rounding are allowed, and a file that does not state its length skips the
      // check.
      const double expected = double(out_rate) * flac_total / flac_rate;
      const bool match = std::fabs(double(frames) - expected) <= 2;
      std::printf("selftest: resampled length %llu frames, expected %.0f - %s\n",
                  static_cast<unsigned long long>(frames), expected, match ? "matches" : "DOES NOT MATCH");
      ok = ok && match;
    }
  } else if (letter == 'f') {
    uint8_t decoded[16];
    flac_digest.final(decoded);
    uint8_t expected[16];
    std::memcpy(expected, flac_md5, 16);
    bool file_ok = true;
    if (flac_channels > 2) {
      // The file's MD5 covers channels the engine does not play: compare the played ones
      // with the same channels of an independent decode that checked the file's MD5.
      reference->finish_input();
      uint32_t channels = 0;
      file_ok = reference->result(expected, &channels);
      std::printf("selftest: %u channels, the first 2 played; the file %s its MD5\n", flac_channels,
                  file_ok ? "matches" : "DOES NOT match");
    }
    // The sample count is compared as well as the digest, and for more than two channels the
    // reference must also have confirmed the whole file.
    const bool exact = file_ok && std::memcmp(decoded, expected, 16) == 0 && frames == flac_total;
    char file_hex[33];
    hex(expected, file_hex);
    hex(decoded, text);
    std::printf("selftest: file's MD5    %s\nselftest: decoded MD5   %s\nselftest: %s (%llu of %llu samples)\n",
                file_hex, text, exact ? "bit-perfect" : "NOT bit-perfect", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(flac_total));
    ok = ok && exact;
  }
  if (dop) {
    std::printf("selftest: DoP via sink_fill, %u-byte samples: %llu frames, %llu marker errors\n", container,
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(marker_errors));
    ok = ok && marker_errors == 0;
  } else if (dop_seen) {
    std::printf("selftest: DoP markers found in the stream: played as DoP, %u-byte samples, volume at half after "
                "the first block: %llu frames, %llu marker errors\n",
                container, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(marker_errors));
    ok = ok && marker_errors == 0;
  } else {
    std::printf("selftest: via sink_fill, %u-byte samples\n", container);
  }
  // Runs last, and only after a pass, because it stops this playback and takes the full output as
  // the truth to compare with.
  if (seek_test && ok) ok = selftest_seek(src, seek_ms, container, full);
  std::printf("selftest: %s\n", ok ? "PASS" : "FAIL");
  std::fflush(stdout);
  return ok ? 0 : 1;
}
