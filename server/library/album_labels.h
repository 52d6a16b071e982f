// Copy labels of album building: the label that tells apart the copies of one album.
// Runs inside build_album_index on the thread that owns the unpublished index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/library/library.h"

namespace library {

// One copy of an album: its id, its folder path as UTF-16 (for sorting) and its record,
// whose label is written.
struct AlbumCopy {
  uint64_t id;
  const std::u16string* folder;
  Album* album;
};

// Labels every copy of a group of two or more (the same title and artist). The group is
// left sorted by folder path in natural order, ties by id.
void label_album_copies(std::vector<AlbumCopy>& group);

}  // namespace library
