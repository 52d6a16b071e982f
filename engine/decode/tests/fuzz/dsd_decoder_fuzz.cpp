// The DSD decoder (DSF and DSDIFF, as DoP or converted to PCM) over any bytes, read in
// pieces of any size.
#include "common/testing/media_fixtures.h"
#include "engine/decode/tests/fuzz/decoder_fuzz.h"
#include "engine/output/output_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1) {
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    g_sink.dop_allowed = (data[0] & 0x10) != 0;
  }
  return fixtures::fuzz_decoder('d', data, size);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace fixtures;
  write_fuzz_seeds({
      decoder_seed(0, 0, make_dsf({.samples = 8 * 300, .block_size = 64})),
      decoder_seed(0x10, 13, make_dsf({.channels = 1, .samples = 8 * 100, .block_size = 32, .bits = 8})),
      decoder_seed(0, 0, make_dff({.samples = 8 * 300})),
      decoder_seed(0x10, 7, make_dff({.channels = 3, .samples = 8 * 100})),
      decoder_seed(0, 0, make_dff({.samples = 8 * 50}, {.dst = true})),
  });
  return 0;
}
