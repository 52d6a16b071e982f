// The scan's neighbours (see scan_hooks.h).
#include "server/library/scan_hooks.h"

#include "server/enrich/enrich_store.h"
#include "server/library/albums.h"
#include "server/library/folder_tag_writing.h"
#include "server/library/folder_tagging.h"
#include "server/library/probe.h"

namespace library::scan_hooks {

// Passes each request of a scan on to the subsystem that does the work, adding only the logging of
// the tagging result; the library:: prefix matters, since tag_folders_fingerprint, for one, would
// call itself without it.
bool probe_audio_file(Entry& entry) {
  return library::probe_audio_file(entry.path, entry.format, entry.fileSize, entry.props, entry.tags);
}

uint64_t tag_folders_fingerprint() { return library::tag_folders_fingerprint(); }

uint64_t filled_in_generation() { return enrich::filled_in_generation(); }

void apply_folder_tagging(Index& index) {
  log_folder_tagging_result(library::apply_folder_tagging(index));
}

size_t write_folder_tags(Index& index) { return library::write_folder_tags(index); }

void build_album_index(Index& index) { library::build_album_index(index); }

}  // namespace library::scan_hooks
