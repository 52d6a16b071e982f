// Local cover and genre suggestions (see suggestions.h).
#include "server/enrich/suggestions.h"

#include <map>
#include <set>
#include <unordered_map>

#include "common/log.h"
#include "common/text_unicode.h"
#include "platform/dir_list.h"
#include "platform/file_read.h"
#include "platform/fs.h"
#include "server/enrich/enrich_store.h"
#include "server/enrich/store_text.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"

namespace enrich {

namespace {

// Finds covers and genres that an album lacks in other copies of it, applies the ones picked by
// id, and records dismissals. The search groups the albums by match key and by folder, then takes
// from an album's group the first copy that can supply what is missing. Applying computes the list
// again from a current snapshot and picks from it by id, so an offer that no longer holds is
// skipped. The store's maps are used under enrich_mutex, and the rescan that makes changes visible
// is requested after the lock is released.
constexpr const char* kCategory = "enrich";
constexpr uint32_t kErrorHandleEof = 38;  // what a short read reports
constexpr uint32_t kErrorFileExists = 80;

bool info_on() { return logging_on() && log_info_on(); }

std::string file_name_of(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"/\\");
  return wide_to_utf8(slash == std::u16string::npos ? path : path.substr(slash + 1));
}

std::string lower_name(std::string_view name) { return wide_to_utf8(store_key_of_path(name)); }

// A file of that name in the folder, in any letter case.
bool folder_has_name(const std::string& folder, const std::string& name) {
  std::vector<platform::DirItem> items;
  // A folder that cannot be listed counts as not holding the name; write_cover then goes on, and
  // the result of the write itself decides.
  if (!platform::list_folder(folder, &items)) return false;
  const std::string wanted = lower_name(name);
  for (const platform::DirItem& item : items) {
    // Both names are lower-cased before comparing, so "cover.JPG" is found for "Cover.jpg" even
    // where the file system tells the two apart. A subfolder of that name does not count.
    if (!item.folder && lower_name(item.name) == wanted) return true;
  }
  return false;
}

// Every folder of the album holds tracks of this album only.
using FolderAlbums = std::unordered_map<uint64_t, std::set<const KeyedAlbum*>>;
bool owns_its_folders(const KeyedAlbum& a, const FolderAlbums& byFolder) {
  for (const uint64_t f : a.folderIds) {
    const auto it = byFolder.find(f);
    // A folder missing from the map counts as not owned. One album in the set means that no other
    // album has tracks there.
    if (it == byFolder.end() || it->second.size() != 1) return false;
  }
  return true;
}

// The copy's most frequent first genre, counted over its own (not filled-in), real genres;
// on a tie the one that got there first. Empty when there is none.
std::string winning_genre(const KeyedAlbum& b) {
  std::map<std::string, int> counts;
  std::string winner;
  int best = 0;
  for (const library::Entry* t : b.tracks) {
    if (t->tags.genres.empty() || (t->filledMask & library::kFilledGenres) != 0) continue;
    const std::string& g = t->tags.genres.front();
    if (is_placeholder_genre(g)) continue;
    const int n = ++counts[g];
    // Only a higher count replaces the winner. For Jazz, Rock, Rock, Jazz the winner is Rock,
    // which reached 2 first. Genres are counted by exact spelling, so "Jazz" and "jazz" are
    // separate.
    if (n > best) {
      best = n;
      winner = g;
    }
  }
  return winner;
}

// The embedded picture of a track: one positioned read; empty when it fails or is short.
std::string read_picture(const library::Entry& track, uint32_t* error) {
  const platform::FileHandle f = platform::file_open_read(wide_to_path(track.path), false, error);
  if (f == platform::kInvalidFile) return {};
  // The offset and length come from the scan, and the file may have changed since, so the read can
  // come up short.
  std::string bytes(track.tags.pictureLength, '\0');
  const long long n = platform::file_read_at(f, track.tags.pictureOffset, bytes.data(), bytes.size(), error);
  // Closed before the result is looked at, so that both failure returns below leave no handle
  // open.
  platform::file_close(f);
  if (n < 0) return {};
  // A short read is turned into a failure with an error number of its own, so that a cut-off image
  // is not written as a cover.
  if (static_cast<size_t>(n) != bytes.size()) {
    *error = kErrorHandleEof;
    return {};
  }
  return bytes;
}

// Writes one cover target; false with the error number when it is not written. A target
// that exists (in any letter case) is never replaced.
bool write_cover(const LocalSuggestion& s, const std::string& target, const std::string& picture,
                 uint32_t readError, uint32_t* error) {
  const size_t slash = target.find_last_of('/');
  // Looked up again on disk at this point, because the index shows the folder only as the last
  // scan saw it. A target without a slash skips the check.
  if (slash != std::string::npos && folder_has_name(target.substr(0, slash), target.substr(slash + 1))) {
    *error = kErrorFileExists;
    return false;
  }
  // A folder entry as source means that the cover is an image file, which is copied; otherwise the
  // bytes read from the track are written.
  if (s.coverSource->isFolder) return platform::copy_file_new(wide_to_path(s.coverSource->coverPath), target, error);
  if (picture.empty()) {
    *error = readError;
    return false;
  }
  return platform::write_new_file(target, picture, error);
}

}  // namespace

bool folder_image_exists(const KeyedAlbum& album, const std::string& name) {
  return folder_has_name(album.album->folderPath, name);
}

void describe_cover(const library::Index& index, const KeyedAlbum& album, std::string* coverNow,
                    std::string* genreNow) {
  coverNow->clear();
  genreNow->clear();
  for (const uint64_t f : album.folderIds) {
    const library::Entry* folder = index.entry_by_id(f);
    if (!folder) continue;
    const library::CoverSource c = library::cover_source(index, *folder);
    if (!c.owner) continue;
    *coverNow = c.owner->isFolder ? file_name_of(c.owner->coverPath) : "embedded in the tracks";
    // The first folder with a cover decides: when only the second disc's folder has one, that one
    // is shown.
    break;
  }
  // Shows the first genre of the first track that has any, placeholders included; this is not the
  // count that winning_genre makes.
  for (const library::Entry* t : album.tracks) {
    if (t->tags.genres.empty()) continue;
    *genreNow = t->tags.genres.front();
    if (t->filledMask & library::kFilledGenres) *genreNow += " (filled in by the server)";
    break;
  }
}

// The result holds plain pointers into the index, so the caller must keep the snapshot alive for
// as long as it uses the list.
std::vector<LocalSuggestion> local_suggestions(const library::Index& index, const std::vector<KeyedAlbum>& albums) {
  std::unordered_map<std::string, std::vector<const KeyedAlbum*>> groups;
  FolderAlbums byFolder;
  for (const KeyedAlbum& a : albums) {
    // The groups keep the order of the albums, which makes the choice among several copies
    // repeatable for the same list.
    groups[a.matchKey].push_back(&a);
    for (const uint64_t f : a.folderIds) byFolder[f].insert(&a);
  }
  std::vector<LocalSuggestion> out;
  for (const KeyedAlbum& a : albums) {
    const auto record = enrich_albums.find(a.key);
    const EnrichAlbum* r = record == enrich_albums.end() ? nullptr : &record->second;
    std::vector<const library::Entry*> targetFolders;
    for (const uint64_t f : a.folderIds) {
      const library::Entry* folder = index.entry_by_id(f);
      // A folder shared with another album is left out, since a cover saved there would lie beside
      // that album's tracks too. Folders that already have a cover source need none.
      if (byFolder[f].size() == 1 && folder && !library::cover_source(index, *folder).owner) {
        targetFolders.push_back(folder);
      }
    }
    bool coverWanted = !targetFolders.empty() && !(r && r->coverDismissed);
    bool genreWanted = !(r && r->genreDismissed);
    for (const library::Entry* t : a.tracks) {
      // A single track with a genre, even a placeholder or one filled in earlier, rules out a
      // genre suggestion for the whole album.
      if (!t->tags.genres.empty()) genreWanted = false;
    }
    if (!coverWanted && !genreWanted) continue;
    LocalSuggestion base;
    base.album = a.album->title + " - " + a.album->artist;
    base.folder = a.album->folderPath;
    describe_cover(index, a, &base.coverNow, &base.genreNow);
    for (const KeyedAlbum* b : groups[a.matchKey]) {
      // Cover and genre are searched side by side and may come from different copies; the search
      // ends once neither is wanted.
      if (!coverWanted && !genreWanted) break;
      // The group contains the album itself, which must be passed over. A copy that shares a
      // folder is passed over too, as the cover found there might belong to the other album.
      if (b == &a || !owns_its_folders(*b, byFolder)) continue;
      if (coverWanted) {
        for (const uint64_t f : b->folderIds) {
          const library::Entry* folder = index.entry_by_id(f);
          const library::CoverSource c = folder ? library::cover_source(index, *folder) : library::CoverSource{};
          if (!c.owner) continue;
          LocalSuggestion s = base;
          // Built from the album key alone, so the same offer gets the same id when the list is
          // computed again for applying or dismissing.
          s.id = "cover:" + a.key;
          s.coverSource = c.owner;
          // Whatever is not "png" gets the extension "jpg".
          s.coverExt = c.type == "png" ? "png" : "jpg";
          s.from = wide_to_utf8(c.owner->isFolder ? c.owner->coverPath : c.owner->path);
          for (const library::Entry* t : targetFolders) {
            // One target per folder without a cover: an album in CD1 and CD2 that lacks both gets
            // a Cover file in each, from the same source.
            s.targets.push_back(platform::path_join(wide_to_path(t->path), std::string(kSavedCoverStem) + "." + s.coverExt));
          }
          out.push_back(std::move(s));
          // Cleared so that later copies are not asked for a cover; the break ends the search
          // through this copy's folders.
          coverWanted = false;
          break;
        }
      }
      if (genreWanted) {
        std::string genre = winning_genre(*b);
        if (!genre.empty()) {
          LocalSuggestion s = base;
          s.id = "genre:" + a.key;
          s.genre = std::move(genre);
          s.from = b->album->folderPath;
          s.genreTracks = a.tracks;
          out.push_back(std::move(s));
          genreWanted = false;
        }
      }
    }
  }
  return out;
}

bool apply_local_suggestions(const std::vector<std::string>& ids, std::string* message) {
  // Held in a local until the end, because the suggestions point at entries inside this snapshot.
  const std::shared_ptr<const library::Index> snapshot = library::library_snapshot();
  const std::vector<KeyedAlbum> albums = list_keyed_albums(*snapshot);
  const std::set<std::string> wanted(ids.begin(), ids.end());
  int covers = 0, genres = 0;
  std::string errors;
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    for (const LocalSuggestion& s : local_suggestions(*snapshot, albums)) {
      // Skips what was not asked for. An id that is no longer offered meets no suggestion and
      // leaves no trace in the message.
      if (!wanted.count(s.id)) continue;
      if (!s.genre.empty()) {
        for (const library::Entry* t : s.genreTracks) {
          // A copy, since lower_case_wide changes its argument in place. Only the genres of the
          // record are set, so other tags filled in earlier for the track stay.
          PathKey key = t->path;
          filled_in_tags[lower_case_wide(key)].genres = {s.genre};
        }
        ++genres;
        if (info_on()) log_line(LOG_INFO, kCategory, "genre filled: " + s.folder + ": " + s.genre + " (from " + s.from + ")");
        // A genre suggestion has no coverSource, so it must not reach the cover steps below, which
        // dereference it.
        continue;
      }
      std::string picture;
      uint32_t readError = 0;
      // Read once for all targets. When it fails, write_cover reports this same error for each
      // target that does not exist yet.
      if (!s.coverSource->isFolder) picture = read_picture(*s.coverSource, &readError);
      for (const std::string& target : s.targets) {
        uint32_t error = 0;
        if (write_cover(s, target, picture, readError, &error)) {
          ++covers;
          if (info_on()) log_line(LOG_INFO, kCategory, "cover copied: " + target + " from " + s.from);
        } else {
          errors += "; " + target + ": not written (error " + std::to_string(error) + ")";
          if (logging_on()) log_line(LOG_WARN, kCategory, "cover not written: " + target);
        }
      }
    }
    // When nothing was written or filled in, the generation, the stored file and the library are
    // left alone.
    if (covers > 0 || genres > 0) {
      ++filled_in_gen;
      save_enrich_store();
    }
  }
  if (covers > 0 || genres > 0) library::request_incremental_scan();
  *message = std::to_string(covers) + " cover(s) copied, " + std::to_string(genres) + " genre(s) filled" + errors;
  return true;
}

bool dismiss_suggestions(const std::vector<std::string>& ids, std::string* message) {
  // Only albums of the library get a record: a key from a request that names none would
  // otherwise grow the store.
  std::set<std::string> keys;
  for (const KeyedAlbum& a : list_keyed_albums(*library::library_snapshot())) keys.insert(a.key);
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    for (const std::string& id : ids) {
      // The first colon ends the kind, so a key may contain colons itself: "cover:c:/m/01.wav"
      // gives the kind "cover" and the key "c:/m/01.wav".
      const size_t colon = id.find(':');
      if (colon == std::string::npos) continue;
      const std::string kind = id.substr(0, colon), key = id.substr(colon + 1);
      if ((kind != "cover" && kind != "genre") || !keys.count(key)) continue;
      // Creates the record when the album has none yet; the check above limits this to keys of the
      // current library.
      EnrichAlbum& r = enrich_albums[key];
      (kind == "cover" ? r.coverDismissed : r.genreDismissed) = true;
    }
    save_enrich_store();
  }
  *message = std::to_string(ids.size()) + " item(s) will not be offered again";
  return true;
}

}  // namespace enrich
