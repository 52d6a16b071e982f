// The album report (see album_report.h).
#include "server/library/album_report.h"

#include <map>
#include <set>
#include <vector>

#include "common/text_unicode.h"
#include "server/host/server_version.h"
#include "server/library/album_names.h"
#include "server/library/albums.h"
#include "server/library/readers.h"

namespace library {

namespace {

// Turns one index into plain text in two passes: first the titles that several albums share, then
// the folders whose albums have different titles. The index is only read, and the groups sit in
// ordered maps, so the same index gives the same text. Both passes count their groups before
// listing them, because the heading above each list carries the total.
constexpr const char* kExplanation =
    "An album is the tracks of one folder with the same album title (disc\n"
    "subfolders such as CD1/Disc 2 join their parent folder). The same title\n"
    "and artist in several folders - the same CD ripped more than once - is\n"
    "shown once per folder, with a [label] telling the copies apart.\n";

// The set has already sorted the values and dropped repeats, so tracks tagged B, A, B give "A /
// B".
std::string joined(const std::set<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : " / ") + v;
  return out;
}

// The album tags and first album artists of an album's tracks, when they disagree.
void append_tag_disagreement(std::string& out, const Index& index, const Album& album) {
  std::set<std::string> albums, artists;
  for (const uint64_t id : album.trackIds) {
    const Entry* track = index.entry_by_id(id);
    if (!track) continue;
    // A missing tag counts as a value of its own, so an album with some untagged tracks is
    // reported as a disagreement.
    albums.insert(track->tags.album.empty() ? "(none)" : track->tags.album);
    artists.insert(track->tags.albumArtists.empty() ? "(none)" : track->tags.albumArtists.front());
  }
  // One disagreement is enough to print both lines, so the tag that agrees is shown too, with its
  // single value.
  if (albums.size() <= 1 && artists.size() <= 1) return;
  out += "    album tags: " + joined(albums) + "\n";
  out += "    album artist tags: " + joined(artists) + "\n";
}

}  // namespace

std::string album_report_of(const Index& index) {
  std::string out = std::string(kServerProductVersion) + " - album report\n";
  out += std::to_string(index.trackCount) + " tracks, " + std::to_string(index.albums.size()) + " albums\n\n";
  out += kExplanation;
  out += "\n";

  // Groups by lower-cased title, in code-unit order; inside a group the display order.
  std::map<std::u16string, std::vector<const Album*>> groups;
  // Walks albumOrder instead of the albums map, because the vectors keep the order in which albums
  // are pushed and that must be the display order.
  for (const uint64_t id : index.albumOrder) {
    const auto it = index.albums.find(id);
    if (it != index.albums.end()) groups[lower_key(it->second.title)].push_back(&it->second);
  }
  size_t repeated = 0;
  // Counts titles, not albums: groups of 1, 2 and 3 albums add 2.
  for (const auto& [key, albums] : groups) repeated += albums.size() >= 2 ? 1 : 0;
  out += "== Titles shown more than once: " + std::to_string(repeated) + "\n\n";
  for (const auto& [key, albums] : groups) {
    if (albums.size() < 2) continue;
    out += "\"" + albums.front()->title + "\" - " + std::to_string(albums.size()) + " albums\n";
    for (const Album* album : albums) {
      out += "  " + album_display_title(*album) + "  |  " +
             (album->artist.empty() ? std::string("(no artist)") : album->artist) + "  |  " +
             std::to_string(album->trackIds.size()) + " tracks, " + album->formatText + "\n";
      out += "    folder: " + album->folderPath + "\n";
      append_tag_disagreement(out, index, *album);
    }
    out += "\n";
  }

  // Albums by the folder of their first track, in id order.
  std::map<uint64_t, std::set<std::string>> titles_by_folder;
  for (const auto& [id, album] : index.albums) {
    if (album.trackIds.empty()) continue;
    // Only the first track's folder counts, so an album joined from CD1 and CD2 is listed under
    // the folder where its play order starts.
    const Entry* first = index.entry_by_id(album.trackIds.front());
    // Titles are compared exactly here, unlike the lower-cased keys above, and two albums with the
    // same title in one folder count once.
    if (first) titles_by_folder[first->parentId].insert(album.title);
  }
  size_t mixed = 0;
  for (const auto& [folder, titles] : titles_by_folder) mixed += titles.size() > 1 ? 1 : 0;
  out += "== Folders whose tracks have different album tags (shown as one album per tag): " +
         std::to_string(mixed) + "\n\n";
  for (const auto& [folder, titles] : titles_by_folder) {
    if (titles.size() < 2) continue;
    const Entry* entry = index.entry_by_id(folder);
    // A folder id without an entry still gets its block, headed by "?".
    out += (entry ? wide_to_utf8(entry->path) : std::string("?")) + "\n";
    for (const std::string& title : titles) out += "    album tag: " + title + "\n";
  }
  return out;
}

std::string album_report() { return album_report_of(*library_snapshot()); }

}  // namespace library
