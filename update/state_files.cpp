// The update state files (see state_files.h).
#include "update/state_files.h"

#include <chrono>
#include <cstdio>

#include "platform/file_read.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "update/json.h"

namespace {

// Builds the paths of the update state files, writes and reads these files whole, and makes the
// status JSON from them. The paths all start from suite_data_folder, which is worked out anew at
// each call. The marker is written through write_file_atomic; both readers go through
// read_whole_file and json_parse and set present only when the text proved to be an object.
// read_updating_marker can also delete the file it was asked about.
constexpr size_t kMaxPath = 260;
constexpr size_t kMarkerMaxBytes = 16384;
constexpr size_t kResultMaxBytes = 65536;
constexpr int64_t kStaleMs = 120000;
constexpr const char* kUpdaterMutex = "Global\\OrvelAudioUpdater";

}  // namespace

std::string suite_data_folder() {
  const std::string base = platform::program_data_folder();
  // The system's own place for program data when none is known or it is too long.
  const std::string root = !base.empty() && base.size() < kMaxPath ? base : "/var/lib";
  return platform::path_join(root, "Orvel Audio");
}

std::string updates_folder() { return suite_data_folder() + "/Updates"; }
std::string updating_marker_path() { return suite_data_folder() + "/updating.json"; }
std::string update_result_path() { return updates_folder() + "/update-result.json"; }

std::string utc_stamp() {
  using namespace std::chrono;
  // Rounds down, so 09:05:59 is still 09:05. Taking away the start of the day then leaves the time
  // of day.
  const auto now = floor<minutes>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<minutes> time{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld UTC", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), long(time.hours().count()), long(time.minutes().count()));
  return buf;
}

bool write_file_atomic(const std::string& path, const std::string& bytes) {
  return platform::write_file_replace(path, bytes, platform::ReplaceMode::kWriteThrough);
}

bool read_whole_file(const std::string& path, std::string* out, size_t max_size) {
  out->clear();
  uint32_t err = 0;
  const platform::FileHandle f = platform::file_open_read(path, false, &err);
  if (f == platform::kInvalidFile) return false;
  uint64_t size = 0;
  // The size is tested before the buffer grows, so an oversized file costs no memory. An empty
  // file is a success with empty text.
  bool ok = platform::file_size(f, &size, &err) && size <= max_size;
  if (ok && size > 0) {
    out->resize(static_cast<size_t>(size));
    // A short read, as when the file shrinks after its size was taken, counts as failure, and the
    // partial text is cleared below.
    ok = platform::file_read_at(f, 0, out->data(), out->size(), &err) == static_cast<long long>(size);
  }
  platform::file_close(f);
  if (!ok) out->clear();
  return ok;
}

bool write_updating_marker(const std::string& by, const UpdateManifest& manifest) {
  // The values go through json_string_literal so that a quote or backslash in them cannot break
  // the object.
  const std::string text = "{\"suite\":" + json_string_literal(manifest.suite) + ",\"by\":" +
                           json_string_literal(by) + ",\"when\":" + json_string_literal(utc_stamp()) + "}";
  return write_file_atomic(updating_marker_path(), text);
}

// Checks age first and content second, so a stale marker goes even when its text is broken. A
// fresh marker that does not parse is reported absent, but its file stays.
UpdatingMarker read_updating_marker() {
  UpdatingMarker m;
  const std::string path = updating_marker_path();
  int64_t written = 0;
  if (!platform::file_last_write_ms(path, &written)) return m;
  // Only the mutex's existence is asked for, so the handle is closed at once and never locked.
  if (platform::NamedMutex* mutex = platform::named_mutex_open(kUpdaterMutex)) {
    platform::named_mutex_close(mutex);  // an updater runs: the marker counts however old
  } else {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Exactly 120000 ms still counts as fresh, and so does a write time ahead of the clock, since
    // the difference is then negative.
    if (now - written > kStaleMs) {
      platform::delete_file(path);
      return m;
    }
  }
  std::string text;
  if (!read_whole_file(path, &text, kMarkerMaxBytes)) return m;
  JsonValue v;
  if (!json_parse(text, &v) || v.kind != JsonValue::kObject) return m;
  m.present = true;
  m.suite = json_string(v, "suite");
  m.by = json_string(v, "by");
  m.when = json_string(v, "when");
  return m;
}

UpdateResult read_update_result() {
  UpdateResult r;
  std::string text;
  if (!read_whole_file(update_result_path(), &text, kResultMaxBytes)) return r;
  JsonValue v;
  if (!json_parse(text, &v) || v.kind != JsonValue::kObject) return r;
  r.present = true;
  // A result without "ok" reads as not successful.
  r.ok = json_bool(v, "ok", false);
  r.rolled_back = json_bool(v, "rolled_back", false);
  r.suite = json_string(v, "suite");
  r.message = json_string(v, "message");
  r.when = json_string(v, "when");
  return r;
}

std::string update_status_object(const UpdateClientIdentity& identity, const UpdateOffer& offer) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string changed;
  // changed is empty only before the first item, since each literal has at least its quotes; so
  // commas stand between items and not before the first.
  for (const std::string& c : offer.changed) changed += (changed.empty() ? "" : ",") + json_string_literal(c);
  std::string t = "{\"product\":" + json_string_literal(identity.product) +
                  ",\"version\":" + json_string_literal(identity.version) +
                  ",\"release_date\":" + json_string_literal(identity.release_date) +
                  ",\"update\":{\"available\":" + b(offer.available) +
                  ",\"version\":" + json_string_literal(offer.version) +
                  ",\"date\":" + json_string_literal(offer.date) +
                  ",\"notes\":" + json_string_literal(offer.notes) +
                  ",\"notes_url\":" + json_string_literal(offer.notes_url) + ",\"changed\":[" + changed + "]}";
  // The file is read anew at each call. Without a result, last_update is left out altogether,
  // which keeps "no update yet" apart from a failed one.
  const UpdateResult last = read_update_result();
  if (last.present) {
    t += ",\"last_update\":{\"ok\":" + b(last.ok) + ",\"rolled_back\":" + b(last.rolled_back) +
         ",\"suite\":" + json_string_literal(last.suite) + ",\"message\":" + json_string_literal(last.message) +
         ",\"when\":" + json_string_literal(last.when) + "}";
  }
  return t + "}";
}
