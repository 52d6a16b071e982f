// The MP4 decoder run (MP4 boxes, or ADTS when the shape byte's top bit is set) over any
// bytes, read in pieces of any size.
#include "engine/decode/tests/fuzz/decoder_fuzz.h"
#include "engine/decode/tests/mp4_fixtures.h"
#include "engine/engine_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fixtures;
  if (size < 2) return 0;
  static TestRing ring(8u << 20);
  TrackFormat hint;
  hint.adts = data[0] >> 7;
  const Bytes bytes(data + 2, data + size);
  const DecodeRun run = run_decoder('a', bytes, hint, {.max_read = data[1]});
  if (run.frames.size() % 2 != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace fixtures;
  engine_log_set_quiet(true);  // the stop lines of every run would slow the search
  // an ALAC file: ftyp, moov, then the mdat whose payload the one chunk points at
  auto moov_at = [](uint64_t chunk) {
    return box("moov", {mvhd(600), trak("soun", cat({stsd(sound_entry("alac", box("alac", {full(0), alac_cookie(16)}))),
                                                      stts({{4, 16}}), stsc({{1, 4}}), stsz(40, {}, 4), chunk_offsets({chunk})}))});
  };
  const Bytes ftyp = box("ftyp", {text("M4A "), u32(0)});
  const Bytes mdat = box("mdat", {zeros(160)});
  const Bytes file = cat({ftyp, moov_at(ftyp.size() + moov_at(0).size() + 8), mdat});
  write_fuzz_seeds({
      decoder_seed(0, 0, file),
      decoder_seed(0, 7, cat({ftyp, mdat, moov_at(ftyp.size() + 8)})),
      decoder_seed(0x80, 0, cat({text("ID3"), {4, 0, 0, 0, 0, 0, 4}, zeros(4), {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}, zeros(10)})),
  });
  return 0;
}
