// Filled-in tags applied to a library build (see filled_in.h).
#include "server/enrich/filled_in.h"

#include "server/enrich/enrich_store.h"
#include "server/enrich/store_text.h"

namespace enrich {

namespace {

// Gives the tracks of a library index the stored values for tag fields their files leave empty.
// apply_filled_in_tags finds a track's record by its lower-cased path and passes the fields to
// three helpers, which differ in what counts as empty: no text, no list entries, or 0. A helper
// copies the value and sets its mask bit together, so a set bit tells a filled-in field from one
// the file supplied.
void fill_text(std::string& field, const std::string& value, uint16_t bit, uint16_t& mask) {
  if (field.empty() && !value.empty()) {
    field = value;
    mask |= bit;
  }
}

void fill_list(std::vector<std::string>& field, const std::vector<std::string>& value, uint16_t bit,
               uint16_t& mask) {
  if (field.empty() && !value.empty()) {
    field = value;
    mask |= bit;
  }
}

void fill_number(uint32_t& field, uint32_t value, uint16_t bit, uint16_t& mask) {
  if (field == 0 && value != 0) {
    field = value;
    mask |= bit;
  }
}

}  // namespace

void apply_filled_in_tags(library::Index& index) {
  std::lock_guard<std::mutex> lock(enrich_mutex);
  if (filled_in_tags.empty()) return;
  for (auto& [id, e] : index.entries) {
    if (e.isFolder) continue;
    PathKey key = e.path;
    const auto it = filled_in_tags.find(lower_case_wide(key));
    if (it == filled_in_tags.end()) continue;
    const TagRecord& r = it->second;
    library::Tags& t = e.tags;
    uint16_t& m = e.filledMask;
    fill_text(t.title, r.title, library::kFilledTitle, m);
    fill_text(t.album, r.album, library::kFilledAlbum, m);
    fill_text(t.date, r.date, library::kFilledDate, m);
    fill_list(t.artists, r.artists, library::kFilledArtists, m);
    fill_list(t.albumArtists, r.albumArtists, library::kFilledAlbumArtists, m);
    fill_list(t.genres, r.genres, library::kFilledGenres, m);
    fill_list(t.composers, r.composers, library::kFilledComposers, m);
    // A file's track number 0 counts as missing: a stored 7 replaces it, a stored 0 changes
    // nothing.
    fill_number(t.track, r.track, library::kFilledTrack, m);
    fill_number(t.disc, r.disc, library::kFilledDisc, m);
  }
}

}  // namespace enrich
