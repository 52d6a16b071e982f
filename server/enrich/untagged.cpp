// Keyed albums, the untagged rule, match keys and tagged copies (see untagged.h).
#include "server/enrich/untagged.h"

#include <algorithm>
#include <cmath>

#include "common/text_unicode.h"
#include "server/enrich/store_text.h"
#include "server/library/folder_tagging.h"
#include "server/library/readers.h"

namespace enrich {

namespace {

// Turns a library index into keyed albums and answers questions about them. list_keyed_albums is
// the centre: it resolves the track ids, sorts the tracks and derives the two keys, and the
// lookup, the untagged rule and the copy search work on its result. Titles reach the match key
// through strip_format_words, which removes at most this many trailing words, and then
// normalise_name. Keyed albums hold plain pointers into the index, so the index must outlive them.
constexpr int kFormatRounds = 6;

bool is_space_unit(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x00A0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}
bool is_digit_unit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool is_lead_separator(char16_t c) {
  return is_space_unit(c) || c == u'-' || c == u'_' || c == u'(' || c == u'[' || c == u',';
}
// Separators and closers differ on purpose in use: a dash may precede a format word but not follow
// it, so "Album FLAC -" stays as it is.
bool is_tail_closer(char16_t c) { return is_space_unit(c) || c == u')' || c == u']'; }
// Folds the text side alone, so the literals given to eat and eat_if must be lower case.
char16_t ascii_fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// A cursor over one candidate format word; every step reads forward only.
struct Word {
  // A view into the caller's title, which must stay unchanged while the word is read.
  std::u16string_view s;
  size_t i = 0;
  bool end() const { return i >= s.size(); }
  // Moves the cursor only on a full match, so after a failure the caller can try another literal
  // at the same place.
  bool eat(std::u16string_view lit) {
    if (s.size() - i < lit.size()) return false;
    for (size_t k = 0; k < lit.size(); ++k) {
      if (ascii_fold(s[i + k]) != lit[k]) return false;
    }
    i += lit.size();
    return true;
  }
  bool eat_if(char16_t c) {
    if (!end() && ascii_fold(s[i]) == c) return ++i, true;
    return false;
  }
  void spaces() {
    while (!end() && is_space_unit(s[i])) ++i;
  }
  // Returns how many digits were passed, possibly zero; the callers compare that count to reject
  // numbers of the wrong length.
  size_t digits() {
    const size_t start = i;
    while (!end() && is_digit_unit(s[i])) ++i;
    return i - start;
  }
};

// "dsd", optionally followed by blanks and 64/128/256/512/1024/2x/4x/8x.
bool dsd_word(Word w) {
  if (!w.eat(u"dsd")) return false;
  w.spaces();
  if (w.end()) return true;
  for (const std::u16string_view rate : {u"64", u"128", u"256", u"512", u"1024", u"2x", u"4x", u"8x"}) {
    // Each rate starts from a fresh copy, and the end check keeps "dsd 1280" from passing as 128
    // with a digit left over.
    Word t = w;
    if (t.eat(rate) && t.end()) return true;
  }
  return false;
}

// Bits and rate: "24-96", "24/192", "24-88.2", "24-96 kHz", "24-96k".
bool rate_word(Word w) {
  if (w.digits() != 2) return false;
  w.spaces();
  if (!w.eat_if(u'-') && !w.eat_if(u'/')) return false;
  w.spaces();
  const size_t n = w.digits();
  if (n != 2 && n != 3) return false;
  if (w.eat_if(u'.') || w.eat_if(u',')) {
    // Exactly one digit may follow the point: "24-88.2" passes and "24-96.25" does not.
    if (w.digits() != 1) return false;
  }
  if (w.end()) return true;
  w.spaces();
  if (!w.eat_if(u'k')) return false;
  if (w.end()) return true;
  return w.eat(u"hz") && w.end();
}

// "24bit", "24 bits", "24-bit".
bool bits_word(Word w) {
  if (w.digits() != 2) return false;
  w.spaces();
  // The hyphen is optional, so the result is ignored.
  w.eat_if(u'-');
  w.spaces();
  if (!w.eat(u"bit")) return false;
  w.eat_if(u's');
  return w.end();
}

// "hires", "hi-res", "hi res".
bool hires_word(Word w) {
  if (!w.eat(u"hi")) return false;
  w.eat_if(u'-');
  w.spaces();
  return w.eat(u"res") && w.end();
}

bool is_format_word(std::u16string_view s) {
  // The matchers take the word by value, so one that fails halfway does not move the cursor for
  // the next.
  const Word w{s, 0};
  Word exact = w;
  if ((exact.eat(u"wav") || exact.eat(u"flac")) && exact.end()) return true;
  return dsd_word(w) || rate_word(w) || bits_word(w) || hires_word(w);
}

// The length of the title before its trailing format word: the shortest head after which
// separators, one format word and closing brackets or blanks end the title. npos: none.
size_t format_word_head(std::u16string_view t) {
  // In "Album (24-96) [FLAC]" the end first moves back to just after FLAC and the head found is
  // "Album (24-96)"; the next round drops the bracket, matches 24-96 and leaves "Album".
  size_t e = t.size();
  while (e > 0 && is_tail_closer(t[e - 1])) --e;
  size_t i = 0;
  while (i < e) {
    if (!is_lead_separator(t[i])) {
      ++i;
      continue;
    }
    // Every head that ends inside this run of separators meets the same word after it; the
    // shortest is the run's start.
    size_t j = i;
    while (j < e && is_lead_separator(t[j])) ++j;
    // The word must reach to the end, so in "Album 24-96 Live" the candidate "24-96 Live" fails.
    if (j < e && is_format_word(t.substr(j, e - j))) return i;
    // The head is matched by "." and so never holds a line end.
    for (size_t k = i; k < j; ++k) {
      // This comes after the word test, so a line end directly before the format word is still cut
      // off with it; one further forward ends the search.
      if (t[k] == u'\n' || t[k] == u'\r' || t[k] == 0x2028 || t[k] == 0x2029) return std::u16string_view::npos;
    }
    i = j;
  }
  return std::u16string_view::npos;
}

// Orders by disc, then track, then name; names compare by code value, so upper-case ASCII letters
// precede lower-case ones.
int compare_tracks(const library::Entry* a, const library::Entry* b) {
  if (a->tags.disc != b->tags.disc) return a->tags.disc < b->tags.disc ? -1 : 1;
  if (a->tags.track != b->tags.track) return a->tags.track < b->tags.track ? -1 : 1;
  return a->name.compare(b->name);
}

}  // namespace

std::u16string strip_format_words(std::u16string_view title) {
  std::u16string t(title);
  for (int round = 0; round < kFormatRounds; ++round) {
    const size_t head = format_word_head(t);
    // A head of zero would leave an empty title, so "(FLAC)" is kept whole.
    if (head == std::u16string_view::npos || head == 0) break;
    t.resize(head);
  }
  return t;
}

std::string normalise_name(std::u16string_view text) {
  std::u16string out;
  bool gap = false;
  for (const char16_t raw : text) {
    const char16_t c = lower_unit(raw);
    if (!is_alnum_unit(c)) {
      gap = true;
      continue;
    }
    // The blank is written when the next letter or digit arrives, which is why none appears at the
    // start or end.
    if (gap && !out.empty()) out += u' ';
    gap = false;
    out += c;
  }
  return wide_to_utf8(out);
}

std::vector<KeyedAlbum> list_keyed_albums(const library::Index& index) {
  std::vector<KeyedAlbum> out;
  out.reserve(index.albumOrder.size());
  for (const uint64_t albumId : index.albumOrder) {
    const auto found = index.albums.find(albumId);
    if (found == index.albums.end()) continue;
    KeyedAlbum k;
    k.album = &found->second;
    std::u16string smallest;
    for (const uint64_t id : k.album->trackIds) {
      const library::Entry* e = index.entry_by_id(id);
      if (!e) continue;
      k.tracks.push_back(e);
      k.folderIds.insert(e->parentId);
      std::u16string lowered = e->path;
      lower_case_wide(lowered);
      // The first resolved track must set the value, since no path is smaller than the empty
      // string.
      if (k.tracks.size() == 1 || lowered < smallest) smallest = std::move(lowered);
    }
    // Without a track there is no path to make a key from.
    if (k.tracks.empty()) continue;
    std::stable_sort(k.tracks.begin(), k.tracks.end(),
                     [](const library::Entry* a, const library::Entry* b) { return compare_tracks(a, b) < 0; });
    k.key = wide_to_utf8(smallest);
    // Normalised names hold letters, digits and blanks, so the separator cannot occur in them and
    // artist "a b" with title "c" stays distinct from "a" with "b c".
    k.matchKey = normalise_name(utf8_to_wide(k.album->artist)) + '\x1f' +
                 normalise_name(strip_format_words(utf8_to_wide(k.album->title)));
    out.push_back(std::move(k));
  }
  return out;
}

// Looks for the key alone and does not apply the untagged rule. The album points into the
// snapshot, so the caller has to keep that for as long as it uses the album; it is set even when
// nothing is found.
bool find_untagged_album(const std::string& key, KeyedAlbum* album,
                         std::shared_ptr<const library::Index>* snapshot) {
  *snapshot = library::library_snapshot();
  for (KeyedAlbum& k : list_keyed_albums(**snapshot)) {
    if (k.key == key) {
      *album = std::move(k);
      return true;
    }
  }
  return false;
}

bool untagged_album_folder(const std::string& key, std::string* folder) {
  KeyedAlbum album;
  // Keeps the index alive while the folder path is copied out of it.
  std::shared_ptr<const library::Index> snapshot;
  if (!find_untagged_album(key, &album, &snapshot) || album.album->folderPath.empty()) return false;
  *folder = album.album->folderPath;
  return true;
}

bool has_no_own_tags(const library::Entry& e) {
  const library::Tags& t = e.tags;
  // A field counts as missing when it is empty or when its bit says it was filled in; the disc
  // number is not asked about at all.
  const auto none = [&](bool empty, uint16_t bit) { return empty || (e.filledMask & bit) != 0; };
  return none(t.title.empty(), library::kFilledTitle) && none(t.album.empty(), library::kFilledAlbum) &&
         none(t.date.empty(), library::kFilledDate) && none(t.artists.empty(), library::kFilledArtists) &&
         none(t.albumArtists.empty(), library::kFilledAlbumArtists) &&
         none(t.genres.empty(), library::kFilledGenres) && none(t.composers.empty(), library::kFilledComposers) &&
         none(t.track == 0, library::kFilledTrack);
}

bool is_untagged_album(const KeyedAlbum& album) {
  for (const library::Entry* e : album.tracks) {
    // The lookup needs somewhere to put the rule, but here it matters only whether one exists.
    library::TagFolder rule;
    if (!has_no_own_tags(*e) || library::find_tag_folder(e->path, &rule)) return false;
  }
  return true;
}

// The result points into the given list and is valid while that list is unchanged. The relation is
// one-sided: tags are demanded of the copy, not of the album asked about.
std::vector<const KeyedAlbum*> tagged_copies(const KeyedAlbum& a, const std::vector<KeyedAlbum>& all) {
  std::vector<const KeyedAlbum*> out;
  for (const KeyedAlbum& b : all) {
    // The album itself is recognised by its address, so it should be an element of the list and
    // not a duplicate of one.
    if (&b == &a || b.matchKey != a.matchKey || b.tracks.size() != a.tracks.size()) continue;
    bool copy = true;
    // Tracks are paired by position, which relies on both lists having been sorted by
    // list_keyed_albums.
    for (size_t i = 0; copy && i < b.tracks.size(); ++i) {
      const library::Entry& bt = *b.tracks[i];
      const double da = a.tracks[i]->props.duration, db = bt.props.duration;
      // The copy's title and album must be its own, and a duration of zero on either side rules it
      // out. A difference of exactly 3.0 seconds still passes; one such failure rejects the album.
      copy = !bt.tags.title.empty() && !bt.tags.album.empty() &&
             (bt.filledMask & (library::kFilledTitle | library::kFilledAlbum)) == 0 && da > 0 && db > 0 &&
             std::fabs(da - db) <= 3.0;
    }
    if (copy) out.push_back(&b);
  }
  return out;
}

}  // namespace enrich
