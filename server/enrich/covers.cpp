// Album covers (see covers.h).
#include "server/enrich/covers.h"

#include <list>
#include <mutex>

#include "common/log.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "server/enrich/untagged.h"
#include "server/enrich/web_fetch.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"

namespace enrich {

namespace {

// Gets a cover from a web address or a local file, scales it and keeps the result in memory, so
// that saving after a preview need not load it again. Previewing and saving both go through
// fetch_cover_image, which checks the caller's right to the source before it looks in the cache.
// The cache is shared by threads under cover_mutex, which is not held while a picture is loaded or
// scaled. Saving then replaces Cover.jpg through a temporary file and requests a rescan.
constexpr const char* kCategory = "enrich";
constexpr const char* kGone = "the album is no longer in the library";

// Holds the scaled picture only. A hit needs both key and source to match.
struct CachedCover {
  std::string key, source;
  CoverImage image;
};

std::mutex cover_mutex;  // guards the cache below
std::list<CachedCover> cover_cache;  // most recently used first

bool cached(const std::string& key, const std::string& source, CoverImage* image) {
  std::lock_guard<std::mutex> lock(cover_mutex);
  for (auto it = cover_cache.begin(); it != cover_cache.end(); ++it) {
    if (it->key == key && it->source == source) {
      // Splicing moves the entry to the front without copying it and keeps the iterator valid, so
      // the image can still be read from it.
      cover_cache.splice(cover_cache.begin(), cover_cache, it);
      *image = it->image;
      return true;
    }
  }
  return false;
}

void store(const std::string& key, const std::string& source, const CoverImage& image) {
  std::lock_guard<std::mutex> lock(cover_mutex);
  // Removing by key alone keeps one picture per album: a new source replaces the old one, and two
  // threads that loaded the same cover leave no duplicate.
  cover_cache.remove_if([&](const CachedCover& c) { return c.key == key; });
  cover_cache.push_front({key, source, image});
  while (cover_cache.size() > kCoverCacheEntries) cover_cache.pop_back();
}

bool read_picture_file(const std::string& path, std::string* bytes, std::string* error) {
  uint32_t win_error = 0;
  const platform::FileHandle f = platform::file_open_read(path, false, &win_error);
  if (f == platform::kInvalidFile) {
    *error = "file not found: " + path;
    return false;
  }
  uint64_t size = 0;
  bool ok = platform::file_size(f, &size, &win_error);
  // Checked before the buffer is sized, so an oversized file never takes up memory. A file of
  // exactly 26214400 bytes is still accepted.
  if (ok && (size == 0 || size > kCoverFileCap)) {
    platform::file_close(f);
    *error = "not an image file (or larger than 25 MB)";
    return false;
  }
  if (ok) {
    bytes->resize(size);
    ok = platform::file_read_exact_at(f, 0, bytes->data(), bytes->size());
  }
  // Reached whether or not the size and the read succeeded, so the handle is closed on both
  // outcomes.
  platform::file_close(f);
  if (!ok) *error = "could not read " + path;
  return ok;
}

}  // namespace

bool fetch_cover_image(const std::string& key, const std::string& source, bool callerOnThisPc, CoverImage* image,
                       std::string* error) {
  const bool address = source.compare(0, 7, "http://") == 0 || source.compare(0, 8, "https://") == 0;
  // Before the cache: a picture that a page on this PC previewed from a private file must
  // not reach a caller elsewhere.
  if (!address && !callerOnThisPc) {
    // A path names a file of this PC; only its own user may have one read.
    *error = "a picture file can only be given on this PC";
    return false;
  }
  // A hit skips both loading and scaling, so a source that has changed since is not noticed while
  // its entry lasts.
  if (cached(key, source, image)) return true;
  std::string bytes;
  if (address) {
    WebReply reply;
    std::string reason;
    if (!fetch_public_image(source, &reply, &reason)) {
      *error = "image not fetched: " + reason;
      return false;
    }
    bytes = std::move(reply.body);
    if (logging_on() && log_info_on()) {
      log_line(LOG_INFO, kCategory,
               "cover image fetched: " + source + " (" + std::to_string(bytes.size()) + " bytes)");
    }
  } else if (!read_picture_file(source, &bytes, error)) {
    return false;
  }
  CoverImage full, scaled;
  // Failures are not cached; the next request tries the source again.
  if (!scale_cover_to_jpeg(bytes, kCoverSide, &full, &scaled, error)) return false;
  // Stored before the move below, which leaves scaled without its contents.
  store(key, source, scaled);
  *image = std::move(scaled);
  return true;
}

bool album_cover_image(const std::string& key, const std::string& source, bool callerOnThisPc, CoverImage* image,
                       std::string* error) {
  std::string folder;
  // Only the lookup's success matters here: it ties the key to an album of the library before any
  // picture is loaded.
  if (!untagged_album_folder(key, &folder)) {
    *error = kGone;
    return false;
  }
  return fetch_cover_image(key, source, callerOnThisPc, image, error);
}

bool save_fetched_cover(const std::string& key, const std::string& source, bool callerOnThisPc,
                        std::string* message) {
  std::string folder;
  if (!untagged_album_folder(key, &folder)) {
    *message = kGone;
    return false;
  }
  CoverImage image;
  if (!fetch_cover_image(key, source, callerOnThisPc, &image, message)) return false;
  const std::string target = platform::path_join(folder, "Cover.jpg");
  // Next to the target, so the finished file can take its place within one folder.
  const std::string temp = target + ".orveltmp";
  uint32_t win_error = 0;
  // Tries out writing in the folder first, so that a refusal can be reported with its error number
  // while an existing Cover.jpg is still untouched.
  const platform::FileHandle probe = platform::file_create_write(temp, &win_error);
  if (probe == platform::kInvalidFile) {
    *message = "can't write in " + folder + " (error " + std::to_string(win_error) + ")";
    return false;
  }
  // Closed before the real write, which uses the same temporary name.
  platform::file_close(probe);
  if (!platform::write_file_replace_via(target, temp, image.jpeg, platform::ReplaceMode::kWriteThrough, &win_error)) {
    // Clears away the temporary file, which the probe created even if the write never got going.
    platform::delete_file(temp);
    *message = "could not save " + target;
    return false;
  }
  const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
  if (logging_on() && log_info_on()) log_line(LOG_INFO, kCategory, "cover saved: " + target + " (" + size + ") from " + source);
  // Requested only after the file is in place, so that the scan can find it.
  library::request_incremental_scan();
  *message = "saved " + target + " (" + std::to_string(image.width) + " x " + std::to_string(image.height) + " px)";
  return true;
}

void reset_cover_cache_for_tests() {
  std::lock_guard<std::mutex> lock(cover_mutex);
  cover_cache.clear();
}

}  // namespace enrich
