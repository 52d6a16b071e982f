// The enrichment's filled-in tags: values the user kept for untagged albums, applied to an
// unpublished index before folder tagging. The enrichment store does not exist yet, so the
// seam applies nothing.
#pragma once

#include "server/library/library.h"

namespace library {

// Fills empty fields of the index's tracks from the store and sets their filledMask bits.
void apply_filled_in_tags(Index& index);

}  // namespace library
