// Albums as the enrichment sees them: each album of a library snapshot under a key that
// survives rescans (its smallest lower-cased track path), its tracks in a fixed order, and
// a match key that recognises other copies of it (another format, another folder). Which
// albums count as untagged, and which copies of an album are tagged. Works on immutable
// snapshots only; any thread, no lock of the enrichment.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/library.h"

namespace enrich {

// One album of a snapshot; the pointers live as long as the snapshot.
struct KeyedAlbum {
  std::string key;  // UTF-8 of the smallest lower-cased track path
  const library::Album* album = nullptr;
  std::vector<const library::Entry*> tracks;  // by disc, track number, file name; stable
  std::set<uint64_t> folderIds;               // parents of the tracks
  std::string matchKey;                       // artist 0x1F title, normalised
};

// One per album of the index in album order; albums none of whose tracks exist are left out.
std::vector<KeyedAlbum> list_keyed_albums(const library::Index& index);
// The album of the current snapshot with that key (byte for byte); *snapshot keeps it alive.
bool find_untagged_album(const std::string& key, KeyedAlbum* album,
                         std::shared_ptr<const library::Index>* snapshot);
// The folder of the album with that key in the current snapshot, when it has one.
bool untagged_album_folder(const std::string& key, std::string* folder);

// True when none of title, album, date, artists, album artists, genres, composers and
// track number is the file's own: each is empty or filled in by the server.
bool has_no_own_tags(const library::Entry& track);
// Every track has no tags of its own, and none lies inside a tag folder.
bool is_untagged_album(const KeyedAlbum& album);
// The other albums of the list with the same match key and track count whose tracks all
// carry their own title and album, and whose track lengths agree within 3 s.
std::vector<const KeyedAlbum*> tagged_copies(const KeyedAlbum& album, const std::vector<KeyedAlbum>& all);

// Lower-cased, letters and digits kept, every other run between them one blank.
std::string normalise_name(std::u16string_view text);
// The title without trailing format words ("Album (24-96) [FLAC]" gives "Album"), at most
// six rounds; a title that is only a format word stays unchanged.
std::u16string strip_format_words(std::u16string_view title);

}  // namespace enrich
