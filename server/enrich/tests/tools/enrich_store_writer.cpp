// Saves the enrichment store again and again until it is killed, for the test that kills a
// writer at random moments. Each save holds 500 filled-in records titled after its
// generation, which is round * 100000 + the number of the save.
//   enrich_store_writer <data folder> <round>
#include <cstdlib>
#include <string>

#include "server/enrich/enrich_store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  enrich::load_enrich_store(argv[1]);
  const uint64_t round = std::strtoull(argv[2], nullptr, 10);
  std::lock_guard<std::mutex> lock(enrich::enrich_mutex);
  for (uint64_t save = 0;; ++save) {
    enrich::filled_in_gen = round * 100000 + save;
    enrich::filled_in_tags.clear();
    for (int i = 0; i < 500; ++i) {
      enrich::filled_in_tags[u"/music/album/track " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                             std::u16string(static_cast<size_t>(i / 26 + 1), u'x') + u".wav"] = {
          .title = "save " + std::to_string(enrich::filled_in_gen), .album = "Album", .genres = {"Jazz"}, .track = 1};
    }
    enrich::save_enrich_store();
  }
}
