// Folder tagging: the tag folder table, names to tags, the pass and its format suffixes.
#include "server/library/folder_tagging.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "common/text_unicode.h"
#include "server/host/server_log.h"
#include "server/library/album_names.h"
#include "server/library/albums.h"
#include "server/library/filled_tags.h"
#include "server/library/tag_names.h"

namespace library {

namespace {

// Fills gaps in track tags, in memory, from folder and file names. apply_folder_tagging first
// clears what an earlier pass filled and applies the enrichment values. It then matches each
// track's path against prefixes made from a copy of the table, and folder_part and
// parse_track_file_name supply what the names say. combine merges the two, and fill_track stores
// the result into empty fields only, recording each in filledMask so that the next pass can clear
// it. Format suffixes come last because they compare the finished titles. The mutex is held only
// while the table is replaced or copied.
std::mutex tag_folder_mutex;  // guards the table below
std::vector<TagFolder> tag_folder_table;

constexpr std::string_view kNameTrim = " \t._-";

// A tag folder made ready for matching: its path without trailing separators. Paths are
// case-sensitive here (as entry ids are), so the prefix keeps its letter case.
struct Prefix {
  std::u16string text;
  // Index into the vector given to prepare_prefixes, so a Prefix has meaning only together with
  // that same copy of the table.
  size_t rule = 0;
};

std::vector<Prefix> prepare_prefixes(const std::vector<TagFolder>& folders) {
  std::vector<Prefix> out;
  for (size_t i = 0; i < folders.size(); ++i) {
    std::u16string p = utf8_to_wide(folders[i].folder);
    while (!p.empty() && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
    // An empty path, or one of separators only, makes no prefix. The rules after it keep their
    // numbers because i counts the source rows, not the output.
    if (p.empty()) continue;
    out.push_back({std::move(p), i});
  }
  // Longest first; of equal lengths the earlier rule.
  std::sort(out.begin(), out.end(), [](const Prefix& a, const Prefix& b) {
    return a.text.size() != b.text.size() ? a.text.size() > b.text.size() : a.rule < b.rule;
  });
  return out;
}

// The folder holds the path when the path goes on below it: C:\Music holds C:\Music\x but
// not C:\Musical\x. Either separator may follow.
const Prefix* holding_prefix(const std::vector<Prefix>& prefixes, std::u16string_view folded) {
  // With the longest prefix first, the first hit is the most specific one: if C:\Music and
  // C:\Music\Live are both listed, C:\Music\Live\x.wav takes the second.
  for (const Prefix& p : prefixes) {
    // At least one character must follow the separator, so the folder does not hold itself. The
    // size test must come first, as it also keeps the index of the separator in range.
    if (folded.size() > p.text.size() + 1 && folded.compare(0, p.text.size(), p.text) == 0 &&
        (folded[p.text.size()] == u'\\' || folded[p.text.size()] == u'/')) {
      return &p;
    }
  }
  return nullptr;
}

// Null for id 0, for a library root and for an id that is not in the index. A root's own name is
// therefore never taken as an album or an artist.
const Entry* usable_folder(const Index& index, uint64_t id, const TopFolders& top) {
  if (id == 0 || is_top_folder(top, id)) return nullptr;
  return index.entry_by_id(id);
}

// A bracketed year at the end stays in the name ("Album (1999)") and still gives the date;
// any other year is cut out by split_year.
std::string take_year(const std::string& text, std::string* year) {
  std::string kept = trailing_bracket_year(text);
  if (!kept.empty()) {
    *year = std::move(kept);
    return text;
  }
  return split_year(text, year);
}

// What the folders above a track say, the same for every track of one folder.
struct FolderPart {
  std::string album;
  std::string artist;
  std::string date;
  uint32_t disc = 0;
};

FolderPart folder_part(const Index& index, uint64_t parent_id, FolderLayout layout,
                       const TopFolders& top) {
  FolderPart out;
  const Entry* album_folder = usable_folder(index, parent_id, top);
  std::string album = album_folder ? album_folder->name : std::string();
  if (album_folder) {
    std::string rest;
    // A disc folder with further text in its name is itself the album folder, under that remaining
    // text. One with nothing but the disc number hands the role to its parent, and the artist
    // folder moves up with it.
    out.disc = disc_number_of_folder(album_folder->name, &rest);
    if (out.disc != 0) {
      if (!rest.empty()) {
        album = rest;
      } else {
        // This may become null when the disc folder lies directly in a library root; the album and
        // the artist folder are then both empty, while the disc number is kept.
        album_folder = usable_folder(index, album_folder->parentId, top);
        album = album_folder ? album_folder->name : std::string();
      }
    }
  }
  const Entry* artist_folder =
      album_folder ? usable_folder(index, album_folder->parentId, top) : nullptr;
  std::string artist = artist_folder ? artist_folder->name : std::string();

  if (layout == FolderLayout::kArtistAlbum) {
    album = trim_chars(album, " \t");
  } else if (layout == FolderLayout::kArtistAlbumYear) {
    std::string year;
    album = strip_quality_brackets(album);
    album = take_year(album, &year);
    // Stripped a second time because take_year may have changed the text since the first call.
    album = strip_quality_brackets(album);
    const std::vector<std::string> parts = split_dash_parts(album);
    if (parts.size() >= 2) {
      std::string second;
      // The first dash part is the artist, and the others are joined again so that a dash inside
      // the album name survives. A year found in this remainder counts only when the whole name
      // gave none.
      std::string rest = take_year(join_parts(parts, 1, parts.size()), &second);
      if (year.empty()) year = second;
      const bool all_digits =
          !parts[0].empty() && parts[0].find_first_not_of("0123456789") == std::string::npos;
      // A first part such as "01" is not an artist: the parent folder's name stays the artist, and
      // the digits are still left out of the album.
      if (!all_digits) artist = parts[0];
      album = rest;
    }
    album = trim_chars(album, kNameTrim);
    out.date = year;
  } else {
    // Only the names are dropped for the remaining layout. The disc number found above stays, so a
    // track named by its file can still get its disc from the folder.
    album.clear();
    artist.clear();
  }
  out.album = std::move(album);
  out.artist = std::move(artist);
  return out;
}

// Title and track come only from the file name and the date only from the folder; a disc number in
// the file name beats the folder's. Album and artist come from one side, chosen by the layout.
FolderTags combine(const FolderPart& part, const FileNameTags& file, FolderLayout layout) {
  FolderTags out;
  out.title = file.title;
  out.track = file.track;
  out.disc = file.disc != 0 ? file.disc : part.disc;
  out.date = part.date;
  const bool from_file = layout != FolderLayout::kArtistAlbum &&
                         layout != FolderLayout::kArtistAlbumYear;
  out.album = from_file ? file.album : part.album;
  const std::string artist = trim_chars(from_file ? file.artist : part.artist, kNameTrim);
  // Either artist or albumArtist is set here, not both, which lets fill_track treat them as
  // alternatives.
  if (is_various_artists(artist)) {
    out.albumArtist = kVariousArtists;
  } else {
    out.artist = artist;
  }
  return out;
}

// Tests the same fields as fill_track, with the same rule that artists or album artists suffice,
// so a track skipped for this reason could not have gained anything. A field added to one has to
// be added to the other.
bool fully_tagged(const Tags& t) {
  return !t.title.empty() && !t.album.empty() && (!t.artists.empty() || !t.albumArtists.empty()) &&
         t.track != 0 && t.disc != 0 && !t.date.empty();
}

// Fills the empty fields of the track from the derived values; true when any was filled.
bool fill_track(Entry& track, const FolderTags& d) {
  Tags& t = track.tags;
  // The mask may already hold bits from before this call, so only a difference from this value
  // shows that names added something.
  const uint16_t before = track.filledMask;
  const auto fill_text = [&](std::string& field, const std::string& value, uint16_t bit) {
    if (field.empty() && !value.empty()) {
      field = value;
      track.filledMask |= bit;
    }
  };
  const auto fill_number = [&](uint32_t& field, uint32_t value, uint16_t bit) {
    if (field == 0 && value != 0) {
      field = value;
      track.filledMask |= bit;
    }
  };
  fill_text(t.title, d.title, kFilledTitle);
  fill_number(t.track, d.track, kFilledTrack);
  fill_number(t.disc, d.disc, kFilledDisc);
  fill_text(t.album, d.album, kFilledAlbum);
  // Both lists must be empty: a track that has only an album artist does not get an artist from
  // its folder.
  if (t.artists.empty() && t.albumArtists.empty()) {
    if (!d.artist.empty()) {
      t.artists = {d.artist};
      track.filledMask |= kFilledArtists;
    } else if (!d.albumArtist.empty()) {
      t.albumArtists = {d.albumArtist};
      track.filledMask |= kFilledAlbumArtists;
    }
  }
  fill_text(t.date, d.date, kFilledDate);
  return track.filledMask != before;
}

// Tracks of one folder that exist in several formats show their format in the title.
uint64_t suffix_formats(Index& index, const std::vector<uint64_t>& tracks) {
  // The groups point into index.entries, so no entry may be added or removed while they are in
  // use.
  std::unordered_map<std::u16string, std::vector<Entry*>> groups;
  for (uint64_t id : tracks) {
    Entry& t = index.entries.at(id);
    // Tracks without a number join no group and so get no suffix, however alike their titles are.
    if (t.tags.track == 0) continue;
    const std::string& shown = t.tags.title.empty() ? t.name : t.tags.title;
    groups[wide_decimal(t.tags.track) + kKeySeparator + lower_key(shown + t.titleSuffix)]
        .push_back(&t);
  }
  uint64_t suffixed = 0;
  for (auto& [key, group] : groups) {
    if (group.size() < 2) continue;
    std::vector<std::string> labels;
    for (const Entry* t : group) labels.push_back(format_label(*t));
    // Copies that all share one label stay as they are. As soon as one label differs, every track
    // of the group is marked: labels A, A and B give three suffixes.
    const bool several = std::any_of(labels.begin(), labels.end(),
                                     [&](const std::string& l) { return l != labels[0]; });
    if (!several) continue;
    for (size_t i = 0; i < group.size(); ++i) {
      group[i]->titleSuffix = " [" + labels[i] + "]";
      ++suffixed;
    }
  }
  return suffixed;
}

}  // namespace

// For any other text *layout is left untouched, so a value set beforehand by the caller survives.
bool parse_folder_layout(std::string_view text, FolderLayout* layout) {
  if (text == "artist-album") {
    *layout = FolderLayout::kArtistAlbum;
  } else if (text == "artist-album-year") {
    *layout = FolderLayout::kArtistAlbumYear;
  } else if (text == "file-name") {
    *layout = FolderLayout::kFileName;
  } else {
    return false;
  }
  return true;
}

const char* folder_layout_name(FolderLayout layout) {
  switch (layout) {
    case FolderLayout::kArtistAlbumYear: return "artist-album-year";
    case FolderLayout::kFileName: return "file-name";
    default: return "artist-album";
  }
}

void set_tag_folders(std::vector<TagFolder> folders) {
  std::lock_guard<std::mutex> lock(tag_folder_mutex);
  tag_folder_table = std::move(folders);
}

std::vector<TagFolder> current_tag_folders() {
  std::lock_guard<std::mutex> lock(tag_folder_mutex);
  return tag_folder_table;
}

bool find_tag_folder(std::u16string_view path, TagFolder* result) {
  // Copies and sorts the table on each call, which suits single lookups. A loop over many tracks
  // should prepare the prefixes once, as apply_folder_tagging does.
  const std::vector<TagFolder> folders = current_tag_folders();
  const std::vector<Prefix> prefixes = prepare_prefixes(folders);
  const Prefix* p = holding_prefix(prefixes, path);
  if (!p) return false;
  *result = folders[p->rule];
  return true;
}

uint64_t tag_folders_fingerprint() {
  const std::vector<TagFolder> folders = current_tag_folders();
  uint64_t h = library_id_seed;
  const auto mix = [&h](unsigned char b) { h = (h ^ b) * 0x100000001b3ull; };
  for (const TagFolder& f : folders) {
    for (char c : f.folder) mix(static_cast<unsigned char>(c));
    const uint32_t layout = static_cast<uint32_t>(f.layout);
    // Mixed low byte first by shifting, so the result does not depend on the machine's byte order.
    // An empty table gives the bare seed.
    for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(layout >> (8 * i)));
  }
  return h;
}

bool is_top_folder(const TopFolders& top, uint64_t id) { return top.count(id) != 0; }

// Values read from the file have no bit and survive. Code that fills a field must set its bit too,
// or the value would later pass for one from the file.
void clear_filled_tags(Entry& track) {
  Tags& t = track.tags;
  const uint16_t m = track.filledMask;
  if (m & kFilledTitle) t.title.clear();
  if (m & kFilledAlbum) t.album.clear();
  if (m & kFilledArtists) t.artists.clear();
  if (m & kFilledAlbumArtists) t.albumArtists.clear();
  if (m & kFilledTrack) t.track = 0;
  if (m & kFilledDate) t.date.clear();
  if (m & kFilledDisc) t.disc = 0;
  if (m & kFilledGenres) t.genres.clear();
  if (m & kFilledComposers) t.composers.clear();
  track.filledMask = 0;
  track.titleSuffix.clear();
}

FolderTags folder_tags_for_track(const Index& index, const Entry& track, FolderLayout layout,
                                 const TopFolders& top) {
  // Unlike the pass, this looks neither at the tags the track already has nor at the tag folder
  // table; the caller picks the layout.
  return combine(folder_part(index, track.parentId, layout, top), parse_track_file_name(track.name),
                 layout);
}

FolderTaggingCounts apply_folder_tagging(Index& index) {
  FolderTaggingCounts counts;
  std::unordered_map<uint64_t, std::vector<uint64_t>> by_folder;
  for (auto& [id, e] : index.entries) {
    if (e.isFolder) continue;
    clear_filled_tags(e);
    by_folder[e.parentId].push_back(id);
  }
  // Has to run after the clearing, which would wipe its values, and before the names are used:
  // fill_track skips fields that are set, so enrichment wins over names.
  apply_filled_in_tags(index);

  const TopFolders top(index.rootFolderIds.begin(), index.rootFolderIds.end());
  const std::vector<TagFolder> folders = current_tag_folders();
  const std::vector<Prefix> prefixes = prepare_prefixes(folders);
  if (!prefixes.empty()) {
    // Folder names are read once per folder and layout, not once per track.
    std::unordered_map<uint64_t, std::unordered_map<uint32_t, FolderPart>> parts;
    for (auto& [id, e] : index.entries) {
      if (e.isFolder) continue;
      const Prefix* p = holding_prefix(prefixes, e.path);
      if (!p || fully_tagged(e.tags)) continue;
      const FolderLayout layout = folders[p->rule].layout;
      auto& by_layout = parts[e.parentId];
      auto it = by_layout.find(static_cast<uint32_t>(layout));
      if (it == by_layout.end()) {
        it = by_layout
                 .emplace(static_cast<uint32_t>(layout),
                          folder_part(index, e.parentId, layout, top))
                 .first;
      }
      if (fill_track(e, combine(it->second, parse_track_file_name(e.name), layout))) {
        ++counts.filled;
      }
    }
  }

  // Covers every folder with tracks, also outside the tag folders, and must follow the filling
  // because the groups are built from track numbers and titles.
  for (const auto& [folder, tracks] : by_folder) counts.suffixed += suffix_formats(index, tracks);
  return counts;
}

void log_folder_tagging_result(const FolderTaggingCounts& counts) {
  if (counts.filled == 0 && counts.suffixed == 0) return;
  if (!logging_on() || !log_info_on()) return;
  log_line(LOG_INFO, "library",
           "tags from folder and file names (Folder tagging): " + std::to_string(counts.filled) +
               " track(s) filled; " + std::to_string(counts.suffixed) +
               " track(s) in several formats got the format in the title");
}

}  // namespace library
