// The scan's neighbours (see scan_hooks.h).
#include "server/library/scan_hooks.h"

#include "server/library/probe.h"

namespace library::scan_hooks {

bool probe_audio_file(Entry& entry) {
  return library::probe_audio_file(entry.path, entry.format, entry.fileSize, entry.props, entry.tags);
}

uint64_t tag_folders_fingerprint() { return 0; }

uint64_t filled_in_generation() { return 0; }

void apply_folder_tagging(Index& index) {}

size_t write_folder_tags(Index& index) { return 0; }

void build_album_index(Index& index) {}

}  // namespace library::scan_hooks
