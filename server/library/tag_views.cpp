// Tag views: values collected album by album in display order, then sorted.
#include "server/library/tag_views.h"

#include <algorithm>
#include <unordered_set>

#include "server/library/album_names.h"

namespace library {

namespace {

// The list a multi-value view takes from the track, or nullptr for the single-value views
// (years, works) and unknown numbers.
const std::vector<std::string>* view_list(const Tags& t, int32_t view) {
  switch (view) {
    case kViewArtists: return !t.artists.empty() ? &t.artists : &t.albumArtists;
    case kViewAlbumArtists: return !t.albumArtists.empty() ? &t.albumArtists : &t.artists;
    case kViewGenres: return &t.genres;
    case kViewComposers: return &t.composers;
    case kViewConductors: return &t.conductors;
    case kViewOrchestras: return &t.orchestras;
    case kViewSoloists: return &t.soloists;
    case kViewEnsembles: return &t.ensembles;
    case kViewChoirs: return &t.choirs;
    default: return nullptr;
  }
}

// The one value of the years and works views; empty when the track has none.
std::string single_view_value(const Tags& t, int32_t view) {
  if (view == kViewYears) return year_of_date(t.date);
  if (view == kViewWorks) return t.work;
  return {};
}

}  // namespace

std::vector<std::string> view_values(const Entry& track, int32_t view) {
  if (const std::vector<std::string>* list = view_list(track.tags, view)) return *list;
  std::string one = single_view_value(track.tags, view);
  if (one.empty()) return {};
  return {std::move(one)};
}

uint64_t name_id(std::string_view text) { return key_id(lower_key(text)); }

namespace {

// The tracks of each album in albumOrder, looked up once for all views.
using AlbumTracks = std::vector<std::pair<uint64_t, std::vector<const Entry*>>>;

View build_view(const AlbumTracks& albums, int32_t v) {
  View view;
  // (value id, album id) pairs already listed, so an album appears once under a value.
  std::unordered_set<uint64_t> listed_here;
  std::vector<std::pair<std::u16string, uint64_t>> keys;  // lower-cased name, value id
  bool folded_any = false;  // the last value folded, its folded text and id
  std::string last_value;
  std::u16string last_lower;
  uint64_t last_id = 0;
  for (const auto& album : albums) {
    const uint64_t album_id = album.first;
    listed_here.clear();
    for (const Entry* track : album.second) {
      const auto add = [&](const std::string& s) {
        // Tracks of one album mostly repeat the last value: it is folded once per run.
        if (!folded_any || last_value != s) {
          last_lower = lower_key(s);
          last_id = key_id(last_lower);
          last_value = s;
          folded_any = true;
        }
        const uint64_t id = last_id;
        auto [it, made] = view.values.try_emplace(id);
        ViewValue& value = it->second;
        if (made) keys.emplace_back(last_lower, id);
        if (value.name.empty()) value.name = s;
        if (listed_here.insert(id).second) value.albumIds.push_back(album_id);
      };
      if (const std::vector<std::string>* list = view_list(track->tags, v)) {
        for (const std::string& s : *list) add(s);
      } else if (std::string one = single_view_value(track->tags, v); !one.empty()) {
        add(one);
      }
    }
  }
  // Newest year first; every other view in natural order; ties by id.
  std::sort(keys.begin(), keys.end(), [v](const auto& a, const auto& b) {
    if (v == kViewYears) {
      const int c = a.first.compare(b.first);
      return c != 0 ? c > 0 : a.second < b.second;
    }
    const int c = natural_then_units(a.first, b.first);
    return c != 0 ? c < 0 : a.second < b.second;
  });
  view.order.reserve(keys.size());
  for (const auto& k : keys) view.order.push_back(k.second);
  return view;
}

}  // namespace

void build_tag_views(Index& index) {
  AlbumTracks albums;
  albums.reserve(index.albumOrder.size());
  for (uint64_t album_id : index.albumOrder) {
    std::vector<const Entry*> tracks;
    for (uint64_t track_id : index.albums.at(album_id).trackIds) {
      if (const Entry* track = index.entry_by_id(track_id)) tracks.push_back(track);
    }
    albums.emplace_back(album_id, std::move(tracks));
  }
  for (size_t v = 0; v < kViewCount; ++v) {
    index.views[v] = build_view(albums, static_cast<int32_t>(v));
  }
}

}  // namespace library
