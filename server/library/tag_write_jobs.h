// Tag write jobs: the tags of one TagRecord put into one audio file without ever leaving a
// half-written file in the music folder. The writer makes a tagged copy beside the file
// ("<file name>.orveltags.tmp"), and only a whole copy replaces the file, moved over it
// with write-through, and only while the file is still the one that was planned for (same
// size and last-write time, checked before the copy and again right before the move). The
// replacement keeps the file's owner and permission bits. Jobs for one path run one at a
// time in this process. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/library.h"
#include "server/library/tag_writers.h"

namespace library {

// One planned write.
struct TagWriteJob {
  std::u16string path;
  uint64_t fileSize = 0;  // when planned
  uint64_t modified = 0;  // last-write time when planned (Windows file time, as Entry::modified)
  int32_t kind = kFormatWav;  // AudioFormat: FLAC and AIFF select their writers, anything else RIFF
  TagRecord tags;
};

// The jobs of one album's "write" action, in the order to write.
struct TagWriteBatch {
  std::string albumKey;
  std::vector<TagWriteJob> jobs;
};

// The temporary copy's suffix, appended to the whole file name.
inline constexpr std::string_view kTagTempSuffix = ".orveltags.tmp";

// Writes the job's tags into its file. True: the file carries them. False: the file is
// unchanged, no temporary file remains, and *error says why.
bool apply_tag_write(const TagWriteJob& job, std::string* error);

// A WAV job with the first nine fields of the library tags.
bool write_folder_track_tags(const std::u16string& path, uint64_t fileSize, uint64_t modified,
                             const Tags& tags, std::string* error);

// Where a batch's result goes: the album's state "written" with its message.
using AlbumStateSetter = std::function<void(const std::string& albumKey, const std::string& message)>;

// Runs the jobs in order (a failed one does not stop the rest) with INFO/WARN lines in
// category "enrich"; returns "tags written into <n> of <jobs> file(s)" followed by
// "; <file name>: <error>" for each failure.
std::string write_tag_batch(const TagWriteBatch& batch);

// Body of a detached tag-writing thread: background processing mode, write_tag_batch, the
// album's state through setState, then an incremental scan so the library reads the tags.
void run_tag_writes(TagWriteBatch batch, const AlbumStateSetter& setState);

// Tests only: called with the temporary path once the tagged copy is complete, right
// before the last check of the file (nullptr: none).
void set_tag_write_hook_for_tests(std::function<void(const std::string& temp)> hook);

// The part of a path after its last separator ("\" or "/"), as UTF-8.
std::string file_name_of(std::u16string_view path);

}  // namespace library
