// Library indexes for the enrichment tests: tracks made by the library's builder, albums
// put together by hand (title, artist, folder, tracks), so that a test names exactly the
// albums it means; publishing an index as the current library; waiting for the jobs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/enrich/enrich_store.h"
#include "server/enrich/musicbrainz.h"
#include "server/library/library.h"
#include "server/library/tests/library_builder.h"

namespace enrich_testing {

class AlbumBuilder {
 public:
  // A track (its folders made as needed); its id.
  uint64_t track(const std::string& path, library::Tags tags = {}, double seconds = 60) {
    library::Entry& e = builder_.track(path, std::move(tags));
    e.props.duration = seconds;
    return e.id;
  }
  library::Entry& entry(const std::string& path) {
    return builder_.index().entries.at(library_testing::LibraryBuilder::id_of(path));
  }
  // An album of these tracks, in the folder of the first one.
  uint64_t album(const std::string& title, const std::string& artist, std::vector<uint64_t> trackIds) {
    library::Index& index = builder_.index();
    const uint64_t id = 1000 + index.albums.size();
    library::Album a;
    a.title = title;
    a.artist = artist;
    const library::Entry* first = index.entry_by_id(trackIds.front());
    if (first) a.folderPath = wide_to_utf8(index.entry_by_id(first->parentId)->path);
    a.trackIds = std::move(trackIds);
    index.albums[id] = std::move(a);
    index.albumOrder.push_back(id);
    return id;
  }
  library::Index& index() { return builder_.index(); }

  // Makes the index the published library.
  void publish() {
    std::lock_guard<std::mutex> lock(library::library_mutex);
    library::current_library = std::make_shared<library::Index>(builder_.index());
  }

 private:
  library_testing::LibraryBuilder builder_;
};

// Waits until the background worker has run every queued job.
inline void wait_until_idle() {
  for (int i = 0; i < 5000; ++i) {
    size_t waiting = 0;
    bool running = true;
    enrich::background_queue_state(&waiting, &running);
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  FAIL() << "the background worker did not finish";
}

// A copy of the album's record (a default one when it has none).
inline enrich::EnrichAlbum record(const std::string& key) {
  std::lock_guard<std::mutex> lock(enrich::enrich_mutex);
  const auto found = enrich::enrich_albums.find(key);
  return found == enrich::enrich_albums.end() ? enrich::EnrichAlbum{} : found->second;
}

}  // namespace enrich_testing
