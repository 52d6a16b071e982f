// The decoder harness (see decoder_harness.h).
#include "engine/decode/tests/decoder_harness.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "engine/decode/decode.h"
#include "engine/output/output_ring.h"

namespace fixtures {

// --- memory input ---

namespace {
// One input at a time: a read hook is a plain function pointer with no context argument, so
// memory_input_set leaves the bytes, position and options here for memory_input_read.
Bytes input_bytes;
size_t input_pos = 0;
MemoryInputOptions input_options;
}  // namespace

void memory_input_set(Bytes bytes, MemoryInputOptions options) {
  input_bytes = std::move(bytes);
  input_pos = 0;
  input_options = options;
}

uint64_t memory_input_read(void* dst, uint64_t n, bool* at_end) {
  *at_end = false;
  // Tested before the end of input, so a stop_at equal to the input's size stops decoding instead
  // of reporting the end.
  if (input_pos >= input_options.stop_at) {
    dec_stop();  // what a stop request does to a reader waiting for data
    return 0;
  }
  const size_t avail = input_bytes.size() - input_pos;
  if (avail == 0) {
    *at_end = true;
    return 0;
  }
  size_t k = std::min<uint64_t>(n, avail);
  if (input_options.max_read) k = std::min(k, input_options.max_read);
  // Ends a read exactly at stop_at: with stop_at 500 and position 400, a request for 300 bytes
  // gets 100 and the next call stops. The check at the top keeps the subtraction above zero.
  if (input_options.stop_at != SIZE_MAX) k = std::min(k, input_options.stop_at - input_pos);
  std::memcpy(dst, input_bytes.data() + input_pos, k);
  input_pos += k;
  return k;
}

size_t memory_input_position() { return input_pos; }

// --- output ring ---

std::vector<int32_t> ring_take_all() {
  std::vector<int32_t> out;
  std::lock_guard<RingLock> lock(g_out_ring.lock);
  if (!g_out_ring.base) return out;
  // A run is one contiguous stretch in bytes, four per sample, so unread data that wraps around
  // the ring's end takes more than one pass. A run of 0 ends the loop.
  while (uint64_t run = ring_readable_run(&g_out_ring)) {
    const auto* p = reinterpret_cast<const int32_t*>(g_out_ring.read);
    out.insert(out.end(), p, p + run / 4);
    ring_advance_read(&g_out_ring, run);
  }
  return out;
}

TestRing::TestRing(uint64_t bytes) {
  ring_alloc(&g_out_ring, bytes);
  std::lock_guard<RingLock> lock(g_out_ring.lock);
  g_sink = SinkState{};
  g_sink.state = 0;
}

TestRing::~TestRing() { ring_free(&g_out_ring); }

DecodeRun run_decoder(char letter, const Bytes& bytes, const TrackFormat& format,
                      MemoryInputOptions options) {
  memory_input_set(bytes, options);
  return run_decoder_on(letter, memory_input_read, format);
}

DecodeRun run_decoder_on(char letter, DecoderRead read, const TrackFormat& format) {
  std::optional<TestRing> ring;
  // A caller's TestRing is used as it is. Otherwise the ring lives for this call only, which is
  // enough because the frames are copied into the result.
  if (!g_out_ring.base) ring.emplace();
  DecodeHooks hooks = dec_hooks();
  // Only the read hook changes, the others stay as they were. It remains installed after the run.
  hooks.read_some = read;
  dec_set_hooks(hooks);
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    // Clears what an earlier run on the same ring announced, so that pend_dop still being -1
    // afterwards means this run announced no format.
    g_sink.boundary = nullptr;
    g_sink.pend_dop = -1;
  }
  decoders_register();
  dec_select(letter, &format);
  const DecoderOps* ops = nullptr;
  {
    std::lock_guard<std::mutex> lock(dec_lock());
    // Any other state is left alone. The loop then takes no step unless dec_decoding() holds, and
    // the result stays 0.
    if (dec_state() == DECODE_SELECTED) dec_set_state(DECODE_RUNNING);
    ops = dec_current();
  }
  DecodeRun run;
  while (ops && dec_decoding()) {
    // The ring was drained: a write that wraps around its end and then waits for the
    // render side to free space finds the space at once.
    dec_wake();
    run.result = ops->step();
    ++run.steps;
    const std::vector<int32_t> got = ring_take_all();
    run.frames.insert(run.frames.end(), got.begin(), got.end());
    if (run.result == DEC_FINISHED || run.result == DEC_FAILED) break;
    if (run.steps > 1000000) {  // a decoder that never ends
      run.result = -1;
      break;
    }
  }
  run.state = dec_state();
  run.format_pending = dec_format_pending();
  {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    run.pend_rate = g_sink.pend_rate;
    run.pend_bits = g_sink.pend_bits;
    run.pend_dop = g_sink.pend_dop;
  }
  return run;
}

}  // namespace fixtures
