// Album test mode: track list to index, album building, one line per album.
#include "server/library/album_test.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "common/text_unicode.h"
#include "platform/fs.h"
#include "server/library/albums.h"

namespace library {

namespace {

// Builds an index from a tab-separated text list, runs the real album building on it and writes
// the outcome as text. Each line first makes the folder entries its path needs and then the track
// entry, so a parent exists before its children. Folders and tracks draw their ids from one
// counter that starts at 1, which leaves 0 free to mean "no parent". Every line has to be added
// before the single build_album_index call, and the result text is made from the index only after
// it.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) break;
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  // The text after the last tab is a field even when empty, so seven tabs always give eight
  // fields.
  fields.push_back(line.substr(start));
  return fields;
}

// Decimal the way the C library's atol reads it: leading blanks, a sign, digits; 0 when
// no digit comes first. Saturates instead of overflowing.
uint32_t atol_value(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Clamping at each digit keeps the product small: at most 4294967295 * 10 + 9, far inside 64
    // bits, however long the number is.
    v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(text[i] - '0'), 0xffffffffull);
  }
  // A negative value wraps to 32 bits, so "-1" becomes 4294967295.
  return static_cast<uint32_t>(negative ? 0u - v : v);
}

std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';') {
      // Empty names are dropped but blanks are kept: "A;; B" gives "A" and " B".
      if (i > start) names.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

uint64_t register_test_folder(const std::u16string& folder, AlbumTestState& state) {
  uint64_t parent = 0;
  size_t end = 0;
  for (;;) {
    // Each pass handles one level, from the top down: "D:\Music\Album" looks up "D:", then
    // "D:\Music", then the whole path.
    const size_t sep = folder.find(u'\\', end);
    const size_t len = sep == std::u16string::npos ? folder.size() : sep;
    const std::u16string prefix = folder.substr(0, len);
    auto it = state.folders.find(prefix);
    if (it == state.folders.end()) {
      Entry e;
      e.id = state.nextId++;
      e.parentId = parent;
      e.isFolder = true;
      e.path = prefix;
      const size_t last = prefix.rfind(u'\\');
      e.name = wide_to_utf8(last == std::u16string::npos ? prefix : prefix.substr(last + 1));
      it = state.folders.emplace(prefix, e.id).first;
      state.index.entries.emplace(e.id, std::move(e));
      ++state.index.folderCount;
    }
    // The id found or just made becomes the parent of the next level; after the last level it is
    // the result.
    parent = it->second;
    if (sep == std::u16string::npos) return parent;
    end = sep + 1;
  }
}

bool add_album_test_line(std::string_view line, AlbumTestState& state) {
  const std::vector<std::string_view> f = split_tabs(line);
  // Both checks come before anything is added, so a skipped line leaves no folders behind and uses
  // no ids. Fields after the eighth are ignored.
  if (f.size() < 8) return false;
  const std::u16string path = utf8_to_wide(f[0]);
  const size_t last = path.rfind(u'\\');
  if (last == std::u16string::npos) return false;
  const uint64_t parent = register_test_folder(path.substr(0, last), state);

  Entry t;
  // Taken after the folders got theirs: with an empty state, "D:\A\x.flac" gives D: 1, D:\A 2 and
  // the track 3.
  t.id = state.nextId++;
  t.parentId = parent;
  t.path = path;
  const std::u16string file = path.substr(last + 1);
  // The last dot splits the name, so "01.Intro.flac" becomes "01.Intro" with extension "flac".
  const size_t dot = file.rfind(u'.');
  t.name = wide_to_utf8(dot == std::u16string::npos ? file : file.substr(0, dot));
  if (dot != std::u16string::npos) t.extension = ascii_lower(wide_to_utf8(file.substr(dot + 1)));
  t.format = audio_format_of_extension(t.extension);
  t.tags.album = std::string(f[1]);
  t.tags.albumArtists = split_names(f[2]);
  t.tags.artists = split_names(f[3]);
  t.tags.track = atol_value(f[4]);
  t.tags.title = std::string(f[5]);
  t.props.sampleRate = atol_value(f[6]);
  t.props.bitsPerSample = static_cast<uint16_t>(atol_value(f[7]));
  state.index.entries.emplace(t.id, std::move(t));
  ++state.index.trackCount;
  return true;
}

std::string album_test_result(const Index& index, std::string* summary) {
  std::string lines;
  size_t labelled = 0;
  size_t several = 0;
  for (uint64_t id : index.albumOrder) {
    // at() would throw on an unknown id; build_album_index fills albumOrder and albums from the
    // same albums, so each id is present.
    const Album& a = index.albums.at(id);
    // Distinct parent folders of the tracks; two or more mean that the build joined disc folders
    // or sibling folders.
    std::unordered_set<uint64_t> parents;
    for (uint64_t t : a.trackIds) {
      if (const Entry* e = index.entry_by_id(t)) parents.insert(e->parentId);
    }
    lines += album_display_title(a) + "\t" + a.artist + "\t" + std::to_string(a.trackIds.size()) +
             " tracks";
    if (parents.size() >= 2) lines += ", " + std::to_string(parents.size()) + " disc folders";
    lines += "\t" + a.folderPath + "\n";
    if (!a.label.empty()) ++labelled;
    if (parents.size() >= 2) ++several;
  }
  char head[160];
  // The fixed text is 65 characters and each of the four counts has at most 20 digits, so 146
  // bytes with the terminator are enough.
  std::snprintf(head, sizeof head,
                "tracks %zu, albums %zu, with a [label] %zu, made of several disc folders %zu\n",
                static_cast<size_t>(index.trackCount), index.albums.size(), labelled, several);
  if (summary) *summary = head;
  return head + std::string("\n") + lines;
}

int run_album_test(const std::string& list_path, const std::string& out_path) {
  const std::optional<std::string> list = platform::read_file(list_path);
  if (!list) {
    std::fprintf(stderr, "can't read %s\n", list_path.c_str());
    return 2;
  }
  AlbumTestState state;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. npos + 1 wraps to 0, which would hand back the same text
    // forever, so that case ends the loop with an empty view.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The return value is not used: a skipped line does not change the exit code.
    add_album_test_line(line, state);
  }
  build_album_index(state.index);

  std::string summary;
  const std::string result = album_test_result(state.index, &summary);
  // A result that cannot be written is a failed run, not a silent success.
  const bool written =
      platform::write_file_replace(out_path, result, platform::ReplaceMode::kReplaceOnly);
  if (!written) std::fprintf(stderr, "can't write %s\n", out_path.c_str());
  // The summary is printed even when the result file could not be written.
  std::fputs(summary.c_str(), stdout);
  return written ? 0 : 2;
}

}  // namespace library
