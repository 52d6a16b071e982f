// Playlist.xml: the playlist kept across restarts. The reader looks only for the markers the
// writer puts down, so anything around them is ignored and a file cut off keeps every whole
// entry before the cut. The saver writes two seconds after the last change request, with no
// lock held while it writes, so neither a burst of edits nor a slow disk holds anyone up.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/xml.h"
#include "platform/fs.h"
#include "renderer/playback/openhome_state.h"
#include "renderer/playback/playlist.h"
#include "renderer/playback/playlist_state.h"

namespace {

constexpr auto kQuietTime = std::chrono::seconds(2);

// The saver waits on the signal until the process ends: neither may be destroyed at exit.
std::mutex& save_mutex_ref() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& save_signal_ref() {
  static auto* c = new std::condition_variable;
  return *c;
}
std::mutex& save_mutex = save_mutex_ref();  // guards the five values below; after playlist_mutex
std::condition_variable& save_signal = save_signal_ref();  // only the saver waits on it
bool save_pending = false;  // a save was asked for and has not begun
bool save_again = false;    // a request came since the saver last looked: the quiet time restarts
std::string file_path;
uint32_t saves_written = 0;

void log_warn(const std::string& text) {
  if (logging_on()) log_line(LOG_WARN, "openhome", text);
}

// Builds the text under playlist_mutex and writes it with no lock held.
void save_now() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(save_mutex);
    path = file_path;
  }
  if (path.empty()) return;  // no file named: nothing to keep
  std::string text;
  {
    std::lock_guard<std::mutex> lock(playlist_mutex);
    text = write_playlist();
  }
  // Through a temporary file moved over the old one: a kill at any moment leaves the old
  // file or the new one, whole.
  const std::string temp = path + ".tmp";
  uint32_t error = 0;
  if (!platform::write_file_replace_via(path, temp, text, platform::ReplaceMode::kReplaceOnly, &error)) {
    log_warn("could not write " + temp + " (error " + std::to_string(error) + ")");
    return;
  }
  std::lock_guard<std::mutex> lock(save_mutex);
  ++saves_written;
}

}  // namespace

void set_playlist_path(const std::string& path) {
  std::lock_guard<std::mutex> lock(save_mutex);
  file_path = path;
}

std::string playlist_path() {
  std::lock_guard<std::mutex> lock(save_mutex);
  return file_path;
}

std::string_view text_between(std::string_view text, std::string_view start, std::string_view end) {
  const size_t a = text.find(start);
  if (a == std::string_view::npos) return {};
  const size_t from = a + start.size();
  const size_t b = text.find(end, from);
  if (b == std::string_view::npos) return {};
  return text.substr(from, b - from);
}

void load_playlist() {
  const std::string path = playlist_path();
  const std::optional<std::string> file = platform::read_file(path);
  if (!file) return;
  const std::string_view text = *file;

  const std::string_view header = text_between(text, "<Playlist", ">");
  playlist_next_id = read_playlist_u32(xml_attribute(header, "nextId"));
  playlist_current_id = read_playlist_u32(xml_attribute(header, "current"));
  playlist_repeat = xml_attribute(header, "repeat") == "1";
  playlist_shuffle = xml_attribute(header, "shuffle") == "1";

  // What a hand edit or a broken disk may leave: the entries still load, the file is kept.
  std::string damage;
  const auto note = [&](const std::string& what) {
    if (damage.find(what) == std::string::npos) damage += (damage.empty() ? "" : ", ") + what;
  };
  if (header.empty() && !text.empty()) note("no header");
  bool exhausted = false;  // an entry holds the last id there is
  std::set<uint32_t> ids;
  for (size_t at = 0;;) {
    const size_t start = text.find("<Entry>", at);
    if (start == std::string_view::npos) break;
    const size_t end = text.find("</Entry>", start);
    if (end == std::string_view::npos) break;
    const std::string_view block = text.substr(start, end - start);
    at = end + 8;
    PlaylistEntry e{read_playlist_u32(text_between(block, "<Id>", "</Id>")),
                    xml_unescape(text_between(block, "<Uri>", "</Uri>")),
                    xml_unescape(text_between(block, "<Metadata>", "</Metadata>"))};
    if (e.id == 0 || e.uri.empty()) {
      note("unreadable entries skipped");
      continue;
    }
    if (!ids.insert(e.id).second) {
      note("repeated ids dropped");
      continue;
    }
    if (playlist_entries.size() >= kPlaylistMaxEntries) {
      note("entries beyond " + std::to_string(kPlaylistMaxEntries) + " dropped");
      continue;
    }
    if (e.id == UINT32_MAX) exhausted = true;
    else if (e.id >= playlist_next_id && !exhausted) playlist_next_id = e.id + 1;
    playlist_entries.push_back(std::move(e));
  }
  if (text.find("</Playlist>") == std::string_view::npos && !text.empty()) note("cut off");
  // No id is given twice: once the last one is taken, Insert answers that the list is full.
  if (exhausted) playlist_next_id = 0;
  else if (playlist_next_id == 0) playlist_next_id = 1;
  if (playlist_index_of(playlist_current_id) < 0) playlist_current_id = 0;

  if (logging_on()) {
    log_line(LOG_INFO, "openhome",
             "playlist loaded: " + std::to_string(playlist_entries.size()) + " track(s) from " + path);
  }
  if (!damage.empty()) {
    // The next save replaces the file: what could not be read stays beside it.
    const std::string aside = path + ".bad";
    if (platform::copy_file(path, aside)) log_warn("the playlist file was damaged (" + damage + "): kept as " + aside);
    else log_warn("the playlist file was damaged (" + damage + ") and could not be kept as " + aside);
  }
}

std::string write_playlist() {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Playlist nextId=\"" + std::to_string(playlist_next_id) +
                  "\" current=\"" + std::to_string(playlist_current_id) + "\" repeat=\"" +
                  (playlist_repeat ? "1" : "0") + "\" shuffle=\"" + (playlist_shuffle ? "1" : "0") + "\">\n";
  for (const PlaylistEntry& e : playlist_entries) {
    x += "<Entry><Id>" + std::to_string(e.id) + "</Id><Uri>" + xml_escape(e.uri) + "</Uri><Metadata>" +
         xml_escape(e.metadata) + "</Metadata></Entry>\n";
  }
  return x + "</Playlist>\n";
}

void request_playlist_save() {
  {
    std::lock_guard<std::mutex> lock(save_mutex);
    save_pending = true;
    save_again = true;
  }
  save_signal.notify_one();
}

void save_playlist_thread() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(save_mutex);
      save_signal.wait(lock, [] { return save_pending; });
      do {
        save_again = false;
        const auto deadline = std::chrono::steady_clock::now() + kQuietTime;
        save_signal.wait_until(lock, deadline, [] { return save_again; });
      } while (save_again);
      save_pending = false;
    }
    save_now();
  }
}

void start_playlist_saver() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread(save_playlist_thread).detach(); });
}

uint32_t playlist_saves_written() {
  std::lock_guard<std::mutex> lock(save_mutex);
  return saves_written;
}
