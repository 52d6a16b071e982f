// Folder tag writing (see folder_tag_writing.h).
#include "server/library/folder_tag_writing.h"

#include <map>
#include <mutex>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "common/text_unicode.h"
#include "server/host/server_log.h"
#include "server/library/folder_tagging.h"
#include "server/library/tag_write_jobs.h"

namespace library {

namespace {

constexpr const char* kCategory = "tags";
// A track counts as tagged when at least one of the low seven bits of its filledMask is set.
constexpr uint16_t kTaggedBits = 0x7F;

// Held only for short accesses and not during a tag write, so a status request need not wait for
// file work.
std::mutex folder_tag_mutex;  // guards the two below
std::map<std::u16string, FolderTagStatus> status_table;
// "<path>|<modified>" of failed writes; only grows while the process runs.
std::set<std::u16string> failed_writes;

bool info_on() { return logging_on() && log_info_on(); }

// Paths keep their letter case (the file systems are case-sensitive, as entry ids are).
std::u16string folder_key(std::string_view folder) {
  // Trailing separators are dropped so that "/music/" and "/music" share one status row.
  std::u16string key = utf8_to_wide(folder);
  while (!key.empty() && (key.back() == u'\\' || key.back() == u'/')) key.pop_back();
  return key;
}

// Only tags the server found elsewhere: every field with a value has its filled bit.
bool only_filled_tags(const Entry& track) {
  const Tags& t = track.tags;
  const uint16_t m = track.filledMask;
  // A field passes when it is empty or its bit is set. A single value without its bit, such as a
  // title read from the file itself, makes the whole track fail and keeps it from being written.
  const auto from_names = [m](bool has_value, uint16_t bit) { return !has_value || (m & bit) != 0; };
  return from_names(!t.title.empty(), kFilledTitle) && from_names(!t.album.empty(), kFilledAlbum) &&
         from_names(!t.artists.empty(), kFilledArtists) &&
         from_names(!t.albumArtists.empty(), kFilledAlbumArtists) &&
         from_names(!t.date.empty(), kFilledDate) && from_names(!t.genres.empty(), kFilledGenres) &&
         from_names(!t.composers.empty(), kFilledComposers) && from_names(t.track != 0, kFilledTrack) &&
         from_names(t.disc != 0, kFilledDisc);
}

}  // namespace

void log_folder_tagging_setup(const ServerConfig& settings) {
  std::vector<TagFolder> folders;
  for (const TagFolderRule& rule : settings.tagFolders) {
    FolderLayout layout = FolderLayout::kArtistAlbum;
    // Set again on failure, so the fallback holds whatever the call left in layout.
    if (!parse_folder_layout(rule.layout, &layout)) layout = FolderLayout::kArtistAlbum;
    folders.push_back({rule.folder, layout, rule.write});
    if (info_on()) {
      log_line(LOG_INFO, kCategory,
               "folder tagging: " + rule.folder + " (" + folder_layout_name(layout) + ", " +
                   (rule.write ? "write into WAV files" : "kept in the server only") + ")");
    }
  }
  if (folders.empty() && info_on())
    log_line(LOG_INFO, kCategory, "folder tagging: no folders - no tags from folder and file names");
  set_tag_folders(std::move(folders));
}

// Builds the new status in run without the lock, writes the tags of tracks that qualify and then
// swaps the table in. Returns the number of files written by this call alone.
uint64_t write_folder_tags(const Index& index) {
  const std::vector<TagFolder> folders = current_tag_folders();
  if (folders.empty()) {
    std::lock_guard<std::mutex> lock(folder_tag_mutex);
    // Only the status is cleared; failed writes stay remembered in case folders are configured
    // again.
    status_table.clear();
    return 0;
  }
  std::map<std::u16string, FolderTagStatus> run;
  for (const TagFolder& f : folders) {
    const std::u16string key = folder_key(f.folder);
    // Rows are made up front so that a folder without tracks still shows up, with zero counts.
    run[key].folder = key;
  }
  uint64_t total = 0;
  for (const auto& [id, track] : index.entries) {
    if (track.isFolder) continue;
    TagFolder folder;
    if (!find_tag_folder(track.path, &folder)) continue;
    const std::u16string key = folder_key(folder.folder);
    FolderTagStatus& status = run[key];
    status.folder = key;
    ++status.tracks;
    const bool tagged = (track.filledMask & kTaggedBits) != 0;
    if (tagged) ++status.tagged;
    // Tracks that stop here are still counted above. Writing needs the folder's permission, a
    // filled-in tag, a WAV file and no tag value of the file's own among the checked fields.
    if (!folder.write || !tagged || track.format != kFormatWav || !only_filled_tags(track)) continue;

    // The modification time is part of the key, so a failed file is tried again once it has
    // changed, but not on each call while it stays the same.
    const std::u16string failed_key = track.path + u'|' + wide_decimal(track.modified);
    {
      std::lock_guard<std::mutex> lock(folder_tag_mutex);
      if (failed_writes.count(failed_key) != 0) {
        // Counted as failed without a new attempt; its error text comes from the earlier status
        // through the merge below.
        ++status.failed;
        continue;
      }
    }
    std::string error;
    if (write_folder_track_tags(track.path, track.fileSize, track.modified, track.tags, &error)) {
      ++total;
      ++status.written;
      if (info_on()) log_line(LOG_INFO, kCategory, "tags written: " + wide_to_utf8(track.path));
    } else {
      ++status.failed;
      status.lastError = file_name_of(track.path) + ": " + error;
      if (logging_on())
        log_line(LOG_WARN, kCategory, "tags not written: " + wide_to_utf8(track.path) + ": " + error);
      std::lock_guard<std::mutex> lock(folder_tag_mutex);
      failed_writes.insert(failed_key);
    }
  }
  std::lock_guard<std::mutex> lock(folder_tag_mutex);
  for (auto& [key, status] : run) {
    const auto previous = status_table.find(key);
    if (previous == status_table.end()) continue;
    // A call that writes nothing keeps the earlier number: after 12 files, a call with 0 still
    // shows 12, while a call with 3 shows 3. The failed count is not carried over, as remembered
    // failures are counted afresh.
    if (status.written == 0) status.written = previous->second.written;
    if (status.lastError.empty()) status.lastError = previous->second.lastError;
  }
  // Replacing the whole table also drops folders that are no longer configured.
  status_table = std::move(run);
  return total;
}

std::string folder_tagging_status_json() {
  std::lock_guard<std::mutex> lock(folder_tag_mutex);
  std::string out = "[";
  for (const auto& [key, s] : status_table) {
    // Anything beyond the opening bracket means that an object came before, so a comma is due. An
    // empty table gives [].
    if (out.size() > 1) out.push_back(',');
    out += "{\"folder\":" + json_quote(wide_to_utf8(key)) + ",\"tracks\":" + std::to_string(s.tracks) +
           ",\"tagged\":" + std::to_string(s.tagged) + ",\"written\":" + std::to_string(s.written) +
           ",\"failed\":" + std::to_string(s.failed) + ",\"lastError\":" + json_quote(s.lastError) + "}";
  }
  out.push_back(']');
  return out;
}

void reset_folder_tag_writing_for_tests() {
  std::lock_guard<std::mutex> lock(folder_tag_mutex);
  status_table.clear();
  failed_writes.clear();
}

}  // namespace library
