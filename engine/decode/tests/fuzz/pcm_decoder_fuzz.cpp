// The PCM decoder (WAV, AIFF, AIFC, raw) over any bytes, read in pieces of any size.
#include "engine/decode/tests/fuzz/decoder_fuzz.h"

// The letter picks the decoder; fuzz_decoder takes the start hint from the first byte and the read
// limit from the second, so the stream begins at the third.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fixtures::fuzz_decoder('p', data, size);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace fixtures;
  const PcmLayout s16{.rate = 44100, .bits = 16, .channels = 2, .frames = 40};
  // The last seed's shape byte is 0x4D: bit 0 turns the raw hint on, giving 1 + 2 bytes per
  // sample, 1 + 1 channels and big-endian, which fits its 24-bit stereo samples. The other seeds
  // leave bit 0 clear.
  write_fuzz_seeds({
      decoder_seed(0, 0, make_wav(s16)),
      decoder_seed(0, 7, make_wav({.rate = 96000, .bits = 24, .channels = 2, .frames = 30})),
      decoder_seed(0, 0, make_wav({.rate = 48000, .bits = 32, .channels = 1, .frames = 20, .is_float = true, .extensible = true})),
      decoder_seed(0, 5, make_wav({.rate = 176400, .bits = 24, .channels = 2, .frames = 80}, dop_samples(80))),
      decoder_seed(0, 0, make_wav({.rate = 44100, .bits = 32, .channels = 31, .frames = 4})),
      decoder_seed(0, 0, make_aiff(s16)),
      decoder_seed(0, 3, make_aiff(s16, "sowt")),
      decoder_seed(0, 0, make_aiff({.rate = 48000, .bits = 32, .channels = 2, .frames = 10, .is_float = true}, "fl32")),
      decoder_seed(0x01 | 2 << 1 | 1 << 3 | 1 << 6, 0, make_raw({.rate = 44100, .bits = 24, .channels = 2, .frames = 30}, true)),
  });
  return 0;
}
