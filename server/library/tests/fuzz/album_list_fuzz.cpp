// Album test lists from any bytes: every track lands in exactly one album, the album order
// lists every album once, and the views name only albums that exist.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "common/testing/fuzz_seeds.h"
#include "server/library/album_test.h"
#include "server/library/albums.h"

// Splits the input at newlines, gathers the lines in one AlbumTestState, then builds the album
// index and runs the test report over it. The checks that follow only read the finished index, and
// a broken rule traps, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  library::AlbumTestState state;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    library::add_album_test_line(rest.substr(0, nl), state);
    // A last line without a newline empties rest and ends the loop; a closing newline adds no
    // empty line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  library::build_album_index(state.index);
  library::album_test_result(state.index, nullptr);

  const library::Index& index = state.index;
  if (index.albumOrder.size() != index.albums.size()) __builtin_trap();
  std::unordered_set<uint64_t> seen;
  size_t tracks = 0;
  for (uint64_t id : index.albumOrder) {
    const auto it = index.albums.find(id);
    if (it == index.albums.end() || it->second.trackIds.empty()) __builtin_trap();
    for (uint64_t t : it->second.trackIds) {
      // Also catches an album listed twice in albumOrder, since its tracks would come round again.
      if (!seen.insert(t).second) __builtin_trap();
      ++tracks;
    }
  }
  // No track was seen twice, so an equal total means none was left out.
  if (tracks != index.trackCount) __builtin_trap();
  for (const library::View& view : index.views) {
    for (const auto& [value_id, value] : view.values) {
      for (uint64_t a : value.albumIds) {
        if (!index.albums.count(a)) __builtin_trap();
      }
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({
      "D:\\A\\Album\\CD1\\01.flac\tAlbum\t\tX\t1\tT\t44100\t16\n"
      "D:\\A\\Album\\CD2\\01.flac\tAlbum\t\tX\t1\tT\t44100\t16\n",
      "D:\\Rip1\\Album\\01.flac\tAlbum\tA;B\t\t1\t\t96000\t24\r\n"
      "E:\\Rip2\\album (Disc 2)\\01.dsf\tAlbum CD2\t\tY\t1\t\t2822400\t1\n",
  });
  return 0;
}
