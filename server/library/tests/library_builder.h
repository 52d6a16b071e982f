// Builds library indexes in memory for the album, tag view and folder tagging tests:
// folders and tracks under one or more music folders, ids from their paths as the scan
// makes them, "/" between levels.
#pragma once

#include <string>

#include "server/library/library.h"
#include "common/text_unicode.h"

namespace library_testing {

class LibraryBuilder {
 public:
  // Adds a configured music folder (a top folder of the index).
  uint64_t root(const std::string& path) {
    const uint64_t id = make_folder(path, 0);
    index_.rootFolderIds.push_back(id);
    return id;
  }

  // The folder entry of the path, making every missing level below a known folder (or
  // from the first component when none is known).
  uint64_t folder(const std::string& path) {
    if (const library::Entry* e = index_.entry_by_id(id_of(path))) return e->id;
    const size_t slash = path.rfind('/');
    const uint64_t parent = slash == std::string::npos || slash == 0 ? 0 : folder(path.substr(0, slash));
    return make_folder(path, parent);
  }

  // A track at the path (its folder made as needed) with the given tags and properties.
  library::Entry& track(const std::string& path, library::Tags tags = {},
                        library::AudioProps props = {.sampleRate = 44100, .bitsPerSample = 16}) {
    const size_t slash = path.rfind('/');
    library::Entry e;
    e.id = id_of(path);
    e.parentId = folder(path.substr(0, slash));
    e.path = path_to_wide(path);
    const std::string file = path.substr(slash + 1);
    const size_t dot = file.rfind('.');
    e.name = file.substr(0, dot);
    e.extension = dot == std::string::npos ? "" : file.substr(dot + 1);
    e.format = library::audio_format_of_extension(e.extension);
    e.tags = std::move(tags);
    e.props = props;
    index_.entries[e.parentId].childIds.push_back(e.id);
    ++index_.trackCount;
    return index_.entries[e.id] = std::move(e);
  }

  library::Index& index() { return index_; }

  static uint64_t id_of(const std::string& path) {
    return library::path_id(path_to_wide(path));
  }

 private:
  uint64_t make_folder(const std::string& path, uint64_t parent) {
    library::Entry e;
    e.id = id_of(path);
    e.parentId = parent;
    e.isFolder = true;
    e.path = path_to_wide(path);
    const size_t slash = path.rfind('/');
    e.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (parent != 0) index_.entries[parent].childIds.insert(index_.entries[parent].childIds.begin(), e.id);
    ++index_.folderCount;
    index_.entries[e.id] = e;
    return e.id;
  }

  library::Index index_;
};

// Tags in one expression: tags({.album = "A", .artists = {"X"}, .track = 1}).
inline library::Tags tags(library::Tags t) { return t; }

}  // namespace library_testing
