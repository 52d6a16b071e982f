// The eleven tag views (artists, album artists, genres, composers, years, conductors,
// orchestras, soloists, ensembles, choirs, works): each value lists the albums that have a
// track with it. Built as the last step of album building; the lookups are pure functions
// that ContentDirectory threads call on a published index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/library.h"

namespace library {

// One row of the view catalogue; number -1 is the album list, not a tag view.
struct ViewInfo {
  char letter;
  const char* title;
  int32_t number;
};
inline constexpr ViewInfo kViewCatalogue[12] = {
    {'A', "Albums", -1},     {'R', "Artists", 0},     {'P', "Album Artists", 1},
    {'G', "Genres", 2},      {'C', "Composers", 3},   {'Y', "Years", 4},
    {'D', "Conductors", 5},  {'O', "Orchestras", 6},  {'S', "Soloists", 7},
    {'E', "Ensembles", 8},   {'H', "Choirs", 9},      {'W', "Works", 10},
};

// The values of a track under a view, as the track holds them; none for another number.
std::vector<std::string> view_values(const Entry& track, int32_t view);

// Id of a view value: the hash of its lower-cased text; never 0.
uint64_t name_id(std::string_view text);

// Rebuilds all views of the index from its albums and albumOrder.
void build_tag_views(Index& index);

}  // namespace library
