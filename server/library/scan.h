// The library scan: one detached scanner thread in background processing mode turns the
// configured music folders into a new library::Index on every pass, reusing the props and
// tags of unchanged tracks, probing only new or changed files, and publishes it. A 64-bit
// fingerprint over what control points can see decides whether a publication is a change:
// only then is the library generation raised, library.cache rewritten and the change
// callback called (on the scanner thread, never under library_mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/library.h"
#include "server/library/library_changed.h"

namespace library {

// Publishes the library of library.cache at once (when cachePath names a readable one),
// starts the scanner thread and asks it for a first, incremental pass. Called once.
// Throws std::system_error when the thread cannot be created.
void start_library(const std::vector<std::string>& folders, const std::string& cachePath,
                   LibraryChanged onChange);

// One pass over folders; scanner thread only.
void scan_library(const std::vector<std::string>& folders, bool full);

// The state of one pass.
struct ScanContext {
  Index index;                            // the new index being built
  std::shared_ptr<const Index> previous;  // whose unchanged tracks may be reused; null: none
  uint64_t fingerprint = library_id_seed;
  uint64_t readCount = 0;  // track files probed
};

// An image file of a folder listing.
struct ImageFile {
  std::u16string name;
  uint64_t size = 0;
};

// Walks one folder; returns its entry's id, or 0 when it contributed nothing.
uint64_t walk_library_folder(ScanContext& context, const std::u16string& path,
                             const std::u16string& name, uint64_t parentId, int depth);
// Completes a track entry: reuse from the previous index, or probe.
void read_track(ScanContext& context, Entry& entry);
// Moves the entry into the index; its id, or 0 when the id is taken (entry dropped).
uint64_t insert_entry(ScanContext& context, Entry&& entry);
// Chooses the folder's cover among the image files of its listing.
void pick_folder_cover(Entry& folder, const std::vector<ImageFile>& images);

// Image type of a lower-case extension ("image/jpeg", "image/png"); empty: not an image.
std::string_view image_mime_of_extension(std::string_view extension);

// A music folder setting as a library path: UTF-16, no trailing "/" (but "/" itself).
std::u16string to_library_path(std::string_view folder);
// Lower-case text after the last dot; empty without one, or when the dot comes first.
std::u16string file_extension(std::u16string_view name);
// The name before its last dot under the same rule; the whole name without a usable dot.
std::u16string file_stem(std::u16string_view name);
// Text after the last "/"; the whole path when there is none or nothing follows it.
std::u16string last_path_component(std::u16string_view path);

// Tests only: hands each pass's kind to hook on the scanner thread after the pass has been
// taken up and before it runs (a test may block there to make requests meanwhile).
void set_scan_pass_hook_for_tests(std::function<void(bool full)> hook);
// Tests only: stops the scanner thread (after its running pass) and puts every piece of
// library state back to the start of a run, so one test program can start the library
// again. The generation keeps its value.
void reset_library_for_tests();

}  // namespace library
