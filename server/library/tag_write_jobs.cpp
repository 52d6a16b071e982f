// Tag write jobs (see tag_write_jobs.h).
#include "server/library/tag_write_jobs.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "common/log.h"
#include "common/text_unicode.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "platform/thread_priority.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"

namespace library {

namespace {

// The paths with a job under way; a second job for one of them waits for the first.
std::mutex busy_mutex;
std::condition_variable busy_changed;
std::set<std::string> busy_paths;

// Puts a path into busy_paths for the lifetime of the object. The mutex is held only while the set
// is read or changed, not while the job runs, so jobs for different paths proceed side by side and
// only equal path strings wait for each other.
class PathLock {
 public:
  explicit PathLock(std::string path) : path_(std::move(path)) {
    std::unique_lock<std::mutex> lock(busy_mutex);
    // The test and the insert below happen under one hold of the mutex, so of two threads woken
    // for the same path only one gets it; the other finds the path taken again and goes on
    // waiting.
    busy_changed.wait(lock, [&] { return busy_paths.count(path_) == 0; });
    busy_paths.insert(path_);
  }
  ~PathLock() {
    {
      std::lock_guard<std::mutex> lock(busy_mutex);
      busy_paths.erase(path_);
    }
    // Threads waiting for different paths share this one condition variable. Waking a single one
    // could pick a thread whose path is still busy and leave the right one asleep.
    busy_changed.notify_all();
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::string path_;
};

// The stamp check of a job: "" when the file is as planned, else the reason.
const char* planned_state_differs(const std::string& path, const TagWriteJob& job) {
  uint64_t size = 0, modified = 0;
  if (!platform::file_stamp(path, &size, &modified)) return "file not found";
  if (size != job.fileSize || modified != job.modified) return "the file changed since the preview";
  return "";
}

bool write_copy(const TagWriteJob& job, const std::string& path, const std::string& temp,
                std::string* error) {
  if (job.kind == kFormatFlac) return write_flac_tags(path, temp, job.tags, error);
  const ByteString tag = build_id3v2_tag(job.tags);
  // A record without any values still gives the ten header bytes, so an empty result can only mean
  // that the size limit was passed.
  if (tag.empty()) {
    *error = "the tags are too large for an ID3 tag";
    return false;
  }
  return write_riff_id3_copy(path, temp, job.kind == kFormatAiff, tag, error);
}

// The copy gets the owner and permission bits of the file it is to replace.
bool keep_owner_and_mode(const std::string& path, const std::string& temp, std::string* error) {
  uint32_t code = 0;
  const platform::FileHandle fd = platform::file_open_read_write(temp, &code);
  const bool ok = fd != platform::kInvalidFile && platform::file_copy_owner_mode(fd, path, &code);
  platform::file_close(fd);
  if (!ok) *error = "can't keep the file's owner and permissions (error " + std::to_string(code) + ")";
  return ok;
}

bool info_on() { return logging_on() && log_info_on(); }

std::mutex hook_mutex;
std::function<void(const std::string&)> test_hook;

void run_test_hook(const std::string& temp) {
  // The hook is copied under the mutex and called after its release, so a hook may itself call
  // set_tag_write_hook_for_tests without a deadlock.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook = test_hook;
  }
  if (hook) hook(temp);
}

}  // namespace

void set_tag_write_hook_for_tests(std::function<void(const std::string& temp)> hook) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  test_hook = std::move(hook);
}

std::string file_name_of(std::u16string_view path) {
  // Both separators count: "C:\Music\a.wav" gives "a.wav". A path that ends in a separator gives
  // an empty name.
  const size_t sep = path.find_last_of(u"\\/");
  return wide_to_utf8(sep == std::u16string_view::npos ? path : path.substr(sep + 1));
}

bool apply_tag_write(const TagWriteJob& job, std::string* error) {
  // A link is written through: the file it names is replaced, the link stays.
  const std::string path = platform::real_path(wide_to_path(job.path));
  if (path.empty()) {
    *error = "file not found";
    return false;
  }
  // Taken on the resolved path, so a link and the file it names exclude each other. It is held
  // until the return and so covers both stamp checks, the temporary file and the move.
  const PathLock lock(path);
  if (const char* differs = planned_state_differs(path, job); *differs) {
    *error = differs;
    return false;
  }
  // The name is the same for every job on this file, so two jobs at once would write into each
  // other's copy; the lock above prevents that. "a.flac" gives "a.flac.orveltags.tmp" in the same
  // folder.
  const std::string temp = path + std::string(kTagTempSuffix);
  // The file copy's own temporary files, left by a process killed while copying.
  platform::remove_stale_replace_files(temp);
  // Owner and mode are set while the copy still has its temporary name, so the replacement already
  // carries them when it appears under the real path.
  bool ok = write_copy(job, path, temp, error) && keep_owner_and_mode(path, temp, error);
  if (ok) run_test_hook(temp);
  if (ok) {
    // The file may have changed while the copy was made: only the planned state is replaced.
    if (const char* differs = planned_state_differs(path, job); *differs) {
      *error = differs;
      ok = false;
    }
  }
  if (ok) {
    uint32_t code = 0;
    if (!platform::move_file_replace(temp, path, platform::ReplaceMode::kWriteThrough, &code)) {
      *error = "can't replace the file (error " + std::to_string(code) + ")";
      ok = false;
    }
  }
  // Covers each failure from write_copy onward, including a partial copy. The returns further up
  // come before a temporary file is made.
  if (!ok) platform::delete_file(temp);
  return ok;
}

bool write_folder_track_tags(const std::u16string& path, uint64_t fileSize, uint64_t modified,
                             const Tags& tags, std::string* error) {
  // The kind is fixed, so write_copy takes the RIFF branch whatever the file's extension; a file
  // with another header is then refused by write_riff_id3_copy.
  TagWriteJob job;
  job.path = path;
  job.fileSize = fileSize;
  job.modified = modified;
  job.kind = kFormatWav;
  job.tags = tag_record_of(tags);
  return apply_tag_write(job, error);
}

std::string write_tag_batch(const TagWriteBatch& batch) {
  size_t written = 0;
  std::string failures;
  for (const TagWriteJob& job : batch.jobs) {
    std::string error;
    if (apply_tag_write(job, &error)) {
      ++written;
      if (info_on()) log_line(LOG_INFO, "enrich", "tags written: " + wide_to_utf8(job.path));
    } else {
      // Each failure brings its own leading "; ", so the text can follow the summary directly:
      // "tags written into 2 of 3 file(s); b.wav: file not found".
      failures += "; " + file_name_of(job.path) + ": " + error;
      if (logging_on())
        log_line(LOG_WARN, "enrich", "tags not written: " + wide_to_utf8(job.path) + ": " + error);
    }
  }
  return "tags written into " + std::to_string(written) + " of " + std::to_string(batch.jobs.size()) +
         " file(s)" + failures;
}

void run_tag_writes(TagWriteBatch batch, const AlbumStateSetter& setState) {
  platform::set_current_thread_background();
  const std::string message = write_tag_batch(batch);
  // The state is set even when some or all jobs failed, as the message carries the failures. The
  // scan is requested last, when no file of the batch is still to be written.
  if (setState) setState(batch.albumKey, message);
  request_incremental_scan();
}

}  // namespace library
