// Search at library scale: a 100 000-track library, a Search with three conditions that
// answers a 200-item page of its 25 000 matches, against a Browse of a 200-track page of the
// same library in the same run (both write 200 track items). Also the one-off cost of the
// snapshot's search index, and a narrow and a broad query, to show that a query costs what
// its matches cost. The program prints each figure (best and median of the rounds) and the
// ratio of the Search page to the Browse page, and fails when the Search page costs more
// than four Browse pages.
//
//   search_bench [--tracks N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/memory.h"
#include "server/content/content_directory.h"
#include "server/content/didl.h"
#include "server/content/search.h"
#include "server/library/albums.h"
#include "server/library/tag_views.h"
#include "server/library/tests/library_builder.h"

namespace {

size_t track_count = 100000;
int rounds = 15;
constexpr uint32_t kPage = 200;
const SoapRequestContext kContext{"http://10.0.0.5:9400", "10.0.0.9"};
const char* const kGenres[] = {"Jazz", "Rock", "Classical", "Pop"};

library::Index make_library() {
  library_testing::LibraryBuilder b;
  b.root("/music");
  b.root("/more");
  for (size_t i = 0; i < track_count; ++i) {
    const std::string n = std::to_string(i);
    const size_t album = i / 10;
    library::Entry& t = b.track(
        "/music/All/" + n + " Song.flac",
        library_testing::tags({.title = "Song " + n, .album = "Album " + std::to_string(album), .date = "1999",
                               .artists = {"Artist " + std::to_string(i / 100)}, .genres = {kGenres[album % 4]},
                               .track = static_cast<uint32_t>(i % 10 + 1)}),
        {.sampleRate = 44100, .bitsPerSample = 16, .channels = 2, .duration = 241.5, .bitrate = 176400});
    t.fileSize = 40000000;
  }
  library::Index index = std::move(b.index());
  library::build_album_index(index);
  library::build_tag_views(index);
  return index;
}

struct Figure {
  double best = 0, median = 0;  // seconds per call
};

Figure measure(const std::function<SoapAnswer()>& call, int calls_per_round) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls_per_round; ++i) {
      if (call()[0].second.size() < 10) std::abort();
    }
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls_per_round);
  }
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

SoapAnswer search(const library::Index& index, const std::string& criteria) {
  return cds_search(index,
                    {{"ContainerID", "0"}, {"SearchCriteria", criteria}, {"StartingIndex", "0"},
                     {"RequestedCount", std::to_string(kPage)}},
                    kContext);
}

void print(const char* what, const Figure& f, const std::string& total) {
  std::printf("%-58s best %8.3f ms  median %8.3f ms  (TotalMatches %s)\n", what, f.best * 1e3, f.median * 1e3,
              total.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tracks") == 0 && i + 1 < argc) track_count = std::strtoull(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
  }
  set_logging(false);
  const library::Index index = make_library();
  const std::string three =
      "upnp:class derivedfrom \"object.item.audioItem\" and upnp:genre = \"Jazz\" and dc:title contains \"song\"";

  const uint64_t before = platform::process_resident_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string total = search(index, three)[2].second;  // builds the snapshot's index
  const double build = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double index_mib = static_cast<double>(platform::process_resident_bytes() - before) / (1 << 20);
  std::printf("search_bench: %zu tracks\n", track_count);
  std::printf("%-58s %8.1f ms (once per snapshot), %.1f MiB resident\n", "first search (builds the search index)",
              build * 1e3, index_mib);

  const std::string folder = "F" + hex_id(library_testing::LibraryBuilder::id_of("/music/All"));
  const Figure browse = measure([&] {
    return cds_browse(index, {{"ObjectID", folder}, {"BrowseFlag", "BrowseDirectChildren"}, {"StartingIndex", "0"},
                              {"RequestedCount", std::to_string(kPage)}},
                      kContext);
  }, 20);
  const Figure page = measure([&] { return search(index, three); }, 20);
  print("Browse, 200-track page of a folder", browse, std::to_string(track_count));
  print("Search, three conditions, 200-item page", page, total);
  const std::string narrow = "upnp:artist = \"Artist 7\" and upnp:class derivedfrom \"object.item\"";
  print("Search, artist = (narrow)", measure([&] { return search(index, narrow); }, 20),
        search(index, narrow)[2].second);
  const std::string broad = "dc:title contains \"song\"";
  print("Search, dc:title contains (every track)", measure([&] { return search(index, broad); }, 20),
        search(index, broad)[2].second);
  const double ratio = page.median / browse.median;
  std::printf("search page / browse page (medians): %.2f\n", ratio);
  std::printf("search_bench: %s\n", ratio < 4.0 ? "PASS" : "FAIL (a Search page costs more than four Browse pages)");
  return ratio < 4.0 ? 0 : 1;
}
