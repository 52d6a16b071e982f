// The scanner thread and its passes (see scan.h). Only this thread builds an index after
// start; library_mutex is held for short copies and flag changes, never for disk work,
// album building or the change callback.
#include "server/library/scan.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "common/text_unicode.h"
#include "platform/dir_list.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/system.h"
#include "platform/thread_priority.h"
#include "server/host/server_log.h"
#include "server/library/cache.h"
#include "server/library/readers.h"
#include "server/library/scan_hooks.h"
#include "server/library/scan_state.h"

namespace library {

// Turns music folders on disk into a published Index. A request flag wakes scanner_thread, which
// copies the folder list and calls scan_library. That walks each root depth first, reusing or
// probing tracks, then fills tags, builds albums and swaps the result in under the lock. A
// fingerprint folded along the walk tells whether the result counts as a change, so the order of
// folding matters as much as the values. start_library may publish a cached index beforehand,
// which gives the first pass tracks to reuse.
ScanState scan_state;  // guarded by library_mutex (see scan_state.h)

// Tests only, guarded by library_mutex: the pass hook, and the stop of the scanner thread.
static std::function<void(bool)> pass_hook;
// Tested only where scanner_thread waits for work, so a pass that is already running finishes
// first.
static bool scanner_stop = false;     // asks the scanner thread to end
// Set by start_library after the thread has been created, cleared by the thread as it leaves its
// loop; reset_library_for_tests waits for the latter.
static bool scanner_running = false;  // a scanner thread exists
static std::condition_variable scanner_ended;

static constexpr const char* kCategory = "library";
static constexpr int kMaxDepth = 64;  // levels below a root (the root is depth 0)

// Microseconds scaled up, so the value moves in steps of 1000 ns.
uint64_t steady_now_ns() { return platform::monotonic_us() * 1000; }

namespace {

bool info_on() { return logging_on() && log_info_on(); }

void log_info(const std::string& text) {
  // The caller has built the text by now even if logging is off, which is why scan_library tests
  // info_on() itself before composing its long summary.
  if (info_on()) log_line(LOG_INFO, kCategory, text);
}

void log_warn(const std::string& text) {
  if (logging_on()) log_line(LOG_WARN, kCategory, text);
}

// The FNV-1a 64 step over the 8 bytes of a value, lowest byte first.
uint64_t fold(uint64_t h, uint64_t value) {
  // Eight bytes go in whatever the value, so 0x0102 feeds 02, 01 and six zero bytes. The result
  // depends on the order of the calls: the same ids folded in another order give another
  // fingerprint.
  for (int i = 0; i < 8; ++i) h = (h ^ ((value >> (8 * i)) & 0xff)) * 0x100000001b3ull;
  return h;
}

std::u16string join(const std::u16string& folder, std::u16string_view name) {
  std::u16string out;
  out.reserve(folder.size() + 1 + name.size());
  out = folder;
  // The root "/" already ends in a slash: join("/", "a") gives "/a", not "//a", which would be a
  // different path text.
  if (out.empty() || out.back() != u'/') out.push_back(u'/');
  out.append(name);
  return out;
}

bool same_text_ignoring_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_unit(a[i]) != lower_unit(b[i])) return false;
  return true;
}

// Holds what the listing said about an audio file until the subfolders have been walked and its
// Entry is built.
struct TrackFile {
  std::u16string name;
  uint64_t size;
  uint64_t modified;
};

// Track order in a folder: by disc (0 as 1), number and path when every track has a
// number, else by path; paths in natural order. Listing order breaks what is left.
void sort_tracks(std::vector<Entry>& tracks) {
  // One track without a number switches the whole folder to path order. Choosing the rule per pair
  // instead would make the comparison inconsistent, which std::stable_sort does not allow.
  const bool numbered = !tracks.empty() && std::all_of(tracks.begin(), tracks.end(), [](const Entry& e) {
    return e.tags.track != 0;
  });
  std::stable_sort(tracks.begin(), tracks.end(), [numbered](const Entry& a, const Entry& b) {
    if (numbered) {
      // An untagged disc counts as disc 1, so disc 0 track 5 comes before disc 2 track 1 and mixes
      // with the tracks tagged disc 1.
      const uint32_t da = a.tags.disc ? a.tags.disc : 1, db = b.tags.disc ? b.tags.disc : 1;
      if (da != db) return da < db;
      if (a.tags.track != b.tags.track) return a.tags.track < b.tags.track;
    }
    return natural_compare(a.path, b.path) < 0;
  });
}

std::string local_time_text() {
  const platform::LocalTime t = platform::local_time_now();
  char text[32];
  format_text(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
              t.minute, t.second);
  return text;
}

// Publishes an index with its status counts; library_mutex held. Returns the index it
// replaced, for the caller to let go of after unlocking: freeing a whole library takes
// milliseconds that no reader should wait for.
[[nodiscard]] std::shared_ptr<const Index> publish_locked(std::shared_ptr<const Index> index,
                                                          uint64_t tagged, uint64_t art) {
  // Moving out leaves current_library null until the next statement; the held mutex keeps that
  // moment from others who take it.
  std::shared_ptr<const Index> old = std::move(current_library);
  current_library = std::move(index);
  scan_state.published_tagged = tagged;
  scan_state.published_embedded_art = art;
  return old;
}

}  // namespace

// Compares exact lower-case text, so the caller lowers the extension first, as file_extension
// does; "JPG" would count as no image.
std::string_view image_mime_of_extension(std::string_view extension) {
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  return {};
}

std::u16string to_library_path(std::string_view folder) {
  // Ids are made from the path text, so "/music/" and "/music//" must both become "/music" to name
  // the same entries. The size test keeps the last slash of "/".
  std::u16string path = path_to_wide(folder);
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
  return path;
}

namespace {

// Position of the last dot that may start an extension, or npos.
size_t extension_dot(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  // A name such as ".mp3" is all stem and has no extension, while "a.b.flac" splits at its second
  // dot.
  return (dot == std::u16string_view::npos || dot == 0) ? std::u16string_view::npos : dot;
}

}  // namespace

std::u16string file_extension(std::u16string_view name) {
  const size_t dot = extension_dot(name);
  return dot == std::u16string_view::npos ? std::u16string() : lower_wide(name.substr(dot + 1));
}

std::u16string file_stem(std::u16string_view name) {
  const size_t dot = extension_dot(name);
  return std::u16string(dot == std::u16string_view::npos ? name : name.substr(0, dot));
}

std::u16string last_path_component(std::u16string_view path) {
  const size_t slash = path.rfind(u'/');
  // "/mnt/music" gives "music"; "/" has nothing after the slash and stays "/", so the root folder
  // still has a name.
  if (slash == std::u16string_view::npos || slash + 1 == path.size()) return std::u16string(path);
  return std::u16string(path.substr(slash + 1));
}

// Expects id, path, format, fileSize and modified to be set already, since both the lookup and the
// probe depend on them. In a full pass context.previous is null, so every track is probed.
void read_track(ScanContext& context, Entry& entry) {
  if (context.previous) {
    const Entry* old = context.previous->entry_by_id(entry.id);
    // Size and modification time stand in for the content. The path is compared too because two
    // paths could share one id, and the wrong file's tags would be taken over.
    if (old && !old->isFolder && old->fileSize == entry.fileSize &&
        old->modified == entry.modified && old->path == entry.path) {
      entry.props = old->props;
      entry.tags = old->tags;
      entry.filledMask = old->filledMask;
      return;
    }
  }
  // Counted before the probe, so unreadable files are included. A failed probe does not drop the
  // track, and later incremental passes reuse what it left until the file changes.
  ++context.readCount;
  if (!scan_hooks::probe_audio_file(entry) && logging_on() && log_debug_on())
    log_line(LOG_DEBUG, kCategory, "could not read the audio header of " + wide_to_utf8(entry.path));
}

uint64_t insert_entry(ScanContext& context, Entry&& entry) {
  // Copied first because entry may have been moved from by the time the id is returned.
  const uint64_t id = entry.id;
  const auto [it, inserted] = context.index.entries.try_emplace(id, std::move(entry));
  if (inserted) return id;
  // try_emplace leaves the argument untouched when the key is taken.
  if (logging_on())
    log_line(LOG_WARN, kCategory,
             "id collision, skipping " + wide_to_utf8(entry.path) + " (same id as " +
                 wide_to_utf8(it->second.path) + ")");
  return 0;
}

void pick_folder_cover(Entry& folder, const std::vector<ImageFile>& images) {
  const ImageFile* chosen = nullptr;
  // The order of the stems is the priority, whatever the listing order or size: "folder.png" beats
  // a larger "cover.jpg". Extensions play no part in the match.
  for (const char16_t* stem : {u"folder", u"cover", u"front", u"albumart"}) {
    for (const ImageFile& image : images) {
      if (same_text_ignoring_case(file_stem(image.name), stem)) {
        chosen = &image;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) {
    for (const ImageFile& image : images)
      if (!chosen || image.size > chosen->size) chosen = &image;  // the first of equal sizes
  }
  // Without images coverPath and coverType keep their initial values.
  if (!chosen) return;
  folder.coverPath = join(folder.path, chosen->name);
  folder.coverType = wide_to_utf8(file_extension(chosen->name));
}

uint64_t walk_library_folder(ScanContext& context, const std::u16string& path,
                             const std::u16string& name, uint64_t parentId, int depth) {
  // Bounds the recursion: a folder at depth 64 is still listed, one at depth 65 contributes
  // nothing. An unreadable folder is treated the same way, and the walk of its parent goes on.
  if (depth > kMaxDepth) return 0;
  std::vector<platform::DirItem> items;
  if (!platform::list_folder(wide_to_path(path), &items)) return 0;

  std::vector<std::u16string> subfolders;
  std::vector<TrackFile> track_files;
  std::vector<ImageFile> images;
  for (platform::DirItem& item : items) {
    std::u16string item_name = path_to_wide(item.name);
    if (item.folder) {
      subfolders.push_back(std::move(item_name));
      continue;
    }
    // The lowered extension alone decides: audio is tried first, then images, and other files are
    // just counted.
    const std::string ext = wide_to_utf8(file_extension(item_name));
    if (audio_format_of_extension(ext) != kFormatNone) {
      track_files.push_back({std::move(item_name), item.size, item.modified});
    } else if (!image_mime_of_extension(ext).empty()) {
      images.push_back({std::move(item_name), item.size});
    }
    // Counts each file that is not a folder, music or not. It is a mere progress figure, so
    // relaxed ordering is enough and the mutex is not needed.
    scan_state.files_seen.fetch_add(1, std::memory_order_relaxed);
  }
  // Destroys the listed items before the recursion, so the levels above a deep folder do not keep
  // theirs alive.
  items = {};
  // Gives childIds and the fingerprint a stable order; otherwise a different listing order from
  // the file system could look like a library change.
  std::stable_sort(subfolders.begin(), subfolders.end(),
                   [](const std::u16string& a, const std::u16string& b) { return natural_compare(a, b) < 0; });

  Entry folder;
  // Needed before the children are walked, because they store it as their parentId although the
  // folder itself is inserted last.
  folder.id = path_id(path);
  folder.parentId = parentId;
  folder.isFolder = true;
  folder.path = path;
  folder.name = wide_to_utf8(name);

  for (const std::u16string& sub : subfolders) {
    const uint64_t child = walk_library_folder(context, join(path, sub), sub, folder.id, depth + 1);
    // Zero means the subfolder held no music, could not be listed, lay too deep or collided, and
    // it is then not listed here.
    if (child != 0) folder.childIds.push_back(child);
  }

  std::vector<Entry> tracks;
  tracks.reserve(track_files.size());
  for (TrackFile& file : track_files) {
    Entry track;
    track.path = join(path, file.name);
    track.id = path_id(track.path);
    track.parentId = folder.id;
    track.name = wide_to_utf8(file_stem(file.name));
    track.extension = wide_to_utf8(file_extension(file.name));
    track.format = audio_format_of_extension(track.extension);
    track.fileSize = file.size;
    track.modified = file.modified;
    read_track(context, track);
    tracks.push_back(std::move(track));
  }
  // Must come after read_track, whose tags supply disc and track numbers, and before the loop
  // below, which fixes both the child order and the fingerprint order.
  sort_tracks(tracks);
  for (Entry& track : tracks) {
    // Folded before insert_entry moves the track away. Any new, removed, resized or newly dated
    // file thus alters the fingerprint without its tags being compared.
    context.fingerprint = fold(context.fingerprint, track.id);
    context.fingerprint = fold(context.fingerprint, track.fileSize);
    context.fingerprint = fold(context.fingerprint, track.modified);
    const uint64_t id = insert_entry(context, std::move(track));
    if (id != 0) {
      folder.childIds.push_back(id);
      ++context.index.trackCount;
    }
  }
  // A folder with no music anywhere below it vanishes from the index, even when it holds images;
  // its parent sees 0 and may vanish in the same way.
  if (folder.childIds.empty()) return 0;

  pick_folder_cover(folder, images);
  context.fingerprint = fold(context.fingerprint, folder.id);
  // With the cover path included, adding or renaming a cover image counts as a change even when no
  // track did.
  context.fingerprint = fnv1a_64(folder.coverPath, context.fingerprint);
  // Counted only once it is in: a colliding folder is neither listed nor counted.
  const uint64_t id = insert_entry(context, std::move(folder));
  if (id != 0) ++context.index.folderCount;
  return id;
}

void scan_library(const std::vector<std::string>& folders, bool full) {
  const uint64_t start = steady_now_ns();
  scan_state.files_seen.exchange(0);
  ScanContext context;
  // A full pass leaves previous null, and that alone makes read_track probe every file. The
  // shared_ptr copy keeps the old index alive after the lock is released.
  if (!full) {
    std::lock_guard<std::mutex> lock(library_mutex);
    context.previous = current_library;
  }
  // Most passes find about as many entries as the last one: no rehashing on the way.
  if (context.previous) context.index.entries.reserve(context.previous->entries.size());
  std::vector<std::string> problems;
  for (const std::string& setting : folders) {
    const std::u16string path = to_library_path(setting);
    // A missing folder is reported and skipped, so the others are still scanned; its former
    // entries are absent from the new index.
    if (path.empty() || !platform::is_folder(wide_to_path(path))) {
      problems.push_back("folder not found: " + setting);
      log_warn("library folder not found: " + setting);
      continue;
    }
    // Roots have parent 0 and depth 0. The same path configured twice yields 0 the second time,
    // because its entries' ids are already taken.
    const uint64_t id = walk_library_folder(context, path, last_path_component(path), 0, 0);
    if (id != 0) {
      context.index.rootFolderIds.push_back(id);
    } else {
      problems.push_back("no music found in " + setting);
    }
  }
  for (const uint64_t id : context.index.rootFolderIds) context.fingerprint = fold(context.fingerprint, id);
  // These two let a change of tag folders or of filled-in tags count as a change although no file
  // on disk differs.
  context.fingerprint = fold(context.fingerprint, scan_hooks::tag_folders_fingerprint());
  context.fingerprint = fold(context.fingerprint, scan_hooks::filled_in_generation());
  // context lives until the end of the function; if it still held the old index, replaced.reset()
  // below could not free it.
  context.previous.reset();

  auto index = std::make_shared<Index>(std::move(context.index));
  // The index is still private to this thread, so no lock is needed. Tags are completed first,
  // because writing them to files, grouping albums and counting tagged tracks work from the
  // result.
  scan_hooks::apply_folder_tagging(*index);
  const size_t written = scan_hooks::write_folder_tags(*index);
  scan_hooks::build_album_index(*index);
  uint64_t tagged = 0, art = 0;
  count_tagged_tracks(*index, &tagged, &art);

  // Taken before publishing, so saving the cache and the change callback are not part of the
  // reported time.
  const double elapsed = static_cast<double>(steady_now_ns() - start) / 1e9;
  const std::string when = local_time_text();
  if (info_on()) {
    const std::string reads = full ? std::string("full rescan: every file read; ")
                                   : std::to_string(context.readCount) + " read from disk, the rest unchanged; ";
    log_line(LOG_INFO, kCategory,
             "scan finished: " + std::to_string(index->trackCount) + " tracks in " +
                 std::to_string(index->folderCount) + " folders (" + std::to_string(index->albums.size()) +
                 " albums, " + std::to_string(index->views[kViewArtists].values.size()) + " artists, " +
                 std::to_string(index->views[kViewGenres].values.size()) + " genres), " + reads +
                 std::to_string(static_cast<uint64_t>(elapsed * 1000)) + " ms");
  }

  bool changed;
  LibraryChanged callback;
  std::string cache_path;
  std::shared_ptr<const Index> replaced;
  {
    std::lock_guard<std::mutex> lock(library_mutex);
    // A full pass always counts as a change: reread tags may differ while sizes, times and
    // therefore the fingerprint stay the same. An unchanged pass still publishes its index, but
    // raises no generation.
    changed = full || context.fingerprint != scan_state.last_fingerprint;
    scan_state.last_fingerprint = context.fingerprint;
    replaced = publish_locked(index, tagged, art);
    scan_state.last_scan_text = when;
    scan_state.last_scan_sec = elapsed;
    scan_state.last_scan_read = context.readCount;
    scan_state.last_scan_full = full;
    scan_state.scan_problems = std::move(problems);
    // Copied here and called after unlocking; std::mutex is not recursive, so a callback that took
    // library_mutex would otherwise deadlock.
    callback = scan_state.change_callback;
    cache_path = scan_state.library_cache_path;
  }
  // The replaced library goes now unless a reader still holds it; its pages go back to
  // the system, so that a library costs its size once, not twice, between passes.
  replaced.reset();
  platform::release_free_memory();
  if (changed) {
    // Raised before the cache is written and the callback runs, so both meet the new number: from
    // 7 it becomes 8, and 8 is what the cache stores.
    library_generation.fetch_add(1);
    if (!cache_path.empty()) {
      if (write_library_cache(cache_path, *index, library_generation.load(), context.fingerprint)) {
        log_info("library cache saved: " + cache_path);
      } else {
        log_warn("could not save the library cache " + cache_path);
      }
    }
    if (callback) callback();
  }
  if (written > 0) {
    log_info("folder tagging: tags written into " + std::to_string(written) +
             " WAV file(s) - scanning again to read them");
    std::lock_guard<std::mutex> lock(library_mutex);
    // The scanner is running this very code, not waiting, so it finds the flag at its next wait.
    // The full flag stays as it is; an incremental pass probes files whose size or time has
    // changed.
    scan_state.rescan_requested = true;
    scan_state.scan_wakeup.notify_all();
  }
}

namespace {

void scanner_thread() {
  platform::set_current_thread_background();
  for (;;) {
    std::vector<std::string> folders;
    bool full;
    std::function<void(bool)> hook;
    {
      std::unique_lock<std::mutex> lock(library_mutex);
      // The predicate covers spurious wakeups and requests made before the wait began. A stop wins
      // over a pending request.
      scan_state.scan_wakeup.wait(lock, [] { return scan_state.rescan_requested || scanner_stop; });
      if (scanner_stop) {
        scanner_running = false;
        scanner_ended.notify_all();
        return;
      }
      // Cleared before the pass, not after it, so a request that arrives during the pass survives
      // and starts another one.
      scan_state.rescan_requested = false;
      scan_state.scan_running = true;
      // The pass works on its own copies, so folders or flags changed meanwhile take effect in the
      // next pass.
      folders = scan_state.scan_folders;
      full = scan_state.full_rescan_requested;
      scan_state.scan_running_full = full;
      scan_state.full_rescan_requested = false;
      scan_state.scan_started_at = steady_now_ns();
      hook = pass_hook;
    }
    // Called without the mutex because the hook may block while the test makes requests that need
    // it.
    if (hook) hook(full);
    log_info(full ? "full rescan (every file read again) of " + std::to_string(folders.size()) + " folder(s)"
                   : "scanning " + std::to_string(folders.size()) + " folder(s)");
    scan_library(folders, full);
    std::lock_guard<std::mutex> lock(library_mutex);
    scan_state.scan_running = false;
    scan_state.scan_running_full = false;
  }
}

}  // namespace

void start_library(const std::vector<std::string>& folders, const std::string& cachePath,
                   LibraryChanged onChange) {
  auto index = std::make_shared<Index>();
  uint32_t stored_generation = 0;
  uint64_t stored_fingerprint = 0;
  // An empty cachePath means no cache. A failed read leaves cached false, and nothing is published
  // before the first pass.
  const bool cached = !cachePath.empty() &&
                      read_library_cache(cachePath, index.get(), &stored_generation, &stored_fingerprint);
  uint64_t tagged = 0, art = 0;
  std::shared_ptr<const Index> replaced;  // let go of after unlocking
  if (cached) {
    // A cached index goes through the same tagging and album steps as a scanned one, except that
    // no tags are written into files here.
    scan_hooks::apply_folder_tagging(*index);
    scan_hooks::build_album_index(*index);
    count_tagged_tracks(*index, &tagged, &art);
    log_info("library loaded from the cache: " + std::to_string(index->trackCount) + " tracks in " +
             std::to_string(index->folderCount) + " folders");
  }
  {
    std::lock_guard<std::mutex> lock(library_mutex);
    scan_state.change_callback = std::move(onChange);
    scan_state.library_cache_path = cachePath;
    if (cached) {
      replaced = publish_locked(index, tagged, art);
      // Lets the first pass compare itself with the cached library: if nothing has changed, the
      // generation stays, the cache is not rewritten and the callback is not called.
      scan_state.last_fingerprint = stored_fingerprint;
      scan_state.loaded_from_cache = true;
      // Moves past the number stored in the cache: with 8 stored and 1 current it becomes 9. A
      // current value already above the stored one is kept.
      if (stored_generation >= library_generation.load()) library_generation.store(stored_generation + 1);
    }
  }
  // The new thread can only wait until the request below is set under the mutex. If creation
  // throws, scanner_running stays false.
  std::thread(scanner_thread).detach();
  std::lock_guard<std::mutex> lock(library_mutex);
  scanner_running = true;
  scan_state.scan_folders = folders;
  scan_state.rescan_requested = true;
  scan_state.scan_wakeup.notify_all();
}

void set_scan_pass_hook_for_tests(std::function<void(bool full)> hook) {
  std::lock_guard<std::mutex> lock(library_mutex);
  pass_hook = std::move(hook);
}

void reset_library_for_tests() {
  std::unique_lock<std::mutex> lock(library_mutex);
  scanner_stop = true;
  scan_state.scan_wakeup.notify_all();
  // Waiting releases the mutex, which the scanner needs to finish its pass and see the stop. With
  // no scanner running it returns at once.
  scanner_ended.wait(lock, [] { return !scanner_running; });
  scanner_stop = false;
  pass_hook = nullptr;
  ScanState& s = scan_state;
  s.scan_folders.clear();
  // Also drops a request left over from the old run, which the next scanner would otherwise take
  // up.
  s.rescan_requested = s.full_rescan_requested = s.scan_running = s.scan_running_full = false;
  s.scan_started_at = 0;
  s.last_fingerprint = 0;
  s.last_scan_text.clear();
  s.last_scan_sec = 0;
  s.last_scan_read = 0;
  s.last_scan_full = s.loaded_from_cache = false;
  s.scan_problems.clear();
  s.files_seen = 0;
  s.library_cache_path.clear();
  s.change_callback = nullptr;
  std::shared_ptr<const Index> replaced = publish_locked(std::make_shared<const Index>(), 0, 0);
  // Needed explicitly: replaced was declared after lock and is destroyed before it, so the old
  // index would otherwise be freed with the mutex held.
  lock.unlock();
}

}  // namespace library
