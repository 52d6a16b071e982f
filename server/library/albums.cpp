// Album building: tracks to albums, sibling joins, track order and album fields, copy
// labels, album order; the tag views come last (tag_views.cpp).
#include "server/library/albums.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "common/text_unicode.h"
#include "server/library/album_labels.h"
#include "server/library/album_names.h"
#include "server/library/tag_names.h"
#include "server/library/tag_views.h"

namespace library {

namespace {

std::string decimal(uint64_t n) { return std::to_string(n); }

struct KeyedId {
  std::u16string key;
  std::u16string tie;  // compared when the keys are equal, before the id
  uint64_t id;
};
void sort_natural(std::vector<KeyedId>& items) {
  std::sort(items.begin(), items.end(), [](const KeyedId& a, const KeyedId& b) {
    if (const int c = natural_then_units(a.key, b.key); c != 0) return c < 0;
    if (const int c = a.tie.compare(b.tie); c != 0) return c < 0;
    return a.id < b.id;
  });
}

// A track of an album being built, with the disc number the build gives it.
struct Member {
  const Entry* track;
  int32_t disc;
};

// One album while it is being built; its tracks become trackIds at the end of step 3.
struct Building {
  uint64_t id = 0;
  Album album;
  uint64_t folderId = 0;
  std::u16string folderWide;  // folderPath as UTF-16, for sorting
  bool fromDiscFolders = false;
  bool removed = false;
  std::vector<Member> members;
};

struct Build {
  const Index& index;
  std::vector<Building> albums;                   // in the order they were made
  std::unordered_map<uint64_t, size_t> byId;      // album id -> position in albums

  const Entry* entry(uint64_t id) const { return index.entry_by_id(id); }
};

// What a folder name or an album tag says about discs, found once per distinct text.
struct DiscName {
  uint32_t disc = 0;
  std::string rest;
};
class DiscNames {
 public:
  const DiscName& of(const std::string& name) {
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
    DiscName d;
    d.disc = disc_number_of_folder(name, &d.rest);
    return cache_.emplace(name, std::move(d)).first->second;
  }

 private:
  std::unordered_map<std::string, DiscName> cache_;
};

// Step 1: every track into the album of its title and album folder.
void tracks_to_albums(Build& b) {
  std::vector<const Entry*> tracks;
  tracks.reserve(b.index.entries.size());
  for (const auto& [id, e] : b.index.entries) {
    if (!e.isFolder) tracks.push_back(&e);
  }
  // Path order, ties by id: the first track visited decides an album's letter case.
  sort_by_path(tracks);

  DiscNames folder_names;
  DiscNames album_tags;
  // Tracks in path order mostly follow others of their album: its id is made once per run.
  std::string last_title;
  uint64_t last_folder = 0;
  uint64_t last_album = 0;
  for (const Entry* track : tracks) {
    const Entry& t = *track;
    const Entry* parent = b.entry(t.parentId);
    uint32_t folder_disc = 0;
    const std::string* rest = nullptr;
    if (parent) {
      const DiscName& d = folder_names.of(parent->name);
      folder_disc = d.disc;
      rest = &d.rest;
    }
    const uint64_t album_folder_id =
        (folder_disc != 0 && parent->parentId != 0) ? parent->parentId : t.parentId;
    const Entry* album_folder = b.entry(album_folder_id);
    const int32_t disc = static_cast<int32_t>(t.tags.disc != 0 ? t.tags.disc : folder_disc);

    std::string title;
    if (!t.tags.album.empty()) {
      const DiscName& d = album_tags.of(t.tags.album);
      title = (d.disc != 0 && !d.rest.empty()) ? d.rest : t.tags.album;
    } else if (folder_disc != 0) {
      title = !rest->empty() ? *rest : album_folder ? album_folder->name : t.name;
    } else {
      title = parent ? parent->name : t.name;
    }

    if (last_album == 0 || album_folder_id != last_folder || title != last_title) {
      last_album = key_id(lower_key(title) + kKeySeparator + wide_decimal(album_folder_id));
      last_folder = album_folder_id;
      last_title = title;
    }
    const uint64_t album_id = last_album;
    auto [it, made] = b.byId.emplace(album_id, b.albums.size());
    if (made) {
      Building nb;
      nb.id = album_id;
      nb.album.title = title;
      if (album_folder) {
        nb.folderWide = album_folder->path;
        nb.album.folderPath = wide_to_utf8(album_folder->path);
        nb.album.folderName = album_folder->name;
      }
      nb.folderId = album_folder_id;
      b.albums.push_back(std::move(nb));
    }
    Building& a = b.albums[it->second];
    if (folder_disc != 0) a.fromDiscFolders = true;
    a.members.push_back({&t, disc});
  }
}

// Step 2: albums of one title in sibling folders become one when their discs do not collide.
void join_siblings(Build& b) {
  std::unordered_map<std::u16string, std::vector<size_t>> groups;
  std::vector<std::u16string> group_order;
  for (size_t i = 0; i < b.albums.size(); ++i) {
    const Building& a = b.albums[i];
    uint64_t base = a.folderId;
    if (!a.fromDiscFolders) {
      const Entry* folder = b.entry(a.folderId);
      base = folder ? folder->parentId : 0;
    }
    std::u16string key = lower_key(a.album.title) + kKeySeparator + wide_decimal(base);
    auto [it, made] = groups.try_emplace(key);
    if (made) group_order.push_back(key);
    it->second.push_back(i);
  }

  for (const std::u16string& key : group_order) {
    std::vector<size_t>& group = groups[key];
    if (group.size() < 2) continue;
    bool joinable = true;
    int mains = 0;
    bool other_has_disc1 = false;
    std::unordered_set<int32_t> discs_seen;
    std::vector<std::pair<int32_t, size_t>> by_smallest;  // smallest disc, album
    for (size_t i : group) {
      const Building& a = b.albums[i];
      std::unordered_set<int32_t> mine;
      size_t with_disc = 0;
      int32_t smallest = 0;
      for (const Member& m : a.members) {
        const int32_t d = m.disc;
        if (d == 0) continue;
        ++with_disc;
        mine.insert(d);
        if (smallest == 0 || d < smallest) smallest = d;
      }
      if (with_disc != 0 && with_disc != a.members.size()) joinable = false;
      if (with_disc == 0) ++mains;
      if (mine.count(1)) other_has_disc1 = true;
      for (int32_t d : mine) {
        if (!discs_seen.insert(d).second) joinable = false;
      }
      by_smallest.push_back({with_disc == 0 ? 1 : smallest, i});
    }
    if (!joinable || mains > 1 || (mains == 1 && other_has_disc1)) continue;

    for (size_t i : group) {
      for (Member& m : b.albums[i].members) {
        if (m.disc == 0) m.disc = 1;
      }
    }
    std::sort(by_smallest.begin(), by_smallest.end(), [&](const auto& x, const auto& y) {
      return x.first != y.first ? x.first < y.first : b.albums[x.second].id < b.albums[y.second].id;
    });
    Building& first = b.albums[by_smallest[0].second];
    for (size_t k = 1; k < by_smallest.size(); ++k) {
      Building& further = b.albums[by_smallest[k].second];
      first.members.insert(first.members.end(), further.members.begin(), further.members.end());
      further.members.clear();
      further.removed = true;
    }
  }
}

// The first value of the given list when every track's first value is the same (any letter
// case), as written in the first track; empty otherwise.
std::string album_common_value(const std::vector<Member>& members, bool album_artists) {
  std::string candidate;
  std::u16string candidate_lower;
  for (size_t i = 0; i < members.size(); ++i) {
    const Tags& tags = members[i].track->tags;
    const std::vector<std::string>& list = album_artists ? tags.albumArtists : tags.artists;
    if (list.empty()) return {};
    if (i == 0) {
      candidate = list[0];
      candidate_lower = lower_key(candidate);
    } else if (lower_key(list[0]) != candidate_lower) {
      return {};
    }
  }
  return candidate;
}

// Step 3: play order and the album's artist, format and year.
void finish_albums(Build& b) {
  for (Building& a : b.albums) {
    if (a.removed) continue;
    std::vector<Member>& members = a.members;
    std::sort(members.begin(), members.end(), [](const Member& x, const Member& y) {
      const int32_t dx = std::max(x.disc, 1), dy = std::max(y.disc, 1);
      if (dx != dy) return dx < dy;
      const uint32_t tx = x.track->tags.track, ty = y.track->tags.track;
      if (tx != ty) return tx < ty;
      const int c = natural_then_units(x.track->path, y.track->path);
      return c != 0 ? c < 0 : x.track->id < y.track->id;
    });
    a.album.trackIds.reserve(members.size());
    for (const Member& m : members) a.album.trackIds.push_back(m.track->id);
    const Entry& first = *members.front().track;
    if (!album_common_value(members, true).empty()) {
      std::string joined;
      for (const std::string& s : first.tags.albumArtists) {
        if (!joined.empty()) joined += "; ";
        joined += s;
      }
      a.album.artist = joined;
    } else if (std::string common = album_common_value(members, false); !common.empty()) {
      a.album.artist = common;
    } else {
      const bool any = std::any_of(members.begin(), members.end(), [](const Member& m) {
        const Tags& tags = m.track->tags;
        return !tags.artists.empty() || !tags.albumArtists.empty();
      });
      a.album.artist = any ? std::string(kVariousArtists) : std::string();
    }
    a.album.formatText = format_label(first);
    for (const Member& m : members) {
      const std::string y = year_of_date(m.track->tags.date);
      if (!y.empty() && (a.album.year.empty() || y < a.album.year)) a.album.year = y;
    }
  }
}

// Step 4: copies of one title and artist get labels.
void label_all_copies(Build& b) {
  std::unordered_map<std::u16string, std::vector<AlbumCopy>> groups;
  std::vector<std::u16string> group_order;
  for (Building& a : b.albums) {
    if (a.removed) continue;
    std::u16string key = lower_key(a.album.title) + kKeySeparator + lower_key(a.album.artist);
    auto [it, made] = groups.try_emplace(key);
    if (made) group_order.push_back(key);
    it->second.push_back({a.id, &a.folderWide, &a.album});
  }
  for (const std::u16string& key : group_order) {
    std::vector<AlbumCopy>& group = groups[key];
    if (group.size() >= 2) label_album_copies(group);
  }
}

}  // namespace

// Each path becomes a byte key once, its units high byte first from where the paths begin to
// differ, so that a comparison is one memcmp instead of a walk over the shared folders.
void sort_by_path(std::vector<const Entry*>& entries) {
  if (entries.size() < 2) return;
  const std::u16string& first = entries[0]->path;
  size_t common = first.size();
  for (const Entry* e : entries) {
    const size_t n = std::min(common, e->path.size());
    size_t i = 0;
    while (i < n && e->path[i] == first[i]) ++i;
    common = i;
  }
  // All keys in one buffer: no allocation per entry, nothing left scattered over the heap.
  size_t total = 0;
  for (const Entry* e : entries) total += 2 * (e->path.size() - common);
  std::string bytes(total, '\0');
  struct Keyed {
    size_t at, size;
    const Entry* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  size_t at = 0;
  for (const Entry* e : entries) {
    const size_t start = at;
    for (size_t i = common; i < e->path.size(); ++i, at += 2) {
      bytes[at] = static_cast<char>(e->path[i] >> 8);
      bytes[at + 1] = static_cast<char>(e->path[i] & 0xFF);
    }
    keyed.push_back({start, at - start, e});
  }
  const std::string_view all(bytes);
  std::sort(keyed.begin(), keyed.end(), [all](const Keyed& x, const Keyed& y) {
    const int c = all.substr(x.at, x.size).compare(all.substr(y.at, y.size));
    return c != 0 ? c < 0 : x.entry->id < y.entry->id;
  });
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = keyed[i].entry;
}

std::string format_label(const Entry& track) {
  std::string out = track.extension;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const AudioProps& p = track.props;
  if (!p.codec.empty()) out += " " + p.codec;
  if (p.bitsPerSample == 1 && p.sampleRate != 0) {
    out += " DSD" + decimal(p.sampleRate / 44100);
  } else if (p.bitsPerSample > 1 && p.sampleRate != 0) {
    out += " " + decimal(p.bitsPerSample) + "/";
    if (p.sampleRate % 1000 == 0) {
      out += decimal(p.sampleRate / 1000);
    } else {
      char khz[32];
      std::snprintf(khz, sizeof khz, "%.1f", p.sampleRate / 1000.0);
      out += khz;
    }
  }
  return out;
}

std::string album_display_title(const Album& album) {
  if (album.label.empty()) return album.title;
  return album.title + " [" + album.label + "]";
}

void build_album_index(Index& index) {
  Build b{index};
  tracks_to_albums(b);
  join_siblings(b);
  finish_albums(b);
  label_all_copies(b);

  // Step 5: display order by title, artist and label.
  std::vector<KeyedId> order;
  for (const Building& a : b.albums) {
    if (a.removed) continue;
    order.push_back({lower_key(a.album.title) + kKeySeparator + lower_key(a.album.artist) +
                         kKeySeparator + lower_key(a.album.label),
                     utf8_to_wide(a.album.title) + kKeySeparator + utf8_to_wide(a.album.artist) +
                         kKeySeparator + utf8_to_wide(a.album.label) + kKeySeparator +
                         a.folderWide,
                     a.id});
  }
  sort_natural(order);

  decltype(index.albums) albums;
  std::vector<uint64_t> album_order;
  albums.reserve(order.size());
  album_order.reserve(order.size());
  for (const KeyedId& k : order) album_order.push_back(k.id);
  for (Building& a : b.albums) {
    if (!a.removed) albums.emplace(a.id, std::move(a.album));
  }
  index.albums = std::move(albums);
  index.albumOrder = std::move(album_order);
  build_tag_views(index);
}

}  // namespace library
