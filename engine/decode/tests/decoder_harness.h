// The decoder harness for the decoder tests and the decode benchmark: an in-memory decoder
// input, and a run of one decoder over a byte buffer into the output ring that collects what
// came out. Test thread only; the decode thread must not be running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/testing/audio_fixtures.h"
#include "engine/decode/decoders.h"

namespace fixtures {

// --- decoder input from memory ---
struct MemoryInputOptions {
  size_t max_read = 0;              // most bytes per read (0 = as many as asked)
  size_t stop_at = SIZE_MAX;        // at this offset decoding is stopped (dec_stop) and
                                    // the read returns 0 without the end of input
};
void memory_input_set(Bytes bytes, MemoryInputOptions options = {});
// The decoders' read_some hook over the bytes set above.
uint64_t memory_input_read(void* dst, uint64_t n, bool* at_end);
size_t memory_input_position();

// Takes every unread frame out of the output ring (g_out_ring).
std::vector<int32_t> ring_take_all();

// One decoder run over bytes: allocates the output ring when needed, installs the memory
// input, selects the decoder, marks decoding running and calls step on this thread until
// it finishes, fails or decoding stops, draining the ring after every step. The decode
// thread must not be running (no dec_init without its dec_shutdown).
struct DecodeRun {
  int32_t result = 0;            // last step result
  int32_t state = 0;             // decode_state after the run
  std::vector<int32_t> frames;   // everything written into the ring
  uint32_t pend_rate = 0, pend_bits = 0;
  int32_t pend_dop = -1;         // -1: no format was announced
  bool format_pending = true;
  uint32_t steps = 0;
};
DecodeRun run_decoder(char letter, const Bytes& bytes, const TrackFormat& format = {},
                      MemoryInputOptions options = {});
// The same run over another input (the decoders' read_some hook, e.g. the stream input).
using DecoderRead = uint64_t (*)(void* dst, uint64_t n, bool* at_end);
DecodeRun run_decoder_on(char letter, DecoderRead read, const TrackFormat& format = {});

// The output ring for a test: allocates g_out_ring (bytes) and resets the sink, frees it
// at the end of the scope.
class TestRing {
 public:
  explicit TestRing(uint64_t bytes = 4ull << 20);
  ~TestRing();
  TestRing(const TestRing&) = delete;
  TestRing& operator=(const TestRing&) = delete;
};

}  // namespace fixtures
