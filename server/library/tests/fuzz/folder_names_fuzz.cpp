// Folder and file names from any bytes: the name parsers end, disc numbers stay within
// 0..99, and folder tagging over a track named so gives the same result twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/testing/fuzz_seeds.h"
#include "common/text_unicode.h"
#include "server/library/album_names.h"
#include "server/library/albums.h"
#include "server/library/folder_tagging.h"
#include "server/library/tag_names.h"

// Puts the input to two uses: first straight through the name parsers, whose results must stay in
// range, then as a path below one tag folder in an index built by hand. That index is tagged twice
// and compared, and the album index is built from the result. A broken rule traps, which the
// fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string rest;
  if (library::disc_number_of_folder(text, &rest) > 99) __builtin_trap();
  const library::FileNameTags t = library::parse_track_file_name(text);
  if (t.disc > 99 || t.track > 999) __builtin_trap();
  std::string year;
  library::split_year(library::strip_quality_brackets(text), &year);
  if (!year.empty() && year.size() != 4) __builtin_trap();

  // The text as folder and file names below a tag folder ("/" splits it into levels).
  static const bool table_set = [] {
    // Set on the first input only; the table is process-wide and serves all later inputs.
    library::set_tag_folders({{"/m", library::FolderLayout::kArtistAlbumYear}});
    return true;
  }();
  (void)table_set;
  library::Index index;
  uint64_t parent = 0;
  std::string path = "/m";
  // Reads path as it stands, so path must be extended before the call. It leaves parent at the new
  // folder, and the next entry hangs below it.
  const auto add_folder = [&](const std::string& name) {
    library::Entry folder;
    folder.isFolder = true;
    folder.path = utf8_to_wide(path);
    folder.id = library::path_id(folder.path);
    folder.parentId = parent;
    folder.name = name;
    parent = folder.id;
    index.entries[folder.id] = folder;
  };
  add_folder("m");
  index.rootFolderIds.push_back(parent);
  size_t start = 0;
  // "A/B/c" adds folders A and B and leaves "c" as the track name; text without a slash puts the
  // track directly in "/m".
  for (size_t slash; (slash = text.find('/', start)) != std::string::npos; start = slash + 1) {
    path += "/" + text.substr(start, slash - start);
    add_folder(text.substr(start, slash - start));
  }
  library::Entry track;
  track.name = text.substr(start);
  track.path = utf8_to_wide(path + "/" + track.name + ".wav");
  track.id = library::path_id(track.path);
  track.parentId = parent;
  track.extension = "wav";
  index.entries[track.id] = track;
  index.trackCount = 1;

  const library::FolderTaggingCounts first = library::apply_folder_tagging(index);
  const library::Tags once = index.entries.at(track.id).tags;
  const library::FolderTaggingCounts second = library::apply_folder_tagging(index);
  // Equal counts alone could hide a changed value, so the tags are compared too.
  if (first.filled != second.filled || !(index.entries.at(track.id).tags == once)) __builtin_trap();
  library::build_album_index(index);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtures::write_fuzz_seeds({"Artist - Album (1999) [FLAC]/CD2/1-03 - Song",
                              "Various Artists/1999 - Album/Disc 1 - Live/07. Title",
                              "Artist - 03 - Title - 24-96", "Abbey Road [FLAC] (2019 Remaster)"});
  return 0;
}
