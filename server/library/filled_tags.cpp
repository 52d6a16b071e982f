/*
 * Passes the index on to the enrichment code, which does the filling.
 */
#include "server/library/filled_tags.h"

#include "server/enrich/filled_in.h"

namespace library {

void apply_filled_in_tags(Index& index) { enrich::apply_filled_in_tags(index); }

}  // namespace library
