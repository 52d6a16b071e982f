// The enrichment's filled-in tags, as the folder tagging pass calls them: applied to an
// unpublished index before tags are taken from folder and file names.
#pragma once

#include "server/library/library.h"

namespace library {

// Fills empty fields of the index's tracks from the enrichment store and sets their
// filledMask bits.
void apply_filled_in_tags(Index& index);

}  // namespace library
