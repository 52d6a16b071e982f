// The MP4 index parsers over any bytes: the input is a moov payload; the track it gives, if
// any, then reads the same bytes as a moof. Tables must agree with their counts.
#include <cstring>
#include <string>

#include "common/testing/fuzz_seeds.h"
#include "engine/decode/mp4_box.h"
#include "engine/decode/tests/mp4_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read one byte past the input is seen.
  auto* bytes = new uint8_t[size ? size : 1];
  if (size) std::memcpy(bytes, data, size);
  Mp4Track track;
  const char* reason = nullptr;
  if (parse_moov(bytes, size, &track, &reason)) {
    if (track.sample_sizes.size() < track.sample_count ||
        track.sample_offsets.size() < track.sample_count || track.stts.size() < track.stts_count ||
        track.config_len > sizeof track.config)
      __builtin_trap();
    static FragmentSample table[256];
    const int n = parse_moof(bytes, size, 0, track, table, 256);
    if (n > 256) __builtin_trap();
    uint64_t end = track.sample_count + 2;
    (void)mp4_sample_time(track, end);
    (void)mp4_sample_duration(track, end);
  } else if (!track.sample_offsets.empty()) {
    __builtin_trap();  // a failed parse keeps no tables
  }
  AudioSpecificConfig asc;
  (void)parse_audio_specific_config(bytes, size, &asc);
  delete[] bytes;
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace fixtures;
  auto seed = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  const Bytes mvex = box("mvex", {box("trex", {full(0), u32(1), u32(1), u32(1024), u32(300), u32(0)})});
  const Bytes frag = cat({stsd(sound_entry("mp4a", esds({0x12, 0x10}))), stsz(0, {}), stsc({}), chunk_offsets({})});
  write_fuzz_seeds({
      seed(cat({mvhd(600), trak("soun", alac_stbl(20, 300, 4000))})),
      seed(cat({trak("vide", alac_stbl()), trak("soun", cat({stsd(sound_entry("mp4a", esds({0x12, 0x10}))),
                                                              stts({{5, 1024}}), stsc({{1, 2}, {3, 1}}),
                                                              stsz(0, {5, 6, 7, 8, 9}), chunk_offsets({1, 2, 3, 4}, true)})),
                itunsmpb(" 00000000 00000840 000001CA 00000000003F31F6")})),
      seed(cat({trak("soun", frag), mvex,
                box("traf", {box("tfhd", {full(0, 0x08), u32(1), u32(2048)}),
                             box("trun", {full(0, 0x201), u32(2), u32(16), u32(10), u32(20)})})})),
  });
  return 0;
}
