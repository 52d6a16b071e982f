// Local suggestions: a cover image or a genre that an album lacks and another copy of it
// (same match key) has. Applying one copies the cover file (or writes the copy's embedded
// picture) into the album's own folders, or fills the genre in as a filled-in tag, then
// asks the library for a rescan; dismissing one keeps it from being offered again.
// Computed afresh from the current snapshot on every call.
#pragma once

#include <string>
#include <vector>

#include "server/enrich/untagged.h"
#include "server/library/library.h"

namespace enrich {

// The one spelling of a cover image the server saves into an album folder ("Cover.jpg",
// "Cover.png"); existing ones are found in any letter case.
inline constexpr const char* kSavedCoverStem = "Cover";

struct LocalSuggestion {
  std::string id;      // "cover:" or "genre:" + album key
  std::string album;   // title + " - " + artist
  std::string folder;
  std::vector<std::string> targets;  // cover: the image files to create
  const library::Entry* coverSource = nullptr;  // cover: the folder or track that holds it
  std::string coverExt;                         // cover: "png" or "jpg"
  std::string from;   // cover: the image file or track path; genre: the copy's folder
  std::string genre;  // genre: the genre to fill in (a genre suggestion exactly when set)
  std::vector<const library::Entry*> genreTracks;
  std::string coverNow;
  std::string genreNow;
};

// The album's cover as shown on the page (the cover file's name, "embedded in the tracks"
// or empty) and its genre (with " (filled in by the server)" when it came from the store).
void describe_cover(const library::Index& index, const KeyedAlbum& album, std::string* coverNow,
                    std::string* genreNow);
// Every suggestion for the albums of the index, per album its cover before its genre.
// The caller holds enrich_mutex (dismissal flags are read).
std::vector<LocalSuggestion> local_suggestions(const library::Index& index, const std::vector<KeyedAlbum>& albums);
// Applies the suggestions with these ids; ids that match none are ignored. Takes
// enrich_mutex (held while image files are copied); asks for an incremental scan after.
bool apply_local_suggestions(const std::vector<std::string>& ids, std::string* message);
// Marks the suggestions as dismissed for their albums of the current library; every id
// counts in the message.
bool dismiss_suggestions(const std::vector<std::string>& ids, std::string* message);
// True when the album's folder holds a file of that name, compared in any letter case.
bool folder_image_exists(const KeyedAlbum& album, const std::string& name);

}  // namespace enrich
