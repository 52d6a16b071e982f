// The MP3 decoder (libmpg123 fed forward, ID3v2 skipped) over any bytes, read in pieces
// of any size.
#include "common/testing/media_fixtures.h"
#include "engine/decode/tests/fuzz/decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fixtures::fuzz_decoder('m', data, size);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace fixtures;
  const Bytes id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  write_fuzz_seeds({
      decoder_seed(0, 0, make_mp3({.frames = 8})),
      decoder_seed(0, 17, make_mp3({.mono = true, .frames = 6, .header = Mp3Header::kXing, .header_frames = 5})),
      decoder_seed(0, 0, make_mp3({.version = 2, .kbps = 64, .rate = 22050, .frames = 6}, id3)),
  });
  return 0;
}
