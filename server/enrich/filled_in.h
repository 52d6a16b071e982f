// Filled-in tags: values the server keeps for a file without touching it. Every library
// build fills the empty tag fields of its tracks from them (scanner thread, on the index
// before it is published) and marks each field it filled in the track's filledMask.
#pragma once

#include "server/library/library.h"

namespace enrich {

// Takes enrich_mutex for its whole run. Folders are never given tags; a field the file
// has is never overwritten.
void apply_filled_in_tags(library::Index& index);

}  // namespace enrich
