// Library indexes made in memory for the ContentDirectory tests: LibraryBuilder's folders
// and tracks, then the albums and tag views as the scan builds them.
#pragma once

#include <memory>
#include <mutex>

#include "server/library/albums.h"
#include "server/library/library.h"
#include "server/library/tag_views.h"
#include "server/library/tests/library_builder.h"

namespace contenttest {

using library_testing::LibraryBuilder;
using library_testing::tags;

// The builder's index with its albums and tag views.
inline library::Index finish(LibraryBuilder& builder) {
  library::Index index = builder.index();
  library::build_album_index(index);
  library::build_tag_views(index);
  return index;
}

// Publishes the index as the current library while in scope (for requests over HTTP).
class PublishedLibrary {
 public:
  explicit PublishedLibrary(library::Index index) {
    std::lock_guard<std::mutex> lock(library::library_mutex);
    previous_ = library::current_library;
    library::current_library = std::make_shared<const library::Index>(std::move(index));
  }
  ~PublishedLibrary() {
    std::lock_guard<std::mutex> lock(library::library_mutex);
    library::current_library = previous_;
  }

 private:
  std::shared_ptr<const library::Index> previous_;
};

}  // namespace contenttest
