// Copy labels: what tells apart the copies of one album (the same title and artist in
// several folders): their format, else the folder component that differs, else a number.
#include "server/library/album_labels.h"

#include <algorithm>

#include "common/text_unicode.h"
#include "server/library/album_names.h"

namespace library {

namespace {

// Gives each copy in a group a label, in three passes run by label_album_copies. A copy whose
// format no other has takes the format; the rest take a folder component that sets them apart from
// the copies of the same format. Labels that come out empty or equal are tried again against all
// copies, and what is still ambiguous becomes "copy" and a number. Folder names and labels are
// compared without regard to letter case, and clean_copy_label cuts title and artist from a
// component before it is used.
bool equal_nocase(const std::string& a, const std::string& b) {
  return lower_key(a) == lower_key(b);
}

// The copy's folder component that tells it apart, without disc marker, title and artist.
std::string clean_copy_label(const std::string& component, const std::u16string& lt,
                             const std::u16string& la) {
  std::string rest;
  disc_number_of_folder(component, &rest);
  std::u16string out = utf8_to_wide(rest);
  if (!lt.empty()) {
    // The position is found in the lower-cased text but cuts the original, so lower_wide must keep
    // the length unit for unit.
    const size_t p = lower_wide(out).find(lt);
    if (p != std::u16string::npos) {
      out = utf8_to_wide(trim_separators(
          trim_separators(wide_to_utf8(out.substr(0, p))) + " " +
          trim_separators(wide_to_utf8(out.substr(p + lt.size())))));
    }
  }
  if (!la.empty()) {
    const std::u16string lower = lower_wide(out);
    if (la.size() < out.size()) {
      if (lower.compare(0, la.size(), la) == 0) {
        out = utf8_to_wide(trim_separators(wide_to_utf8(out.substr(la.size()))));
      } else if (lower.compare(lower.size() - la.size(), la.size(), la) == 0) {
        out = utf8_to_wide(trim_separators(wide_to_utf8(out.substr(0, out.size() - la.size()))));
      }
    } else if (lower == la) {
      // A component that is only the artist tells nothing: it becomes empty, and the caller goes
      // on to the next level.
      out.clear();
    }
  }
  std::string text = wide_to_utf8(out);
  const auto count = [&](char c) { return std::count(text.begin(), text.end(), c); };
  // A closing bracket is added where one is short: "Rip (24bit" becomes "Rip (24bit)".
  const bool open_round = count('(') > count(')');
  const bool open_square = count('[') > count(']');
  if (open_round) text += ')';
  if (open_square) text += ']';
  return text;
}

enum class CopyMode { kSameFormatOnly, kAllCopies };

std::string copy_label_from_path(const std::vector<AlbumCopy>& group, size_t self,
                                 const std::vector<std::vector<std::string>>& comps,
                                 const std::u16string& lt, const std::u16string& la, CopyMode mode) {
  const std::vector<std::string>& mine = comps[self];
  // With the components m, a, X and m, b, X, level 0 is shared and level 1 gives the labels "a"
  // and "b".
  for (size_t level = 0; level < mine.size(); ++level) {
    bool unique = true;
    bool differs = false;
    for (size_t j = 0; j < group.size(); ++j) {
      if (j == self) continue;
      if (mode == CopyMode::kSameFormatOnly &&
          group[j].album->formatText != group[self].album->formatText) {
        continue;
      }
      const bool has = level < comps[j].size();
      const bool same = has && equal_nocase(comps[j][level], mine[level]);
      if (same) unique = false;
      if (!same) differs = true;
    }
    // kSameFormatOnly wants a component that no other copy of the format has at this level.
    // kAllCopies is content when at least one other copy differs, so its result can still be
    // shared.
    const bool qualifies = mode == CopyMode::kSameFormatOnly ? unique : differs;
    if (!qualifies) continue;
    std::string r = clean_copy_label(mine[level], lt, la);
    if (!r.empty()) return r;
  }
  return {};
}

// Marks every label that is empty or shared (any letter case) within the group.
std::vector<bool> ambiguous_labels(const std::vector<AlbumCopy>& group) {
  std::vector<bool> marked(group.size(), false);
  for (size_t i = 0; i < group.size(); ++i) {
    const std::string& li = group[i].album->label;
    if (li.empty()) {
      marked[i] = true;
      continue;
    }
    for (size_t j = 0; j < group.size(); ++j) {
      if (j != i && equal_nocase(li, group[j].album->label)) marked[i] = true;
    }
  }
  return marked;
}

}  // namespace

void label_album_copies(std::vector<AlbumCopy>& group) {
  // This reorders the caller's vector. The id settles equal folders, and the last pass numbers the
  // copies in this order.
  std::sort(group.begin(), group.end(), [](const AlbumCopy& x, const AlbumCopy& y) {
    const int c = natural_then_units(*x.folder, *y.folder);
    return c != 0 ? c < 0 : x.id < y.id;
  });
  // The group must not be empty: its first copy stands for the title and artist of all. For
  // kVariousArtists la stays empty, which switches off the artist removal.
  const std::u16string lt = lower_key(group[0].album->title);
  const std::u16string la = group[0].album->artist == kVariousArtists
                                ? std::u16string()
                                : lower_key(group[0].album->artist);
  std::vector<std::vector<std::string>> comps;
  // comps is indexed like group, so it has to be built after the sort.
  for (const AlbumCopy& a : group) comps.push_back(split_path_components(a.album->folderPath));

  for (size_t i = 0; i < group.size(); ++i) {
    Album& a = *group[i].album;
    size_t same_format = 0;
    // A copy counts itself: with FLAC, FLAC and DSD, the DSD copy gets 1 and takes its format, the
    // other two get 2 and go by folder.
    for (const AlbumCopy& o : group) same_format += o.album->formatText == a.formatText;
    a.label = (same_format == 1 && !a.formatText.empty())
                  ? a.formatText
                  : copy_label_from_path(group, i, comps, lt, la, CopyMode::kSameFormatOnly);
  }
  // The marks are taken before any label changes, so both copies of a clash get a new label, not
  // just one.
  std::vector<bool> marked = ambiguous_labels(group);
  for (size_t i = 0; i < group.size(); ++i) {
    if (marked[i]) {
      group[i].album->label = copy_label_from_path(group, i, comps, lt, la, CopyMode::kAllCopies);
    }
  }
  marked = ambiguous_labels(group);
  for (size_t i = 0; i < group.size(); ++i) {
    if (marked[i]) group[i].album->label = "copy " + std::to_string(i + 1);
  }
}

}  // namespace library
