// ContentDirectory Search.
#include "server/content/search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/log.h"
#include "common/net.h"
#include "common/soap_fault.h"
#include "common/text.h"
#include "common/text_unicode.h"
#include "server/content/cds_page.h"
#include "server/content/didl.h"
#include "server/content/object_ids.h"
#include "server/host/server_log.h"
#include "server/library/albums.h"
#include "server/library/readers.h"
#include "server/library/tag_views.h"

namespace {

using library::Index;

// ---- The criteria ----

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// Operators, quotes and parentheses end a word as blanks do, so dc:title="x" needs no blanks. A
// word is therefore empty when one of them stands next.
bool ends_word(char c) { return is_blank(c) || c == '(' || c == ')' || c == '"' || c == '=' || c == '!' || c == '<' || c == '>'; }

// Folds only the first argument; the second must already be lower case.
bool same_word(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(word[i]) != lower[i]) return false;
  }
  return true;
}

// A recursive descent parser with one cursor, at_: or_list reads and_lists, those read primaries,
// and a primary is a condition or a parenthesised or_list. "and" therefore binds tighter: "a or b
// and c" becomes or(a, and(b, c)). The first error throws and ends the parse. One instance serves
// one call of parse(), and the text must outlive it; the resulting tree owns copies of its
// strings.
class CriteriaParser {
 public:
  explicit CriteriaParser(std::string_view text) : s_(text) {}

  SearchExpr parse() {
    blanks();
    // Blank criteria give the same default expression as "*".
    if (at_ == s_.size()) return {};
    if (s_[at_] == '*') {
      ++at_;
      blanks();
      if (at_ != s_.size()) fail("nothing may follow \"*\"");
      return {};
    }
    SearchExpr e = or_list();
    blanks();
    // or_list stops at the first thing it cannot join. A ")" left here was never opened; anything
    // else stands where a joining word was due.
    if (at_ != s_.size()) fail(peek_word().empty() && s_[at_] == ')' ? "unbalanced \")\"" : "\"and\" or \"or\" expected");
    return e;
  }

 private:
  // at_ is a byte position counted from 0, so callers leave it at the place the message should
  // point to.
  [[noreturn]] void fail(const std::string& what) const {
    throw SoapFault("invalid SearchCriteria (" + what + " at " + std::to_string(at_) + ")", 708);
  }

  void blanks() {
    while (at_ < s_.size() && is_blank(s_[at_])) ++at_;
  }

  // Does not move the cursor; the caller adds the word's size once it accepts the word.
  std::string_view peek_word() const {
    size_t end = at_;
    while (end < s_.size() && !ends_word(s_[end])) ++end;
    return s_.substr(at_, end - at_);
  }

  // Consumes the keyword when it stands next.
  bool keyword(std::string_view lower) {
    blanks();
    const std::string_view w = peek_word();
    // Compares the whole word, so "order" is not taken for "or". The blanks in front stay consumed
    // on a mismatch, which is harmless because blanks mean nothing between tokens.
    if (!same_word(w, lower)) return false;
    at_ += w.size();
    return true;
  }

  SearchExpr joined(SearchExpr::Kind kind, std::string_view word) {
    SearchExpr first = kind == SearchExpr::kOr ? and_list() : primary();
    // A single operand is returned as it is, so an "and" or "or" node has at least two children.
    if (!keyword(word)) return first;
    SearchExpr list;
    list.kind = kind;
    list.children.push_back(std::move(first));
    do {
      list.children.push_back(kind == SearchExpr::kOr ? and_list() : primary());
    } while (keyword(word));
    return list;
  }
  SearchExpr or_list() { return joined(SearchExpr::kOr, "or"); }
  SearchExpr and_list() { return joined(SearchExpr::kAnd, "and"); }

  SearchExpr primary() {
    blanks();
    if (at_ < s_.size() && s_[at_] == '(') {
      // Parentheses are the one way back into or_list, so this limit bounds the recursion and with
      // it the stack. It is tested before descending.
      if (++depth_ > kMaxSearchDepth) fail("nested too deeply");
      ++at_;
      SearchExpr e = or_list();
      blanks();
      if (at_ == s_.size() || s_[at_] != ')') fail("\")\" expected");
      ++at_;
      --depth_;
      return e;
    }
    return condition();
  }

  SearchExpr condition() {
    SearchExpr c;
    c.kind = SearchExpr::kCondition;
    const std::string_view name = peek_word();
    if (name.empty()) fail("property expected");
    // Lower case, because search_field_of compares with lower-case names. An unknown property is
    // no error here; it later counts as a field that no object has.
    c.property = ascii_lower(name);
    at_ += name.size();
    blanks();
    c.op = op();
    blanks();
    // "exists" takes a bare true or false; the other operators take a quoted value.
    if (c.op == SearchOp::kExists) {
      const std::string_view w = peek_word();
      if (!same_word(w, "true") && !same_word(w, "false")) fail("true or false expected");
      c.value = ascii_lower(w);
      at_ += w.size();
    } else {
      c.value = quoted();
    }
    // Property, operator and value together identify a term. Repeating a term costs nothing
    // towards the limit, but values are compared as written: "Bach" and "bach" count as two.
    std::string key = c.property;
    key += '\0';
    key += static_cast<char>(c.op);
    key += c.value;
    // The term is inserted before the size is tested, so exactly kMaxSearchTerms distinct terms
    // are still accepted.
    if (distinct_.insert(std::move(key)).second && distinct_.size() > kMaxSearchTerms) {
      throw SoapFault("invalid SearchCriteria (too many terms)", 708);
    }
    return c;
  }

  SearchOp op() {
    if (at_ < s_.size() && (s_[at_] == '=' || s_[at_] == '!' || s_[at_] == '<' || s_[at_] == '>')) {
      const char first = s_[at_++];
      // Reads the longest operator: "<=" is taken whole, and "<" followed by anything else is
      // kLess.
      const bool equals = at_ < s_.size() && s_[at_] == '=';
      if (equals) ++at_;
      switch (first) {
        case '=':
          if (equals) fail("\"==\" is no operator");
          return SearchOp::kEqual;
        case '!':
          if (!equals) fail("\"!=\" expected");
          return SearchOp::kNotEqual;
        case '<': return equals ? SearchOp::kLessEqual : SearchOp::kLess;
        default: return equals ? SearchOp::kGreaterEqual : SearchOp::kGreater;
      }
    }
    const std::string_view w = peek_word();
    at_ += w.size();
    if (same_word(w, "contains")) return SearchOp::kContains;
    if (same_word(w, "doesnotcontain")) return SearchOp::kDoesNotContain;
    if (same_word(w, "derivedfrom")) return SearchOp::kDerivedFrom;
    if (same_word(w, "exists")) return SearchOp::kExists;
    // Steps back so that the error names the start of the unknown word.
    at_ -= w.size();
    fail("operator expected");
  }

  // A double-quoted value: \" and \\ stand for the character after the backslash; any
  // other backslash is kept as it stands.
  std::string quoted() {
    if (at_ >= s_.size() || s_[at_] != '"') fail("quoted value expected");
    const size_t open = at_++;
    std::string out;
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return out;
      // The bounds test comes first, because a backslash may be the last character. The text a\"b
      // yields a"b, while in a\nb both the backslash and the n stay.
      if (c == '\\' && at_ < s_.size() && (s_[at_] == '"' || s_[at_] == '\\')) {
        out += s_[at_++];
      } else {
        out += c;
      }
    }
    // Points the error at the opening quote instead of the end of the text.
    at_ = open;
    fail("unterminated value");
  }

  std::string_view s_;
  size_t at_ = 0;
  size_t depth_ = 0;
  std::set<std::string> distinct_;
};

// Digits only, compared by value; anything else byte by byte (code point order).
int compare_values(std::string_view a, std::string_view b) {
  // An empty text is not a number and is compared byte by byte.
  const auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Works on the digits without converting them, so a number of any length cannot overflow.
  // Leading zeros go first, except the last one: "007" against "10" becomes "7" against "10", and
  // the shorter is the smaller. Numbers of equal length fall through to the byte comparison, which
  // then orders them by value.
  if (digits(a) && digits(b)) {
    while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
    while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// One value against the (folded) term, for the operators that hold when some value does.
bool value_holds(SearchOp op, std::string_view value, std::string_view term, bool is_class) {
  switch (op) {
    case SearchOp::kEqual:
    // The negative operators are answered in their positive form here. The caller inverts the
    // result per object, since "no value equals" cannot be decided from a single value.
    case SearchOp::kNotEqual: return value == term;
    case SearchOp::kContains:
    case SearchOp::kDoesNotContain: return value.find(term) != std::string_view::npos;
    case SearchOp::kDerivedFrom:
      // The match must end at a dot or at the end: "object.item" covers "object.item.audioItem"
      // but not "object.items". A term that itself ends in a dot has already matched it. Class
      // names are compared with their case.
      return is_class && value.starts_with(term) &&
             (value.size() == term.size() || value[term.size()] == '.' || (!term.empty() && term.back() == '.'));
    case SearchOp::kLess: return compare_values(value, term) < 0;
    case SearchOp::kLessEqual: return compare_values(value, term) <= 0;
    case SearchOp::kGreater: return compare_values(value, term) > 0;
    case SearchOp::kGreaterEqual: return compare_values(value, term) >= 0;
    case SearchOp::kExists: return true;
  }
  return false;
}

// The operators true of an object with the field when no value meets the positive form.
bool is_negation(SearchOp op) { return op == SearchOp::kNotEqual || op == SearchOp::kDoesNotContain; }

constexpr std::string_view kTrackClass = "object.item.audioItem.musicTrack";
constexpr std::string_view kAlbumClass = "object.container.album.musicAlbum";
constexpr std::string_view kFolderClass = "object.container.storageFolder";

// The class that didl_view_value writes for a value of the view.
std::string_view view_class(size_t view) {
  if (view == library::kViewGenres) return "object.container.genre.musicGenre";
  if (view == library::kViewYears || view == library::kViewWorks) return kFolderClass;
  return "object.container.person.musicArtist";
}

// The tag_views index is compared with the table's view column; without a match the first row is
// returned, so the reference is valid in every case.
const ViewRow& row_of_view(size_t view) {
  for (const ViewRow& row : kViewTable) {
    if (row.view == static_cast<int32_t>(view)) return row;
  }
  return kViewTable[0];
}

// ---- The search index of one snapshot ----

// Appends the folded text: ASCII at once, anything else through UTF-16.
void fold_into(std::string& out, std::string_view text) {
  // Matching compares bytes, so stored values and search terms must both be folded through here.
  // One non-ASCII byte sends the whole text through lower_text.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (const char c : text) out += ascii_lower(c);
  } else {
    out += lower_text(text);
  }
}

using Bits = std::vector<uint64_t>;

// There is no bounds check: b must already cover bit i. Bit 70 is bit 6 of word 1.
void set_bit(Bits& b, uint32_t i) { b[i >> 6] |= uint64_t{1} << (i & 63); }
// Sets [from, to): single bits up to a word boundary, whole words, then the remaining bits. For
// [60, 200) that is 60 to 63 singly, words 1 and 2 at once, and 192 to 199 singly.
void set_range(Bits& b, uint32_t from, uint32_t to) {
  for (; from < to && (from & 63) != 0; ++from) set_bit(b, from);
  for (; from + 64 <= to; from += 64) b[from >> 6] = ~uint64_t{0};
  for (; from < to; ++from) set_bit(b, from);
}
uint64_t count_bits(const Bits& b) {
  uint64_t n = 0;
  for (const uint64_t w : b) n += static_cast<uint64_t>(std::popcount(w));
  return n;
}

// One field: each distinct folded value once (in a NUL-separated text, for one pass of a
// substring search over all of them) with the objects that carry it, and each object's
// values in turn (to test a few candidates without reading every value).
struct FieldIndex {
  std::string text;
  // Offsets are 32-bit. The last entry equals the size of text, so the end of the last value is
  // found like that of the others.
  std::vector<uint32_t> starts;  // value i at text[starts[i]]; one more entry at the end
  std::unordered_map<std::string, uint32_t> lookup;
  // With starts 0, 2, 3, value 0 owns slots 0 and 1 of valueObjects and value 1 owns slot 2.
  // objectStart works the same way for objects.
  std::vector<uint32_t> valueStart;  // objects of value i: valueObjects[valueStart[i] .. valueStart[i + 1])
  std::vector<uint32_t> valueObjects;
  std::vector<uint32_t> objectStart;  // values of object o: objectValues[objectStart[o] .. objectStart[o + 1])
  std::vector<uint32_t> objectValues;
  Bits has;  // objects with at least one value

  // Valid only after FieldBuilder::finish has added the closing entry.
  uint32_t value_count() const { return static_cast<uint32_t>(starts.size() - 1); }
  std::string_view value(uint32_t i) const {
    // The 1 taken off is the separating NUL.
    return std::string_view(text).substr(starts[i], starts[i + 1] - starts[i] - 1);
  }
  // Adds to the bits already set, so the objects of several values can be gathered in one set.
  void add_objects(Bits& out, uint32_t i) const {
    for (uint32_t k = valueStart[i]; k < valueStart[i + 1]; ++k) set_bit(out, valueObjects[k]);
  }
};

// Values arrive object by object, in object order. A field whose values are mostly
// distinct (titles) keeps each object's own and has no lookup: equality is then found by
// the same pass as a substring, anchored at both ends.
struct FieldBuilder {
  FieldIndex f;
  // Must be settled before the first add, since values entered without the lookup would not be
  // found through it later.
  bool distinct = true;  // each distinct value once, with a lookup
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (object, value) in object order
  std::string scratch;

  void add(uint32_t object, std::string_view raw) {
    scratch.clear();
    fold_into(scratch, raw);
    // The number a new value would get; it stays when the text is new or when the field keeps no
    // lookup.
    uint32_t value = static_cast<uint32_t>(f.starts.size());
    if (distinct) {
      const auto it = f.lookup.find(scratch);
      if (it != f.lookup.end()) value = it->second;
      else f.lookup.emplace(scratch, value);
    }
    if (value == f.starts.size()) {
      f.starts.push_back(static_cast<uint32_t>(f.text.size()));
      f.text += scratch;
      f.text += '\0';
    }
    // Looks back only over the pairs of this object, which works because an object's values arrive
    // one after the other. A track whose artist is also its album artist thus carries the name
    // once. Without a lookup each add gets a new number, so nothing is dropped there.
    for (size_t k = pairs.size(); k-- > 0 && pairs[k].first == object;) {
      if (pairs[k].second == value) return;  // the same value twice in one object
    }
    pairs.emplace_back(object, value);
  }

  // Turns the pairs into the two offset tables by counting, without a sort. Called once, after the
  // last add, because the contents are moved out.
  FieldIndex finish(uint32_t object_count) {
    f.starts.push_back(static_cast<uint32_t>(f.text.size()));
    const uint32_t values = f.value_count();
    f.has.assign((object_count + 63) / 64, 0);
    f.objectStart.assign(object_count + 1, 0);
    f.valueStart.assign(values + 1, 0);
    for (const auto& [o, v] : pairs) {
      // Counts are stored one place further on, so the running sums below turn them into starts.
      // Three objects with 2, 0 and 1 values give 0, 2, 0, 1 and then 0, 2, 2, 3.
      ++f.objectStart[o + 1];
      ++f.valueStart[v + 1];
      set_bit(f.has, o);
    }
    for (uint32_t o = 0; o < object_count; ++o) f.objectStart[o + 1] += f.objectStart[o];
    for (uint32_t v = 0; v < values; ++v) f.valueStart[v + 1] += f.valueStart[v];
    f.objectValues.resize(pairs.size());
    f.valueObjects.resize(pairs.size());
    // The next free slot of each value. It is a copy, because valueStart itself must keep the
    // starts.
    std::vector<uint32_t> fill(f.valueStart.begin(), f.valueStart.end() - 1);
    for (size_t k = 0; k < pairs.size(); ++k) {
      // Pairs are already in object order, so this side needs no placing.
      f.objectValues[k] = pairs[k].second;
      f.valueObjects[fill[pairs[k].second]++] = pairs[k].first;  // objects stay in order
    }
    pairs = {};
    return std::move(f);
  }
};

// The objects a search can answer, each once, in the order answers list them: albums
// (album order), the values of each view (value order), library folders (walk order),
// tracks (album order, then any track outside an album).
struct SearchIndex {
  // Also the number of the next object. An object is known by its position in ids, and its kind
  // follows from the range that position falls in.
  uint32_t size = 0;
  std::vector<uint64_t> ids;  // the album, value or entry id of each object
  uint32_t albumEnd = 0;
  // The extra entry is where the folders begin. An empty view has the same start as the one after
  // it.
  std::array<uint32_t, library::kViewCount + 1> viewStart{};  // values of view v: [viewStart[v], viewStart[v + 1])
  uint32_t folderEnd = 0;
  uint32_t albumTrackEnd = 0;  // tracks of albums: [folderEnd, albumTrackEnd)
  // Sorted by id at the end of the build, as the binary search in find() requires.
  std::vector<std::pair<uint64_t, uint32_t>> entryObjects;  // by entry id: folders and tracks
  std::vector<std::pair<uint64_t, uint32_t>> albumObjects;  // by album id
  std::array<FieldIndex, kSearchFieldCount> fields;
  Bits root;  // what "0" holds: albums, artists, genres, folders, tracks

  uint32_t folderStart() const { return viewStart[library::kViewCount]; }
  Bits none() const { return Bits((size + 63) / 64, 0); }
  Bits all() const {
    // The bits beyond the last object must stay clear, or counts and complements would bring in
    // objects that do not exist. With 70 objects the second word keeps its low six bits.
    Bits b((size + 63) / 64, ~uint64_t{0});
    if (size % 64 != 0) b.back() = (uint64_t{1} << (size % 64)) - 1;
    return b;
  }
  static int64_t find(const std::vector<std::pair<uint64_t, uint32_t>>& list, uint64_t id) {
    const auto it = std::lower_bound(list.begin(), list.end(), std::make_pair(id, uint32_t{0}));
    return it != list.end() && it->first == id ? it->second : -1;
  }
  int64_t entry_object(uint64_t id) const { return find(entryObjects, id); }
  int64_t album_object(uint64_t id) const { return find(albumObjects, id); }
};

class IndexBuilder {
 public:
  IndexBuilder(const Index& index, SearchIndex& out) : index_(index), out_(out) {}

  // The order of these passes fixes the object numbers and with them the order of answers, and the
  // range bounds are taken between passes. Moving a pass breaks class_of, condition_matches and
  // the scopes, which work from those bounds alone. The fields can be finished only when the last
  // object has been added.
  void build() {
    reserve();
    for (const uint64_t id : index_.albumOrder) {
      const auto a = index_.albums.find(id);
      // An id in the order without an album behind it gets no object number, so the numbering has
      // no gaps.
      if (a == index_.albums.end()) continue;
      const uint32_t o = add(id);
      out_.albumObjects.emplace_back(id, o);
      text(o, kFieldTitle, library::album_display_title(a->second));
      text(o, kFieldCreator, a->second.artist);
      text(o, kFieldArtist, a->second.artist);
      text(o, kFieldDate, didl_date(a->second.year));
    }
    out_.albumEnd = out_.size;
    for (size_t v = 0; v < library::kViewCount; ++v) {
      // Set before the values are added, so a view without values gets an empty range.
      out_.viewStart[v] = out_.size;
      const library::View& view = index_.views[v];
      // Decided by the class, so views whose values are written as artists can also be found by
      // upnp:artist.
      const bool person = view_class(v) == "object.container.person.musicArtist";
      for (const uint64_t id : view.order) {
        const auto value = view.values.find(id);
        if (value == view.values.end()) continue;
        const uint32_t o = add(id);
        text(o, kFieldTitle, value->second.name);
        if (person) text(o, kFieldArtist, value->second.name);
        if (v == library::kViewGenres) text(o, kFieldGenre, value->second.name);
      }
    }
    out_.viewStart[library::kViewCount] = out_.size;
    // A single library folder is itself the "F" container, so it gets no object of its own; its
    // contents are still walked.
    const uint64_t hidden = index_.rootFolderIds.size() == 1 ? index_.rootFolderIds[0] : 0;
    for (const uint64_t id : index_.rootFolderIds) walk_folder(id, id == hidden);
    out_.folderEnd = out_.size;
    for (const uint64_t id : index_.albumOrder) {
      const auto a = index_.albums.find(id);
      if (a == index_.albums.end()) continue;
      for (const uint64_t t : a->second.trackIds) add_track(t);
    }
    out_.albumTrackEnd = out_.size;
    // This list holds each track met in the folder walk, including those of albums; add_track
    // passes over the ones already added.
    for (const uint64_t t : loose_tracks_) add_track(t);

    std::sort(out_.entryObjects.begin(), out_.entryObjects.end());
    std::sort(out_.albumObjects.begin(), out_.albumObjects.end());
    // Needs the final object count for the size of the bit sets and offset tables.
    for (size_t f = 0; f < kSearchFieldCount; ++f) out_.fields[f] = fields_[f].finish(out_.size);
    out_.root = out_.none();
    set_range(out_.root, 0, out_.albumEnd);
    // Of the tag views only these two are part of "0"; the values of the others are found by
    // searching their own container.
    for (const size_t v : {library::kViewArtists, library::kViewGenres}) {
      set_range(out_.root, out_.viewStart[v], out_.viewStart[v + 1]);
    }
    set_range(out_.root, out_.folderStart(), out_.size);
  }

 private:
  uint32_t add(uint64_t id) {
    out_.ids.push_back(id);
    return out_.size++;
  }
  void reserve() {
    const size_t n = index_.entries.size() + index_.albums.size();
    out_.ids.reserve(n);
    out_.entryObjects.reserve(index_.entries.size());
    walked_.reserve(index_.folderCount);
    tracks_.reserve(index_.trackCount);
    // Must come before the first title is added. Titles rarely repeat, so a lookup would cost
    // memory and save little.
    fields_[kFieldTitle].distinct = false;
    for (const SearchField f : {kFieldTitle, kFieldCreator, kFieldArtist, kFieldAlbum}) fields_[f].pairs.reserve(n);
    // The sizes reserved here are estimates; a wrong one costs time, not correctness.
    for (const SearchField f : {kFieldCreator, kFieldArtist, kFieldAlbum}) fields_[f].f.lookup.reserve(n / 8);
    fields_[kFieldTitle].f.starts.reserve(n + 1);
  }
  void text(uint32_t o, SearchField f, std::string_view value) {
    // An empty text is no value: the object's bit in has stays clear, which is what "exists false"
    // asks for.
    if (!value.empty()) fields_[f].add(o, value);
  }
  void texts(uint32_t o, SearchField f, const std::vector<std::string>& values) {
    for (const std::string& v : values) text(o, f, v);
  }

  // Folders in walk order (a folder, then each subfolder's tree), without recursion: the
  // tree may come from a damaged cache file.
  void walk_folder(uint64_t root, bool hidden) {
    std::vector<uint64_t> stack{root};
    while (!stack.empty()) {
      const uint64_t id = stack.back();
      stack.pop_back();
      const library::Entry* e = index_.entry_by_id(id);
      // The insert into walked_ ends cycles and keeps a folder reached twice from being numbered
      // twice.
      if (e == nullptr || !e->isFolder || !walked_.insert(id).second) continue;
      if (id != root || !hidden) {
        const uint32_t o = add(id);
        out_.entryObjects.emplace_back(id, o);
        text(o, kFieldTitle, e->name);
      }
      // Marks where this folder's own subfolders begin on the stack, so that only they are
      // reversed. Children A and B are pushed as A, B and turned to B, A; A is then popped first,
      // and its whole tree is finished before B.
      const size_t subfolders = stack.size();
      for (const uint64_t child : e->childIds) {
        const library::Entry* c = index_.entry_by_id(child);
        if (c == nullptr) continue;
        if (c->isFolder) stack.push_back(child);
        else loose_tracks_.push_back(child);
      }
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(subfolders), stack.end());
    }
  }

  void add_track(uint64_t id) {
    const library::Entry* e = index_.entry_by_id(id);
    // A track listed by two albums is taken once, at its first place.
    if (e == nullptr || e->isFolder || !tracks_.insert(id).second) return;
    const uint32_t o = add(id);
    out_.entryObjects.emplace_back(id, o);
    const library::Tags& t = e->tags;
    text(o, kFieldTitle, track_display_title(*e));
    // The creator falls back to the album artists when the track names no artist, while
    // upnp:artist below takes both lists.
    texts(o, kFieldCreator, t.artists.empty() ? t.albumArtists : t.artists);
    texts(o, kFieldArtist, t.artists);
    texts(o, kFieldArtist, t.albumArtists);
    text(o, kFieldAlbum, t.album);
    texts(o, kFieldGenre, t.genres);
    texts(o, kFieldAuthor, t.composers);
    text(o, kFieldDate, didl_date(t.date));
    // Track number 0 stands for none and is left without a value.
    if (t.track != 0) text(o, kFieldTrackNumber, std::to_string(t.track));
  }

  const Index& index_;
  SearchIndex& out_;
  std::array<FieldBuilder, kSearchFieldCount> fields_;
  std::unordered_set<uint64_t> walked_, tracks_;
  std::vector<uint64_t> loose_tracks_;  // in walk order; those of albums are taken first
};

const SearchIndex& search_index(const Index& index) {
  // Goes through the searchCache of this snapshot, because object numbers have a meaning only for
  // the Index they were built from.
  return index.searchCache.get<SearchIndex>([&] {
    auto* out = new SearchIndex;
    IndexBuilder(index, *out).build();
    return out;
  });
}

// ---- Evaluation ----

std::string_view class_of(const SearchIndex& x, uint32_t o) {
  if (o < x.albumEnd) return kAlbumClass;
  if (o < x.folderStart()) {
    // Finds the last view that starts at or before o. With starts 10, 10, 15, object 12 gives the
    // third entry as the first one beyond it, hence view 1; the empty view 0 is passed over.
    const auto v = static_cast<size_t>(std::upper_bound(x.viewStart.begin(), x.viewStart.end(), o) - x.viewStart.begin() - 1);
    return view_class(v);
  }
  return o < x.folderEnd ? kFolderClass : kTrackClass;
}

// A condition read once per search: its field and its folded term.
struct Condition {
  // A reference into the expression tree, which must outlive the condition.
  const SearchExpr& expr;
  SearchField field;
  std::string term;
  bool exists_false;

  // The members are initialised in the order of their declaration, and term and exists_false rely
  // on that: field must stay ahead of term. A class term keeps its case; the others are folded
  // like the stored values.
  explicit Condition(const SearchExpr& e)
      : expr(e),
        field(search_field_of(e.property)),
        term(field == kFieldClass ? e.value : fold_search_text(e.value)),
        exists_false(e.op == SearchOp::kExists && e.value == "false") {}

  // Whether one object meets it, from the object's own values.
  bool holds(const SearchIndex& x, uint32_t o) const {
    if (field == kFieldClass) return condition_holds(expr, {std::string(class_of(x, o))});
    // No object has an unknown property, so only "exists false" is true of it.
    if (field == kFieldNone) return exists_false;
    const FieldIndex& f = x.fields[field];
    const uint32_t from = f.objectStart[o], to = f.objectStart[o + 1];
    if (expr.op == SearchOp::kExists) return (from == to) == exists_false;
    bool some = false;
    for (uint32_t k = from; k < to && !some; ++k) some = value_holds(expr.op, f.value(f.objectValues[k]), term, false);
    // A negation needs a value to deny: an object without a genre does not meet genre != "rock".
    // condition_matches keeps the same rule, so both ways of testing give the same result.
    return is_negation(expr.op) ? from != to && !some : some;
  }
};

// The objects some value of which meets the positive form of the operator: each distinct
// value is read once, the equality by its hash, a substring by one pass over all of them.
Bits field_matches(const FieldIndex& f, const SearchIndex& x, SearchOp op, const std::string& term) {
  Bits out = x.none();
  switch (op) {
    case SearchOp::kEqual:
    case SearchOp::kNotEqual:
    case SearchOp::kContains:
    case SearchOp::kDoesNotContain: {
      const bool equal = op == SearchOp::kEqual || op == SearchOp::kNotEqual;
      // Title has no lookup and takes the text pass below. With a lookup, a term that is not in it
      // has no matches at all.
      if (equal && !f.lookup.empty()) {
        const auto it = f.lookup.find(term);
        if (it != f.lookup.end()) f.add_objects(out, it->second);
        break;
      }
      // Every value contains the empty text, so the objects with a value are the answer.
      if (term.empty() && !equal) return f.has;
      // A NUL in the term could match across the separator of two values, and no single value
      // should be found that way.
      if (term.find('\0') != std::string::npos) break;
      const std::boyer_moore_horspool_searcher searcher(term.begin(), term.end());
      uint32_t i = 0;
      for (auto at = f.text.begin(); at != f.text.end();) {
        const auto hit = searcher(at, f.text.end()).first;
        if (hit == f.text.end()) break;
        // Hits come in rising order, so i only moves forward through the values and the whole pass
        // stays linear.
        const auto pos = static_cast<uint32_t>(hit - f.text.begin());
        while (f.starts[i + 1] <= pos) ++i;
        const uint32_t end = f.starts[i + 1] - 1;  // the value's NUL
        // With the values "abba" and "ab" at 0 and 5, the term "ab" hits at 0, where equality
        // fails because the value ends at 4. The next hit, at 5, fills its value up to 7 and
        // counts.
        if (equal ? pos == f.starts[i] && pos + term.size() == end : pos + term.size() <= end) f.add_objects(out, i);
        // One hit settles a value. This holds for equality too, because a value equal to the term
        // is hit at its very start.
        at = f.text.begin() + f.starts[i + 1];
      }
      break;
    }
    case SearchOp::kDerivedFrom:
    // No field but the class has derivation, and the caller has already answered "exists".
    case SearchOp::kExists: break;
    default:
      // Order comparisons cannot use the lookup or the text pass, so each stored value is read.
      for (uint32_t i = 0; i < f.value_count(); ++i) {
        if (value_holds(op, f.value(i), term, false)) f.add_objects(out, i);
      }
  }
  return out;
}

// All the objects that meet the condition.
Bits condition_matches(const SearchIndex& x, const Condition& c) {
  if (c.field == kFieldClass) {
    Bits out = x.none();
    const auto group = [&](std::string_view cls, uint32_t from, uint32_t to) {
      // All objects of a range share one class, so a single test decides the whole range.
      if (from < to && condition_holds(c.expr, {std::string(cls)})) set_range(out, from, to);
    };
    group(kAlbumClass, 0, x.albumEnd);
    for (size_t v = 0; v < library::kViewCount; ++v) group(view_class(v), x.viewStart[v], x.viewStart[v + 1]);
    group(kFolderClass, x.folderStart(), x.folderEnd);
    group(kTrackClass, x.folderEnd, x.size);
    return out;
  }
  if (c.field == kFieldNone) return c.exists_false ? x.all() : x.none();
  const FieldIndex& f = x.fields[c.field];
  if (c.expr.op == SearchOp::kExists) {
    if (!c.exists_false) return f.has;
    Bits out = x.all();
    // The spare bits of the last word are already clear in all(), so the complement cannot add
    // objects past the end.
    for (size_t w = 0; w < out.size(); ++w) out[w] &= ~f.has[w];
    return out;
  }
  Bits out = field_matches(f, x, c.expr.op, c.term);
  if (is_negation(c.expr.op)) {
    // Masking with has leaves out objects without a value and clears the spare bits that the
    // complement sets.
    for (size_t w = 0; w < out.size(); ++w) out[w] = f.has[w] & ~out[w];
  }
  return out;
}

// What reading the condition over the whole index costs, in objects or values read; the
// conditions of an "and" are taken cheapest first, so that the dearer ones see only the
// objects left.
uint64_t whole_cost(const SearchIndex& x, const SearchExpr& e) {
  // A nested list is not examined; it is priced at one reading of all objects.
  if (e.kind != SearchExpr::kCondition) return x.size;
  const SearchField field = search_field_of(e.property);
  // These are answered from ranges or ready-made bit sets, without reading values.
  if (field == kFieldClass || field == kFieldNone || e.op == SearchOp::kExists) return 1;
  const FieldIndex& f = x.fields[field];
  if ((e.op == SearchOp::kEqual || e.op == SearchOp::kNotEqual) && !f.lookup.empty()) {
    const auto it = f.lookup.find(fold_search_text(e.value));
    // One for the lookup and one for each object that carries the value.
    return it == f.lookup.end() ? 1 : 1 + f.valueStart[it->second + 1] - f.valueStart[it->second];
  }
  // A text pass is priced by values plus a sixteenth of the bytes: 1000 values in 32000 bytes cost
  // 3000. A condition on fewer candidates than that is tested object by object.
  return f.value_count() + f.text.size() / 16;
}

// The objects of `within` (count of them: `count`) that meet the criteria.
Bits evaluate(const SearchIndex& x, const SearchExpr& e, Bits within, uint64_t count) {
  switch (e.kind) {
    case SearchExpr::kAll: return within;
    case SearchExpr::kOr: {
      Bits out = x.none();
      for (const SearchExpr& c : e.children) {
        // Each branch gets its own copy of the full candidates, since an object refused by one
        // branch may meet another.
        const Bits part = evaluate(x, c, within, count);
        for (size_t w = 0; w < out.size(); ++w) out[w] |= part[w];
      }
      return out;
    }
    case SearchExpr::kAnd: {
      std::vector<std::pair<uint64_t, const SearchExpr*>> order;
      for (const SearchExpr& c : e.children) order.emplace_back(whole_cost(x, c), &c);
      // Reordering does not change the result of an "and"; conditions of equal cost stay in their
      // written order.
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [cost, c] : order) {
        // Once no object is left, the remaining conditions cannot add one.
        if (count == 0) break;
        within = evaluate(x, *c, std::move(within), count);
        count = count_bits(within);
      }
      return within;
    }
    case SearchExpr::kCondition: break;
  }
  const Condition c(e);
  // Both ways give the same objects; only the cost differs. The whole index is read when the
  // candidates are at least as many as that reading costs.
  if (count < whole_cost(x, e)) {
    // Few candidates left: each is tested on its own values.
    for (size_t w = 0; w < within.size(); ++w) {
      // Runs over a copy of the word, so clearing bits in within does not disturb the loop. Each
      // step drops the lowest bit left.
      for (uint64_t bits = within[w]; bits != 0; bits &= bits - 1) {
        const auto o = static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
        if (!c.holds(x, o)) within[w] &= ~(uint64_t{1} << (o & 63));
      }
    }
    return within;
  }
  const Bits matches = condition_matches(x, c);
  for (size_t w = 0; w < within.size(); ++w) within[w] &= matches[w];
  return within;
}

// ---- ContainerID ----

// The objects below a container, and how albums are written there.
struct Scope {
  Bits bits;
  // Null when albums are to be written with their plain "A:" ids.
  const ViewRow* row = nullptr;  // albums are written under row:value
  uint64_t value = 0;
};

[[noreturn]] void no_such_object(const std::string& id) { throw SoapFault("no such object: " + id, 701); }

void add_tracks(const SearchIndex& x, Bits& out, const std::vector<uint64_t>& tracks) {
  for (const uint64_t t : tracks) {
    const int64_t o = x.entry_object(t);
    if (o >= 0) set_bit(out, static_cast<uint32_t>(o));
  }
}

Scope folder_scope(const Index& index, const SearchIndex& x, const std::string& id) {
  // The length is tested first, so anything but "F" and 16 characters is an unknown object.
  const std::optional<uint64_t> n = id.size() == 17 ? parse_hex_id(std::string_view(id).substr(1)) : std::nullopt;
  const library::Entry* e = n ? index.entry_by_id(*n) : nullptr;
  if (e == nullptr) no_such_object(id);
  // A track's id has the same form as a folder's, so an existing track gets a different error from
  // an unknown id.
  if (!e->isFolder) throw SoapFault("not a container: " + id, 710);
  Scope s{x.none()};
  // Starts from the children: the container is not part of its own scope.
  std::vector<uint64_t> stack(e->childIds.rbegin(), e->childIds.rend());
  while (!stack.empty()) {
    const uint64_t at = stack.back();
    stack.pop_back();
    const int64_t o = x.entry_object(at);
    if (o >= 0) set_bit(s.bits, static_cast<uint32_t>(o));
    const library::Entry* c = index.entry_by_id(at);
    if (c != nullptr && c->isFolder) stack.insert(stack.end(), c->childIds.rbegin(), c->childIds.rend());
  }
  return s;
}

Scope view_scope(const Index& index, const SearchIndex& x, const std::string& id) {
  const ViewRow* row = id.empty() ? nullptr : view_row_of(id[0]);
  if (row == nullptr) no_such_object(id);
  const std::vector<std::string_view> parts = object_id_parts(id);
  // view_row_of saw only the first character, so an id such as "Ax" is refused here.
  if (parts[0].size() != 1 || parts.size() > 3) no_such_object(id);
  std::optional<uint64_t> second, third;
  // An empty part fails to parse too, so "R:" is no object while "R" is the whole view.
  if (parts.size() >= 2 && !(second = parse_hex_id(parts[1]))) no_such_object(id);
  if (parts.size() == 3 && !(third = parse_hex_id(parts[2]))) no_such_object(id);
  Scope s{x.none()};
  if (row->view < 0) {
    if (parts.size() == 1) {
      // "A" holds the albums and their tracks; tracks outside an album lie beyond albumTrackEnd
      // and stay out.
      set_range(s.bits, 0, x.albumEnd);
      set_range(s.bits, x.folderEnd, x.albumTrackEnd);
      return s;
    }
    const auto a = index.albums.find(*second);
    // Albums have no third level. The second part is known to be set here, because the one-part
    // form has returned above.
    if (parts.size() != 2 || a == index.albums.end()) no_such_object(id);
    add_tracks(x, s.bits, a->second.trackIds);
    return s;
  }
  const auto view = static_cast<size_t>(row->view);
  // The view's own letter covers its values, the albums below them and each track that has some
  // value in this view. row stays null, so these albums keep their "A:" ids.
  if (parts.size() == 1) {
    set_range(s.bits, x.viewStart[view], x.viewStart[view + 1]);
    for (const auto& [value_id, value] : index.views[view].values) {
      for (const uint64_t album : value.albumIds) {
        const int64_t o = x.album_object(album);
        if (o >= 0) set_bit(s.bits, static_cast<uint32_t>(o));
      }
    }
    for (uint32_t o = x.folderEnd; o < x.size; ++o) {
      const library::Entry* t = index.entry_by_id(x.ids[o]);
      if (t != nullptr && !library::view_values(*t, row->view).empty()) set_bit(s.bits, o);
    }
    return s;
  }
  const auto value = index.views[view].values.find(*second);
  if (value == index.views[view].values.end()) no_such_object(id);
  if (parts.size() == 2) {
    // An album found below a value is written with the id it has there, for example "R:" + value +
    // ":" + album, so that its parent is the value searched.
    s.row = row;
    s.value = *second;
    for (const uint64_t album : value->second.albumIds) {
      const auto a = index.albums.find(album);
      if (a == index.albums.end()) continue;
      const int64_t o = x.album_object(album);
      if (o >= 0) set_bit(s.bits, static_cast<uint32_t>(o));
      // Only the album's tracks that carry the value belong here, even when the album holds
      // others.
      add_tracks(x, s.bits, album_tracks_with_value(index, a->second, row->view, *second));
    }
    return s;
  }
  const auto a = index.albums.find(*third);
  if (a == index.albums.end()) no_such_object(id);
  const std::vector<uint64_t> tracks = album_tracks_with_value(index, a->second, row->view, *second);
  // The album exists but has no track with this value, so it does not lie below it.
  if (tracks.empty()) no_such_object(id);
  add_tracks(x, s.bits, tracks);
  return s;
}

Scope scope_of(const Index& index, const SearchIndex& x, const std::string& id) {
  // A copy, since evaluate narrows the bits and the index is used again by later searches.
  if (id == "0") return {x.root};
  if (id == "F") {
    Scope s{x.none()};
    set_range(s.bits, x.folderStart(), x.size);
    return s;
  }
  // Comes before view_scope because "F" has no row in kViewTable and would be refused there.
  if (!id.empty() && id[0] == 'F') return folder_scope(index, x, id);
  return view_scope(index, x, id);
}

// ---- The answer ----

// The i-th set bit for i = start, start + 1, ...: one pass from the first.
class SetBits {
 public:
  explicit SetBits(const Bits& b) : b_(b) {}
  // i must be below the number of set bits, because the search for the next non-empty word has no
  // end test. Rising calls continue where the last one stopped; any other i starts again from the
  // first word.
  uint32_t at(uint64_t i) {
    if (!started_ || i != next_) seek(i);
    while (word_bits_ == 0) word_bits_ = b_[++word_];
    const auto bit = static_cast<uint32_t>(std::countr_zero(word_bits_));
    // Drops the bit just returned, so the lowest one left is the next answer.
    word_bits_ &= word_bits_ - 1;
    next_ = i + 1;
    return static_cast<uint32_t>(word_ * 64 + bit);
  }

 private:
  void seek(uint64_t i) {
    uint64_t before = 0;
    // Passes whole words by their bit counts. With 3 bits in word 0 and i = 4, word 0 is skipped,
    // one bit of word 1 is dropped, and the lowest bit left there is number 4.
    for (word_ = 0; word_ < b_.size(); ++word_) {
      const auto n = static_cast<uint64_t>(std::popcount(b_[word_]));
      if (before + n > i) break;
      before += n;
    }
    word_bits_ = b_[word_];
    for (; before < i; ++before) word_bits_ &= word_bits_ - 1;
    started_ = true;
  }

  // The set must outlive this reader and stay unchanged while it is read.
  const Bits& b_;
  size_t word_ = 0;
  uint64_t word_bits_ = 0;
  uint64_t next_ = 0;
  bool started_ = false;
};

std::string object_didl(const Index& index, const SearchIndex& x, const Scope& scope, uint32_t o,
                        const SoapRequestContext& context) {
  const uint64_t id = x.ids[o];
  if (o < x.albumEnd) {
    const auto a = index.albums.find(id);
    if (a == index.albums.end()) return {};
    // Without a row the album is written with all its tracks; below a value, the count and the
    // first track come from those that carry the value.
    if (scope.row == nullptr) {
      return didl_album(index, "A:" + hex_id(id), "A", a->second, a->second.trackIds.size(),
                        a->second.trackIds.empty() ? 0 : a->second.trackIds[0], context.baseUrl);
    }
    const std::string parent = std::string(1, scope.row->letter) + ":" + hex_id(scope.value);
    const auto tracks = album_tracks_with_value(index, a->second, scope.row->view, scope.value);
    return didl_album(index, parent + ":" + hex_id(id), parent, a->second, tracks.size(),
                      tracks.empty() ? 0 : tracks[0], context.baseUrl);
  }
  if (o < x.folderStart()) {
    const size_t view = static_cast<size_t>(std::upper_bound(x.viewStart.begin(), x.viewStart.end(), o) -
                                            x.viewStart.begin() - 1);
    const auto value = index.views[view].values.find(id);
    return value == index.views[view].values.end() ? std::string()
                                                   : didl_view_value(row_of_view(view), id, value->second);
  }
  const library::Entry* e = index.entry_by_id(id);
  // The range does not matter here: folders and tracks are both entries, looked up and written the
  // same way.
  return e ? didl_entry(index, *e, context.baseUrl, {}) : std::string();
}

}  // namespace

SearchExpr parse_search_criteria(std::string_view criteria) { return CriteriaParser(criteria).parse(); }

SearchField search_field_of(std::string_view property) {
  // The names are lower case because the parser folds properties; a caller with a property from
  // elsewhere must fold it first.
  static const std::unordered_map<std::string_view, SearchField> names = {
      {"dc:title", kFieldTitle},     {"dc:creator", kFieldCreator}, {"upnp:artist", kFieldArtist},
      {"upnp:album", kFieldAlbum},   {"upnp:genre", kFieldGenre},   {"upnp:author", kFieldAuthor},
      {"dc:date", kFieldDate},       {"upnp:originaltracknumber", kFieldTrackNumber},
      {"upnp:class", kFieldClass},
  };
  const auto it = names.find(property);
  return it == names.end() ? kFieldNone : it->second;
}

std::string fold_search_text(std::string_view text) {
  std::string out;
  fold_into(out, text);
  return out;
}

// Applies the operators to a plain list of values by the same rules as the index. The class tests
// of Condition and condition_matches come through here.
bool condition_holds(const SearchExpr& c, const std::vector<std::string>& values) {
  // "true" asks for at least one value and "false" for none.
  if (c.op == SearchOp::kExists) return values.empty() == (c.value == "false");
  const bool is_class = search_field_of(c.property) == kFieldClass;
  const std::string term = is_class ? c.value : fold_search_text(c.value);
  const bool some = std::any_of(values.begin(), values.end(),
                                [&](const std::string& v) { return value_holds(c.op, v, term, is_class); });
  return is_negation(c.op) ? !values.empty() && !some : some;
}

std::string track_display_title(const library::Entry& entry) {
  // The suffix is added to either form, the tag title or the entry name.
  return (entry.tags.title.empty() ? entry.name : entry.tags.title) + entry.titleSuffix;
}

// Parses the criteria, takes the snapshot's search index, turns the container into a bit set of
// objects and narrows that set by the expression. Only the objects of the requested page are then
// written as DIDL, while the total counts all matches. Errors in the request leave as SoapFault.
SoapAnswer cds_search(const Index& index, const SoapArguments& in, const SoapRequestContext& context) {
  begin_cds_request(is_local_host(context.client));
  std::string container = soap_text_argument(in, "ContainerID");
  // A missing or empty container means the root.
  if (container.empty()) container = "0";
  const std::string criteria = soap_text_argument(in, "SearchCriteria");
  BrowsePage page;
  page.startingIndex = soap_int_argument(in, "StartingIndex");
  page.requestedCount = soap_int_argument(in, "RequestedCount");
  // Tested before parsing, so the parser's work is bounded by the length as well as by depth and
  // terms.
  if (criteria.size() > kMaxSearchCriteria) throw SoapFault("invalid SearchCriteria (too long)", 708);

  const bool debug = logging_on() && log_debug_on();
  const std::string window = std::to_string(page.startingIndex) + "+" + std::to_string(page.requestedCount);
  const std::string brackets =
      " sort=[" + soap_text_argument(in, "SortCriteria") + "] filter=[" + soap_text_argument(in, "Filter") + "]";
  if (debug) {
    log_line(LOG_DEBUG, "cds",
             "Search request: container=" + container + " criteria=[" + criteria + "] " + window + brackets +
                 " (from " + context.client + ")");
  }
  // Comes first, so bad criteria are refused before an index is built or the container is looked
  // up.
  const SearchExpr expr = parse_search_criteria(criteria);
  const SearchIndex& x = search_index(index);
  Scope scope = scope_of(index, x, container);
  // Counted before the bits are moved into evaluate, which needs the exact number.
  const uint64_t in_scope = count_bits(scope.bits);
  scope.bits = evaluate(x, expr, std::move(scope.bits), in_scope);
  const uint64_t total = count_bits(scope.bits);

  page.result = kDidlHeader;
  // Created only after the scope has been narrowed, because it reads scope.bits by reference.
  SetBits found(scope.bits);
  page_results(page, total, [&](uint64_t i) { return object_didl(index, x, scope, found.at(i), context); });
  page.result += kDidlFooter;
  if (debug) {
    const std::string mode = expr.kind == SearchExpr::kAll ? "all objects" : "text";
    log_line(LOG_DEBUG, "cds",
             "Search " + container + " [" + criteria + "] (" + mode + ") " + window + brackets + " -> " +
                 std::to_string(page.numberReturned) + " of " + std::to_string(page.totalMatches) + " (from " +
                 context.client + ")" + address_summary());
  }
  // Must stay ahead of the return, which moves the text out of page.
  log_didl_items(page.result);
  return {{"Result", std::move(page.result)},
          {"NumberReturned", std::to_string(page.numberReturned)},
          {"TotalMatches", std::to_string(page.totalMatches)},
          {"UpdateID", std::to_string(library::system_update_id())}};
}
