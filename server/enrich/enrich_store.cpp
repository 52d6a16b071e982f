// The enrichment store and its file (see enrich_store.h).
#include "server/enrich/enrich_store.h"

#include "common/log.h"
#include "common/text_unicode.h"
#include "platform/fs.h"
#include "server/enrich/store_text.h"
#include "server/host/server_log.h"

namespace enrich {

std::mutex enrich_mutex;  // guards the four values below
std::map<std::string, EnrichAlbum> enrich_albums;
std::map<PathKey, TagRecord> filled_in_tags;
uint64_t filled_in_gen = 0;
std::string enrich_store_path;

namespace {

constexpr const char* kCategory = "enrich";
constexpr const char* kHeader = "# Orvel Dravik Media Server - filled-in tags (do not edit)";

void add(std::string& line, std::string_view value) {
  line += '\t';
  line += escape_store_field(value);
}

std::string path_field(const PathKey& key) { return wide_to_path(key); }

}  // namespace

const char* album_state_name(int32_t state) {
  static constexpr const char* kNames[] = {"none",    "queued",   "busy", "choose",  "preview",
                                           "notfound", "failed", "used", "written", "discarded"};
  return state >= 0 && state <= 9 ? kNames[state] : "none";
}

std::string enrich_store_text() {
  std::string text = kHeader;
  text += "\nV\t" + std::to_string(filled_in_gen) + "\nR\t" + std::to_string(kStoreRevision) + "\n";
  for (const auto& [key, a] : enrich_albums) {
    const int32_t state = a.state == kAlbumQueued || a.state == kAlbumBusy ? kAlbumNone : a.state;
    std::string line = "A";
    add(line, key);
    line += '\t' + std::to_string(state);
    add(line, a.message);
    add(line, a.chosen);
    for (const bool flag : {a.lengthsAgree, a.coverDismissed, a.genreDismissed}) line += flag ? "\t1" : "\t0";
    text += line + "\n";
    for (const ReleaseCandidate& c : a.candidates) {
      line = "C";
      for (const std::string* f : {&key, &c.id, &c.title, &c.artist, &c.year, &c.country, &c.label}) add(line, *f);
      line += '\t' + std::to_string(c.trackCount);
      add(line, c.how);
      add(line, c.barcode);
      text += line + "\n";
    }
    for (const auto& [path, record] : a.planned) {
      line = "P";
      add(line, key);
      add(line, path_field(path));
      write_tag_record(line, record);
      text += line + "\n";
    }
  }
  for (const auto& [path, record] : filled_in_tags) {
    std::string line = "T";
    add(line, path_field(path));
    write_tag_record(line, record);
    text += line + "\n";
  }
  return text;
}

void save_enrich_store() {
  if (enrich_store_path.empty()) return;
  if (!platform::write_file_replace_via(enrich_store_path, enrich_store_path + ".tmp", enrich_store_text(),
                                        platform::ReplaceMode::kWriteThrough)) {
    if (logging_on()) log_line(LOG_WARN, kCategory, "could not write " + enrich_store_path);
  }
}

int64_t read_enrich_store_text(std::string_view text) {
  int64_t revision = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> f = split_text(line, '\t');
    if (f.empty() || f[0].size() != 1) continue;
    const char kind = f[0][0];
    const bool records = revision >= kStoreRevision;
    if (kind == 'V' && f.size() >= 2) {
      filled_in_gen = store_number(f[1]);
    } else if (kind == 'R' && f.size() >= 2) {
      revision = static_cast<int64_t>(std::min<uint64_t>(store_number(f[1]), INT64_MAX));
    } else if (kind == 'T' && f.size() >= 11) {
      filled_in_tags[store_key_of_path(unescape_store_field(f[1]))] = parse_tag_record(f, 2);
    } else if (kind == 'A' && records && f.size() >= 8) {
      EnrichAlbum& a = enrich_albums[unescape_store_field(f[1])];
      a.state = static_cast<int32_t>(std::min<uint64_t>(store_number(f[2]), INT32_MAX));
      a.message = unescape_store_field(f[3]);
      a.chosen = unescape_store_field(f[4]);
      a.lengthsAgree = f[5] == "1";
      a.coverDismissed = f[6] == "1";
      a.genreDismissed = f[7] == "1";
    } else if (kind == 'C' && records && f.size() >= 10) {
      ReleaseCandidate c;
      c.id = unescape_store_field(f[2]);
      c.title = unescape_store_field(f[3]);
      c.artist = unescape_store_field(f[4]);
      c.year = unescape_store_field(f[5]);
      c.country = unescape_store_field(f[6]);
      c.label = unescape_store_field(f[7]);
      c.trackCount = static_cast<int32_t>(std::min<uint64_t>(store_number(f[8]), INT32_MAX));
      c.how = unescape_store_field(f[9]);
      if (f.size() >= 11) c.barcode = unescape_store_field(f[10]);
      enrich_albums[unescape_store_field(f[1])].candidates.push_back(std::move(c));
    } else if (kind == 'P' && records && f.size() >= 12) {
      enrich_albums[unescape_store_field(f[1])].planned[store_key_of_path(unescape_store_field(f[2]))] =
          parse_tag_record(f, 3);
    }
  }
  return revision;
}

void load_enrich_store(const std::string& dataFolder) {
  std::lock_guard<std::mutex> lock(enrich_mutex);
  enrich_store_path = platform::path_join(dataFolder, "enrich.dat");
  const std::optional<std::string> text = platform::read_file(enrich_store_path);
  const int64_t revision = read_enrich_store_text(text ? std::string_view(*text) : std::string_view());
  const bool info = logging_on() && log_info_on();
  if (revision < kStoreRevision && !filled_in_tags.empty()) {
    for (auto& [path, record] : filled_in_tags) {
      if (!record.genres.empty() && is_placeholder_genre(record.genres.front())) record.genres.clear();
    }
    ++filled_in_gen;
    save_enrich_store();
    if (info) {
      log_line(LOG_INFO, kCategory,
               "filled-in tags from v0.2.0/v0.2.1 kept (placeholder genres removed); their lookup "
               "records are not used");
    }
  }
  if ((!filled_in_tags.empty() || !enrich_albums.empty()) && info) {
    log_line(LOG_INFO, kCategory,
             "filled-in tags loaded: " + std::to_string(filled_in_tags.size()) + " tracks, " +
                 std::to_string(enrich_albums.size()) + " albums with a record");
  }
}

void set_album_state(const std::string& key, int32_t state, const std::string& message) {
  std::lock_guard<std::mutex> lock(enrich_mutex);
  EnrichAlbum& a = enrich_albums[key];
  a.state = state;
  a.message = message;
  save_enrich_store();
}

uint64_t filled_in_generation() {
  std::lock_guard<std::mutex> lock(enrich_mutex);
  return filled_in_gen;
}

void reset_enrich_store_for_tests() {
  std::lock_guard<std::mutex> lock(enrich_mutex);
  enrich_albums.clear();
  filled_in_tags.clear();
  filled_in_gen = 0;
  enrich_store_path.clear();
}

}  // namespace enrich
