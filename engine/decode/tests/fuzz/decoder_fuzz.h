// What the PCM and FLAC fuzz programs share: one decoder run over the input through the
// decoder harness, in read pieces and with a start hint taken from the input's first
// bytes. A run must end (finished or failed) and give whole engine frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/decode/decode.h"
#include "engine/decode/tests/decoder_harness.h"
#include "common/testing/fuzz_seeds.h"

namespace fixtures {

inline int fuzz_decoder(char letter, const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static TestRing ring(8u << 20);
  const uint8_t shape = data[0];
  TrackFormat hint;
  if (shape & 1) {  // a raw stream's hint, as a content type gives it
    hint.bytes_per_sample = 1 + (shape >> 1) % 4;
    hint.channels = 1 + (shape >> 3) % 8;
    hint.big_endian = (shape >> 6) & 1;
  }
  hint.ogg = (shape >> 7) & 1;
  MemoryInputOptions options;
  options.max_read = data[1];  // 0: whole reads
  const Bytes bytes(data + 2, data + size);
  const DecodeRun run = run_decoder(letter, bytes, hint, options);
  if (run.result == -1) __builtin_trap();  // a step loop without end
  if (run.frames.size() % 2 != 0) __builtin_trap();
  return 0;
}

}  // namespace fixtures

namespace fixtures {

// A seed: the two shape bytes, then the stream.
inline std::string decoder_seed(uint8_t shape, uint8_t max_read, const Bytes& stream) {
  std::string seed{static_cast<char>(shape), static_cast<char>(max_read)};
  return seed.append(stream.begin(), stream.end());
}

}  // namespace fixtures
