// Tag views: values collected album by album in display order, then sorted.
#include "server/library/tag_views.h"

#include <algorithm>
#include <unordered_set>

#include "server/library/albums.h"

namespace library {

std::vector<std::string> view_values(const Entry& track, int32_t view) {
  const Tags& t = track.tags;
  switch (view) {
    case 0: return !t.artists.empty() ? t.artists : t.albumArtists;
    case 1: return !t.albumArtists.empty() ? t.albumArtists : t.artists;
    case 2: return t.genres;
    case 3: return t.composers;
    case 4: {
      std::string year = year_of_date(t.date);
      if (year.empty()) return {};
      return {std::move(year)};
    }
    case 5: return t.conductors;
    case 6: return t.orchestras;
    case 7: return t.soloists;
    case 8: return t.ensembles;
    case 9: return t.choirs;
    case 10:
      if (t.work.empty()) return {};
      return {t.work};
    default: return {};
  }
}

uint64_t name_id(std::string_view text) { return key_id(lower_key(text)); }

namespace {

View build_view(const Index& index, int32_t v) {
  View view;
  // (value id, album id) pairs already listed, so an album appears once under a value.
  std::unordered_set<uint64_t> listed_here;
  std::vector<std::pair<std::u16string, uint64_t>> keys;  // lower-cased name, value id
  for (uint64_t album_id : index.albumOrder) {
    const Album& album = index.albums.at(album_id);
    listed_here.clear();
    for (uint64_t track_id : album.trackIds) {
      const Entry* track = index.entry_by_id(track_id);
      if (!track) continue;
      for (std::string& s : view_values(*track, v)) {
        std::u16string lower = lower_key(s);
        const uint64_t id = key_id(lower);
        auto [it, made] = view.values.try_emplace(id);
        ViewValue& value = it->second;
        if (made) keys.emplace_back(std::move(lower), id);
        if (value.name.empty()) value.name = std::move(s);
        if (listed_here.insert(id).second) value.albumIds.push_back(album_id);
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
  for (int32_t v = 0; v < static_cast<int32_t>(kViewCount); ++v) index.views[static_cast<size_t>(v)] = build_view(index, v);
}

}  // namespace library
