// What a scan pass asks of its neighbours: the stream probe and tag readers, folder
// tagging, album building and the enrichment store. The scan calls only these; each one
// forwards to its subsystem.
// Scanner thread (and start_library while it loads the cache).
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/library/library.h"

namespace library::scan_hooks {

// Fills the entry's props and tags from its file (path, format, fileSize are set; props
// and tags are fresh). True when the stream properties were read.
bool probe_audio_file(Entry& entry);
// Changes whenever a tag folder or its layout changes.
uint64_t tag_folders_fingerprint();
// Changes whenever the enrichment store's filled-in tags change.
uint64_t filled_in_generation();
// Fills tags from folder and file names and the enrichment store, sets title suffixes,
// and logs its result. The index is not published yet.
void apply_folder_tagging(Index& index);
// Writes name-derived tags into WAV files of write-mode tag folders; files written.
size_t write_folder_tags(Index& index);
// Fills albums, albumOrder and views.
void build_album_index(Index& index);

}  // namespace library::scan_hooks
