// ALAC frames over any bytes: the first 24 bytes are the cookie, the rest one frame. A
// decode writes at most a frame length of frames.
#include <cstring>
#include <vector>

#include "common/testing/fuzz_seeds.h"
#include "engine/decode/alac.h"
#include "engine/decode/tests/mp4_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  AlacConfig config;
  if (!alac_parse_cookie(data, 24, &config) || config.frame_length > 8192) return 0;
  AlacDecoder* d = alac_new(config);
  if (!d) return 0;
  std::vector<int32_t> out(2 * size_t{config.frame_length});
  std::vector<uint8_t> packet(data + 24, data + size);  // exact size: a read past it is seen
  const int64_t n = alac_decode(d, packet.data(), packet.size(), out.data());
  if (n > int64_t{config.frame_length}) __builtin_trap();
  alac_free(d);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace fixtures;
  auto seed = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  // an escape stereo frame of 2 samples, a compressed mono frame with a zero run
  write_fuzz_seeds({
      seed(cat({alac_cookie(16, 16, 2), {0x20, 0x00, 0x00, 0x90, 0x00, 0x00, 0x02, 0x12, 0x34, 0x56, 0x78,
                                          0x9A, 0xBC, 0xDE, 0xF0, 0xE0}})),
      seed(cat({alac_cookie(100, 16, 1), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32, 0x1C}})),
  });
  return 0;
}
