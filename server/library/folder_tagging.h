// Folder tagging: fills the missing tags of tracks below the user's tag folders from their
// folder and file names (in memory only), applies the enrichment's filled-in tags, and puts
// the format into the shown title of tracks that a folder holds in several formats.
// The pass runs on the thread that owns an unpublished index; the tag folder table has its
// own mutex and may be replaced from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/library/library.h"

namespace library {

// How the names below a tag folder are built.
enum class FolderLayout : uint32_t {
  kArtistAlbum = 0,      // ...\Artist\Album\file
  kArtistAlbumYear = 1,  // ...\Artist\Album folder that may also hold artist, year, format
  kFileName = 2,         // the file name alone holds artist and album
};

// "artist-album", "artist-album-year", "file-name" (exact case); false for any other text.
bool parse_folder_layout(std::string_view text, FolderLayout* layout);
// The layout's text; "artist-album" for an unknown code.
const char* folder_layout_name(FolderLayout layout);

// One tag folder: its path as configured, its layout, whether derived tags are written.
struct TagFolder {
  std::string folder;
  FolderLayout layout = FolderLayout::kArtistAlbum;
  bool write = false;
};

// The process-wide tag folder table (starts empty); replaced whole, read as a copy.
void set_tag_folders(std::vector<TagFolder> folders);
std::vector<TagFolder> current_tag_folders();
// The tag folder with the longest prefix that holds the path; false when none does.
bool find_tag_folder(std::u16string_view path, TagFolder* result);
// Hash over every folder's bytes and layout (not the write flag), in table order.
uint64_t tag_folders_fingerprint();

// What folder and file names say about one track.
struct FolderTags {
  std::string title;
  std::string album;
  std::string artist;
  std::string albumArtist;
  std::string date;
  uint32_t track = 0;
  uint32_t disc = 0;
};

struct FolderTaggingCounts {
  uint64_t filled = 0;    // tracks that got at least one tag from names in this pass
  uint64_t suffixed = 0;  // tracks that got a format suffix
};

using TopFolders = std::unordered_set<uint64_t>;

// Runs the pass over the index; a second pass over the same index changes nothing.
FolderTaggingCounts apply_folder_tagging(Index& index);
// The INFO line of a pass that changed something.
void log_folder_tagging_result(const FolderTaggingCounts& counts);

FolderTags folder_tags_for_track(const Index& index, const Entry& track, FolderLayout layout,
                                 const TopFolders& top);
bool is_top_folder(const TopFolders& top, uint64_t id);
// Empties every field whose bit is set in filledMask, then the mask and the title suffix.
void clear_filled_tags(Entry& track);

}  // namespace library
