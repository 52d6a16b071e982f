// The Ogg Vorbis decoder (libvorbisfile over a read callback) over any bytes, read in
// pieces of any size.
#include "common/testing/lossy_fixtures.h"
#include "engine/decode/tests/fuzz/decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fixtures::fuzz_decoder('o', data, size);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace fixtures;
  write_fuzz_seeds({
      decoder_seed(0, 0, make_vorbis(44100, 2, tone_samples(44100, 2, 3000))),
      decoder_seed(0, 29, make_vorbis(22050, 1, tone_samples(22050, 1, 2000))),
      decoder_seed(0, 0, make_ogg_opus()),
  });
  return 0;
}
