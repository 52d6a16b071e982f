// The enrich.dat reader over any bytes: it never fails, and whatever store it reads is
// written out as a text that reads back to the same store (the text written twice is the
// same, byte for byte).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/testing/fuzz_seeds.h"
#include "server/enrich/enrich_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  enrich::reset_enrich_store_for_tests();
  std::string first;
  {
    std::lock_guard<std::mutex> lock(enrich::enrich_mutex);
    enrich::read_enrich_store_text(text);
    first = enrich::enrich_store_text();
  }
  enrich::reset_enrich_store_for_tests();
  std::lock_guard<std::mutex> lock(enrich::enrich_mutex);
  if (enrich::read_enrich_store_text(first) != enrich::kStoreRevision) __builtin_trap();
  if (enrich::enrich_store_text() != first) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "# Orvel Dravik Media Server - filled-in tags (do not edit)\nV\t7\nR\t3\n"
      "A\t/music/a\\tb/01.wav\t3\t2 releases\\nfound\tmbid-1\t1\t0\t0\n"
      "C\t/music/a\\tb/01.wav\tmbid-1\tTitle\tArtist\t1999\tGB\tLabel\t12\tbarcode\t0123\n"
      "P\t/music/a\\tb/01.wav\t/music/a\\tb/01.wav\tOne\tAlb\t1999\tX\x1fY\tX\t\tC\\\\D\t1\t2\n"
      "T\t/music/b/01.flac\t\tB\t\tA\\tB\x1f" "C\t\t\t\t0\t0\r\n",
      "V\t1\nR\t2\nA\tk\t7\tm\t\t0\t0\t0\nT\t/X/\xc3\x89\tt\ta\td\t\t\tUnknown\x1fRock\t\t1\t0\n",
      "T\t\\\tx\t\xff\xfe\t\t\t\x1f\x1f\t\t\t99999999999999999999\t-1\n",
  });
  return 0;
}
