// The untagged-albums page's document: local suggestions, every untagged album with its
// state, tagged copies, releases found and per-file preview, and the job queue's state.
// Built from the current snapshot; the image files of the album folders are looked at
// before enrich_mutex is taken, the records are read under it, the queue's state last.
// HTTP worker threads.
#pragma once

#include <string>

namespace enrich {

std::string untagged_albums_json();

}  // namespace enrich
