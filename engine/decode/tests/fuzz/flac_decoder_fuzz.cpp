// The FLAC decoder (native and Ogg) over any bytes, read in pieces of any size.
#include "engine/decode/tests/fuzz/decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fixtures::fuzz_decoder('f', data, size);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace fixtures;
  write_fuzz_seeds({
      decoder_seed(0, 0, make_flac({.frames = 300, .blocksize = 64})),
      decoder_seed(0, 11, make_flac({.bits = 24, .frames = 200, .blocksize = 96, .seek_points = 2, .comment = true})),
      decoder_seed(0, 0, make_flac({.channels = 1, .frames = 100, .blocksize = 50})),
      decoder_seed(0x80, 0, make_flac({.frames = 300, .ogg = true, .blocksize = 64})),
  });
  return 0;
}
