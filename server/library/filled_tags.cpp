#include "server/library/filled_tags.h"

namespace library {

void apply_filled_in_tags(Index&) {}

}  // namespace library
