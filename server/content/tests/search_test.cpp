// ContentDirectory Search over a library made in memory: the criteria parser (grammar,
// precedence, escapes, faults), a table of criteria that control points send, each
// answered exactly as a brute-force reference finds it (the reference walks the tree by
// Browse and reads each object's fields from its DIDL-Lite), named expectations for the
// cases that were wrong before, paging, the limits and fault 708, and the log lines.
#include "server/content/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/soap_fault.h"
#include "common/xml.h"
#include "server/content/content_directory.h"
#include "server/content/didl.h"
#include "server/content/tests/browse_fixture.h"
#include "server/host/server_log.h"
#include "server/library/tag_views.h"

namespace {

using contenttest::LibraryBuilder;
using contenttest::tags;

// Builds a small tagged library and checks Search over it in two ways: against ids written out by
// hand, and against Reference, which walks the same index by Browse. Both search and browse use
// this one context, so the URLs in their answers can be compared as text. Criteria are parsed by
// parse_search_criteria on both sides, which is why the parser has tests of its own ahead of the
// table. The Search fixture holds the index, and each test starts with a new one.
const SoapRequestContext kContext{"http://10.0.0.5:9400", "10.0.0.9"};

// The names are chosen to collide: "Album 3" is a prefix of "Album 30", "Gamma" is in both titles
// and an artist, and "Hits" is an album as well as a folder. Adding a track here changes what the
// rows of the table are expected to find.
library::Index search_library() {
  LibraryBuilder b;
  b.root("/m");
  const auto q9 = [](std::string title, std::string album, uint32_t n, std::vector<std::string> genres,
                     std::string date) {
    return tags({.title = std::move(title), .album = std::move(album), .date = std::move(date),
                 .artists = {"Quartet Nine"}, .albumArtists = {"Quartet Nine"}, .genres = std::move(genres),
                 .track = n});
  };
  b.track("/m/Quartet Nine/Album 3/01.flac", q9("Gamma One", "Album 3", 1, {"Jazz"}, "2016-03-01"));
  b.track("/m/Quartet Nine/Album 3/02.flac", q9("Gamma Two", "Album 3", 2, {"Jazz"}, "2016-03-01"));
  b.track("/m/Quartet Nine/Album 3/03.flac", q9("Delta", "Album 3", 3, {"Jazz"}, "2016-03-01"));
  // Track 10 tells a comparison of numbers from one of text: as text "2" is greater than "10", yet
  // the criteria with >= "10" must find this track alone.
  b.track("/m/Quartet Nine/Album 3/10.flac", q9("Coda", "Album 3", 10, {"Jazz"}, "2016-03-01"));
  b.track("/m/Quartet Nine/Hits/01.flac", q9("Alpha", "Hits", 1, {"R&B"}, "2014"));
  b.track("/m/Quartet Nine/Hits/02.flac", q9("Track 2", "Hits", 2, {"R&B", "Soul"}, "2014"));
  b.track("/m/Gamma Band/Album 30/01.flac",
          tags({.title = "Gamma Ray", .album = "Album 30", .date = "2015-06-01", .artists = {"Gamma Band"},
                .genres = {"Rock"}, .track = 1}));
  // The track artists differ from the album artist, so a search for creator "Various Artists" must
  // give the album without its tracks. The folder is called Summer and the album "Été", so a title
  // match on one does not bring the other.
  const auto summer = [](std::string title, std::string artist, uint32_t n) {
    return tags({.title = std::move(title), .album = "Été", .date = "2015-07-14", .artists = {std::move(artist)},
                 .albumArtists = {"Various Artists"}, .genres = {"Pop"}, .track = n});
  };
  b.track("/m/Various/Summer/01.flac", summer("été indien", "Ana", 1));
  b.track("/m/Various/Summer/02.flac", summer("\"Quoted\"", "Bo", 2));
  b.track("/m/Various/Summer/03.flac", summer("back\\slash", "Ana", 3));
  b.track("/m/Various/Summer/04.flac", summer("&amp; literal", "Bo", 4));
  b.track("/m/Classical/Brahms/1.flac",
          tags({.title = "Symphony No. 1", .album = "Symphonies", .date = "1990", .artists = {"Orchestra X"},
                .genres = {"Classical"}, .composers = {"Brahms"}, .track = 1}));
  b.track("/m/Classical/Brahms/2.flac",
          tags({.title = "Symphony No. 2", .album = "Symphonies", .date = "1990", .artists = {"Orchestra X"},
                .genres = {"Classical"}, .composers = {"Brahms"}, .track = 2}));
  // With no tags given, this is the one track without a genre, which the row with "upnp:genre
  // exists false" relies on.
  b.track("/m/Loose/Untitled.flac");
  return contenttest::finish(b);
}

// A count of 0 asks for everything from the start index on, so the defaults give the whole answer.
SoapAnswer search(const library::Index& index, const std::string& container, const std::string& criteria,
                  const std::string& start = "0", const std::string& count = "0") {
  return cds_search(index,
                    {{"ContainerID", container},
                     {"SearchCriteria", criteria},
                     {"StartingIndex", start},
                     {"RequestedCount", count}},
                    kContext);
}

SoapAnswer browse(const library::Index& index, const std::string& id, const std::string& flag) {
  return cds_browse(index, {{"ObjectID", id}, {"BrowseFlag", flag}, {"StartingIndex", "0"}, {"RequestedCount", "0"}},
                    kContext);
}

// The objects of a Result, in order.
std::vector<std::unique_ptr<XmlNode>> didl_objects(const std::string& result) {
  // The children are moved out of the root, so they outlive it when it is destroyed on return. A
  // result that does not parse gives an empty list rather than a failure, so callers notice it
  // only by comparing.
  std::vector<std::unique_ptr<XmlNode>> out;
  std::unique_ptr<XmlNode> root = parse_xml(result);
  if (root) {
    for (auto& child : root->childNodes) out.push_back(std::move(child));
  }
  return out;
}

std::vector<std::string> object_ids(const std::string& result) {
  std::vector<std::string> ids;
  for (const auto& o : didl_objects(result)) ids.push_back(o->attribute("id"));
  return ids;
}

// The id is computed from the path without a look in the index, so a mistyped path does not fail
// here; it gives an id that matches nothing. Tracks and folders share the letter F, and the two
// helpers differ only in what they tell the reader.
std::string track(const std::string& path) { return "F" + hex_id(LibraryBuilder::id_of(path)); }
std::string folder(const std::string& path) { return "F" + hex_id(LibraryBuilder::id_of(path)); }
// Gives the letter, a colon and 16 hex digits, 18 characters in all; subtree recognises a value by
// that length.
std::string value(char letter, const std::string& name) {
  return std::string(1, letter) + ":" + hex_id(library::name_id(name));
}

// ---- The reference: the subtree by Browse, each object's fields from its DIDL-Lite ----

struct RefObject {
  // The id Search is expected to give. For an album this can differ from the id Browse gave, as
  // collect decides.
  std::string id;
  int rank = 0;      // albums, values, folders, tracks
  size_t order = 0;  // place in the library-wide listing
  // A field without text has no entry at all, so a missing element and an empty one look the same
  // to holds.
  std::map<SearchField, std::vector<std::string>> fields;  // folded
  std::string cls;
};

// Finds by plain walking what Search should answer. The constructor numbers every object once in
// library order; subtree then gathers the objects below a container and sorts them by rank and
// number, and holds tests one object against a parsed tree. It reads objects only through Browse,
// so a mistake in Browse shows up here too, and the hand-written expectations in the table guard
// against that.
class Reference {
 public:
  explicit Reference(const library::Index& index) : index_(index) {
    // The library-wide order: albums and their tracks, the values of each view, folders.
    for (const auto& album : children("A")) {
      // Albums are placed under the "A:" form of their id, the same key collect looks up when it
      // meets the album below a value.
      place(album_key(album->attribute("id")));
      // Tracks are numbered right after their album, so tracks in an answer are grouped by album
      // and keep their order inside it.
      for (const auto& t : children(album->attribute("id"))) place(t->attribute("id"));
    }
    for (const ViewRow& row : kViewTable) {
      if (row.view < 0) continue;
      for (const auto& v : children(std::string(1, row.letter))) place(v->attribute("id"));
    }
    // Folders come last. Their numbers are compared only among folders, since the rank separates
    // them from the other kinds.
    walk_folders("F");
  }

  // The objects below the container that a search there answers, in answer order.
  std::vector<RefObject> subtree(const std::string& container) {
    // Keyed by id, so an object reached by several ways, such as a track by its folder, album,
    // artist and genre, is kept once.
    std::map<std::string, RefObject> found;
    const bool whole = container == "0";
    // The root is not listed by Browse but replaced by these four starts. Values of other views,
    // such as C, are therefore expected only when the search is made in that view.
    const std::vector<std::string> starts =
        whole ? std::vector<std::string>{"F", "A", "R", "G"} : std::vector<std::string>{container};
    // Under one value, its albums stand as that value's albums; elsewhere as the album itself.
    const bool under_value = !whole && container.size() == 18 && container[0] != 'A';
    for (const std::string& s : starts) collect(s, found, under_value);
    std::vector<RefObject> out;
    for (auto& [key, o] : found) out.push_back(std::move(o));
    // The map runs in id order, which says nothing about the answer, so the sort is needed. With
    // albums 0, values 1, folders 2 and tracks 3, a match on "Hits" gives the album before the
    // folder.
    std::sort(out.begin(), out.end(),
              [](const RefObject& a, const RefObject& b) { return std::tie(a.rank, a.order) < std::tie(b.rank, b.order); });
    return out;
  }

  // Evaluates only the shape of the tree and leaves each comparison to condition_holds. The rows
  // with written-out ids are what pins down the comparison itself.
  static bool holds(const SearchExpr& e, const RefObject& o) {
    switch (e.kind) {
      case SearchExpr::kAll: return true;
      case SearchExpr::kAnd:
        return std::all_of(e.children.begin(), e.children.end(), [&](const SearchExpr& c) { return holds(c, o); });
      case SearchExpr::kOr:
        return std::any_of(e.children.begin(), e.children.end(), [&](const SearchExpr& c) { return holds(c, o); });
      case SearchExpr::kCondition: break;
    }
    const SearchField f = search_field_of(e.property);
    // The class is a single value kept apart from the fields, and unlike them it is passed
    // unfolded.
    if (f == kFieldClass) return condition_holds(e, {o.cls});
    const auto it = o.fields.find(f);
    // An object without the field is tested against an empty list instead of being skipped,
    // because "exists false" must hold for it.
    return condition_holds(e, it == o.fields.end() ? std::vector<std::string>{} : it->second);
  }

 private:
  std::vector<std::unique_ptr<XmlNode>> children(const std::string& id) {
    return didl_objects(browse(index_, id, "BrowseDirectChildren").at(0).second);
  }
  // Takes the last 16 digits, so "A:" with an album and "R:" with a value and that same album give
  // one key.
  static std::string album_key(const std::string& id) { return "A:" + id.substr(id.size() - 16); }
  // The first place wins: a key already there keeps its number, and the size does not grow, so the
  // numbers run 0, 1, 2 without gaps.
  void place(const std::string& key) { order_.try_emplace(key, order_.size()); }
  // Goes depth first and places a folder before the folders inside it. Tracks are passed over
  // because the album walk has numbered them already.
  void walk_folders(const std::string& id) {
    for (const auto& o : children(id)) {
      if (o->name != "container") continue;
      place(o->attribute("id"));
      walk_folders(o->attribute("id"));
    }
  }

  // Adds everything below one container, calling itself for each container it meets. The flag is
  // handed down unchanged, so it must be right at the start of the walk.
  void collect(const std::string& id, std::map<std::string, RefObject>& found, bool under_value) {
    for (const auto& o : children(id)) {
      const std::string oid = o->attribute("id");
      const std::string cls = o->child_text("class");
      const bool album = cls == "object.container.album.musicAlbum";
      RefObject r;
      // Outside a single value, the album met below an artist and below a genre turns into one
      // "A:" id and is counted once; inside a value it keeps its three-part id.
      r.id = album && !under_value ? album_key(oid) : oid;
      r.cls = cls;
      // Throws when the object was not numbered by the constructor. Even the track without tags
      // must therefore be listed under some album.
      r.order = order_.at(album ? album_key(oid) : oid);
      // The test for an item has to come before the one for F, because track ids begin with F too
      // and would be ranked as folders.
      r.rank = album ? 0 : o->name == "item" ? 3 : oid[0] == 'F' ? 2 : 1;
      const auto add = [&](SearchField f, const std::string& text) {
        // Empty text is dropped, or an absent element would count as a field that exists. The rest
        // is folded so that case does not matter, as in "hits" finding "Hits".
        if (!text.empty()) r.fields[f].push_back(fold_search_text(text));
      };
      add(kFieldTitle, o->child_text("title"));
      for (const XmlNode* n : o->children("artist")) add(kFieldArtist, n->text);
      for (const XmlNode* n : o->children("genre")) add(kFieldGenre, n->text);
      for (const XmlNode* n : o->children("author")) add(kFieldAuthor, n->text);
      add(kFieldAlbum, o->child_text("album"));
      add(kFieldDate, o->child_text("date"));
      add(kFieldTrackNumber, o->child_text("originalTrackNumber"));
      std::string creator = o->child_text("creator");
      // Several creators come joined in one text. From "Ana; Bo" the loop adds "Ana" and erases up
      // to and including the "; ", and the line after the loop adds the remaining "Bo"; a single
      // name skips the loop.
      for (size_t at; (at = creator.find("; ")) != std::string::npos; creator.erase(0, at + 2)) {
        add(kFieldCreator, creator.substr(0, at));
      }
      add(kFieldCreator, creator);
      // A person is also its own artist, a genre its own genre.
      if (cls == "object.container.person.musicArtist") add(kFieldArtist, o->child_text("title"));
      // This is why genre = "R&B" is expected to give the genre itself besides its tracks.
      if (cls == "object.container.genre.musicGenre") add(kFieldGenre, o->child_text("title"));
      // When the id is there already, the first object stays and this one is dropped, but the walk
      // below still goes into the container.
      found.try_emplace(r.id, std::move(r));
      // The same album under two values holds different tracks: each container is walked.
      if (o->name == "container") collect(oid, found, under_value);
    }
  }

  // Held by reference, so the index must outlive this object.
  const library::Index& index_;
  // Filled by the constructor and only read afterwards. Albums stand under their "A:" key,
  // everything else under its own id.
  std::map<std::string, size_t> order_;
};

TEST(ParseSearchCriteria, GrammarPrecedenceAndEscapes) {
  // The spaces around the star must not matter, and empty criteria mean the same as a star.
  const SearchExpr all = parse_search_criteria("  *  ");
  EXPECT_EQ(all.kind, SearchExpr::kAll);
  EXPECT_EQ(parse_search_criteria("").kind, SearchExpr::kAll);

  // "and" binds tighter: a or (b and c).
  const SearchExpr e = parse_search_criteria("dc:title = \"a\" OR upnp:artist contains \"b\" and dc:date >= \"c\"");
  ASSERT_EQ(e.kind, SearchExpr::kOr);
  ASSERT_EQ(e.children.size(), 2u);
  EXPECT_EQ(e.children[0].value, "a");
  ASSERT_EQ(e.children[1].kind, SearchExpr::kAnd);
  EXPECT_EQ(e.children[1].children[1].op, SearchOp::kGreaterEqual);

  // The parentheses turn the binding round: the "or" becomes the first child of the "and".
  const SearchExpr p = parse_search_criteria("(dc:title = \"a\" or dc:title = \"b\") and dc:title = \"c\"");
  ASSERT_EQ(p.kind, SearchExpr::kAnd);
  EXPECT_EQ(p.children[0].kind, SearchExpr::kOr);

  // The rows show what is normalised: property names, operators and the word after "exists" are
  // read in any case and the first and last kept in lower case. Symbol operators need no spaces
  // around them.
  const struct {
    const char* text;
    const char* property;
    SearchOp op;
    const char* value;
  } conditions[] = {
      {"DC:Title CONTAINS \"x\"", "dc:title", SearchOp::kContains, "x"},
      {"upnp:class=\"object.item\"", "upnp:class", SearchOp::kEqual, "object.item"},
      {"a != \"1\"", "a", SearchOp::kNotEqual, "1"},
      {"a<\"1\"", "a", SearchOp::kLess, "1"},
      {"a <= \"1\"", "a", SearchOp::kLessEqual, "1"},
      {"a > \"1\"", "a", SearchOp::kGreater, "1"},
      {"a >= \"1\"", "a", SearchOp::kGreaterEqual, "1"},
      {"a doesNotContain \"\"", "a", SearchOp::kDoesNotContain, ""},
      {"upnp:class derivedfrom \"object.item\"", "upnp:class", SearchOp::kDerivedFrom, "object.item"},
      {"@refID exists FALSE", "@refid", SearchOp::kExists, "false"},
      {"a = \"say \\\"hi\\\"\"", "a", SearchOp::kEqual, "say \"hi\""},
      {"a = \"back\\\\slash\"", "a", SearchOp::kEqual, "back\\slash"},
      {"a = \"back\\slash\"", "a", SearchOp::kEqual, "back\\slash"},  // a lone backslash stays
      {"a = \"&amp;\"", "a", SearchOp::kEqual, "&amp;"},               // unescaped once, by SOAP
  };
  for (const auto& c : conditions) {
    const SearchExpr got = parse_search_criteria(c.text);
    EXPECT_EQ(got.kind, SearchExpr::kCondition) << c.text;
    EXPECT_EQ(got.property, c.property) << c.text;
    EXPECT_EQ(got.op, c.op) << c.text;
    EXPECT_EQ(got.value, c.value) << c.text;
  }

  // Each text breaks one rule of the grammar, such as a missing operator or value, an unknown
  // operator, an unclosed string or parenthesis, or something left over after a complete
  // condition.
  for (const char* bad : {"dc:title", "dc:title contains", "dc:title contains x", "dc:title contains \"x",
                          "dc:title like \"x\"", "dc:title == \"x\"", "a = \"1\" and", "a = \"1\" b = \"2\"",
                          "(a = \"1\"", "a = \"1\")", "* and a = \"1\"", "a exists maybe", "and a = \"1\"",
                          "()", "a ! \"1\""}) {
    try {
      parse_search_criteria(bad);
      ADD_FAILURE() << bad;
    } catch (const SoapFault& f) {
      EXPECT_EQ(f.code, 708) << bad;
      // Searching backwards from position 0 can match only there, so this tests that the message
      // starts with the text.
      EXPECT_EQ(std::string(f.what()).rfind("invalid SearchCriteria (", 0), 0u) << f.what();
    }
  }
}

// Criteria that must be refused or read at once whatever their size or shape.
TEST(ParseSearchCriteria, LimitsAndPathologicalCriteria) {
  // Exactly the permitted depth is accepted, and the parentheses leave no node of their own, so
  // the result is the bare condition. One more pair must be refused.
  std::string nested = std::string(kMaxSearchDepth, '(') + "a = \"1\"" + std::string(kMaxSearchDepth, ')');
  EXPECT_EQ(parse_search_criteria(nested).kind, SearchExpr::kCondition);
  nested = "(" + nested + ")";
  EXPECT_THROW(parse_search_criteria(nested), SoapFault);

  std::string many;
  // Each condition has a different number, since equal ones would count once and never reach the
  // limit. The condition with "x" is then the first one too many.
  for (size_t i = 0; i < kMaxSearchTerms; ++i) many += (i ? " or " : "") + std::string("a = \"") + std::to_string(i) + "\"";
  EXPECT_NO_THROW(parse_search_criteria(many));
  EXPECT_THROW(parse_search_criteria(many + " or a = \"x\""), SoapFault);
  std::string repeated = "a = \"1\"";
  for (int i = 0; i < 1000; ++i) repeated += " and a = \"1\"";  // the same condition counts once
  EXPECT_NO_THROW(parse_search_criteria(repeated));

  const size_t mib = 1 << 20;
  // About a mebibyte each. The first is well formed and is refused for its depth; the others are
  // bad grammar as well, with unclosed strings or no property to begin with.
  std::vector<std::string> texts{std::string(mib / 2, '(') + "a = \"1\"" + std::string(mib / 2, ')'),
                                 "a = \"" + std::string(mib, 'x'), std::string(mib, '"'),
                                 std::string(mib, '\\'), "a = \"" + std::string(mib, '\\')};
  std::string chain;
  while (chain.size() < mib) chain += "(a = \"1\") and ";
  // The chain ends in "and" with nothing after it, so it is refused even by a parser without
  // limits.
  texts.push_back(chain);
  for (const std::string& text : texts) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(parse_search_criteria(text), SoapFault) << text.substr(0, 40);
    // Two seconds is ample for one pass over the text, but not for a parser that rescans the rest
    // from every position, which would take around a million times a million steps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << text.substr(0, 40);
  }
}

class Search : public ::testing::Test {
 protected:
  // Runs after index_ has been built, because the members are initialised before gtest calls
  // SetUp. The settings therefore act on browsing and searching and are not in force while the
  // library is made.
  void SetUp() override {
    set_tag_views(true);
    set_enabled_optional_tags({"composer"});
  }
  library::Index index_ = search_library();
  // Looks the album up by title, which works because the titles in this library are unique. An
  // unknown title gives "?", which names no object, so the comparison using it fails.
  std::string album(const std::string& title) const {
    for (const uint64_t id : index_.albumOrder) {
      if (index_.albums.at(id).title == title) return "A:" + hex_id(id);
    }
    return "?";
  }
};

// Criteria as control points send them, in a container, with what the brute-force
// reference finds there; some rows also name what is expected, for the cases that were
// answered wrongly before (the whole library, "and" as "or", other media classes, the
// container ignored, escapes).
TEST_F(Search, CriteriaTableMatchesTheReference) {
  const std::string nine = value('R', "Quartet Nine");
  const struct Row {
    std::string container;
    std::string criteria;
    std::vector<std::string> expected;  // empty: only the reference
    // An empty list above only means that nothing was written out, so a row that must find nothing
    // has to say so here.
    bool none = false;                  // expected to find nothing
  } rows[] = {
      {"0", "upnp:class derivedfrom \"object.item.audioItem\" and upnp:artist = \"Quartet Nine\"",
       {track("/m/Quartet Nine/Album 3/01.flac"), track("/m/Quartet Nine/Album 3/02.flac"),
        track("/m/Quartet Nine/Album 3/03.flac"), track("/m/Quartet Nine/Album 3/10.flac"),
        track("/m/Quartet Nine/Hits/01.flac"), track("/m/Quartet Nine/Hits/02.flac")}},
      {"0", "upnp:class derivedfrom \"object.item.audioItem\" and upnp:album = \"hits\"",
       {track("/m/Quartet Nine/Hits/01.flac"), track("/m/Quartet Nine/Hits/02.flac")}},
      {"0", "upnp:genre = \"R&B\"",
       {value('G', "R&B"), track("/m/Quartet Nine/Hits/01.flac"), track("/m/Quartet Nine/Hits/02.flac")}},
      {"0", "upnp:class derivedfrom \"object.item.audioItem\" and dc:date >= \"2015-01-01\"", {}},
      {"0", "upnp:class derivedfrom \"object.item\" and dc:title doesNotContain \"Track\"", {}},
      {"0", "upnp:class = \"object.container.album.musicAlbum\" and upnp:artist = \"Quartet Nine\"",
       {album("Album 3"), album("Hits")}},
      {"0", "dc:title contains \"Gamma\" and upnp:album contains \"Album 3\"",
       {track("/m/Quartet Nine/Album 3/01.flac"), track("/m/Quartet Nine/Album 3/02.flac"),
        track("/m/Gamma Band/Album 30/01.flac")}},
      {"0", "upnp:album contains \"Nine\"", {}, true},
      {"0", "dc:title contains \"Hits\"", {album("Hits"), folder("/m/Quartet Nine/Hits")}},
      {"0", "upnp:class derivedfrom \"object.item.videoItem\"", {}, true},
      {"0", "upnp:class derivedfrom \"object.item.imageItem\" and dc:title contains \"a\"", {}, true},
      {nine, "upnp:class derivedfrom \"object.item.audioItem\"",
       {track("/m/Quartet Nine/Album 3/01.flac"), track("/m/Quartet Nine/Album 3/02.flac"),
        track("/m/Quartet Nine/Album 3/03.flac"), track("/m/Quartet Nine/Album 3/10.flac"),
        track("/m/Quartet Nine/Hits/01.flac"), track("/m/Quartet Nine/Hits/02.flac")}},
      {"F", "upnp:class derivedfrom \"object.item.audioItem\" and upnp:genre = \"Classical\"",
       {track("/m/Classical/Brahms/1.flac"), track("/m/Classical/Brahms/2.flac")}},
      {"F", "upnp:class derivedfrom \"object.container\"", {}},
      {album("Album 3"), "dc:title contains \"Gamma\"",
       {track("/m/Quartet Nine/Album 3/01.flac"), track("/m/Quartet Nine/Album 3/02.flac")}},
      {"0", "dc:title contains \"\\\"Quoted\\\"\"", {track("/m/Various/Summer/02.flac")}},
      {"0", "dc:title contains \"back\\\\slash\"", {track("/m/Various/Summer/03.flac")}},
      {"0", "dc:title contains \"back\\slash\"", {track("/m/Various/Summer/03.flac")}},
      {"0", "dc:title = \"&amp; literal\"", {track("/m/Various/Summer/04.flac")}},
      {"0", "upnp:class derivedfrom \"object.container.genre\" and dc:title contains \"jazz\"", {value('G', "Jazz")}},
      {"0", "dc:title contains \"ÉTÉ\"", {album("Été"), track("/m/Various/Summer/01.flac")}},
      // As control points send them.
      {"0", "(upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"gamma\")", {}},
      {"0", "(upnp:class = \"object.container.album.musicAlbum\" and dc:title contains \"album\")", {}},
      {"0", "(upnp:class = \"object.container.person.musicArtist\" and dc:title contains \"quartet\")", {nine}},
      {"0", "upnp:class derivedfrom \"object.item.audioItem\" and (dc:title contains \"o\" or upnp:album contains \"o\" "
            "or upnp:artist contains \"o\")", {}},
      {"0", "upnp:class derivedfrom \"object.container.album\" and upnp:artist contains \"nine\"", {}},
      {"0", "dc:creator contains \"ana\"", {}},
      {"0", "upnp:artist contains \"various\"", {}},
      {"0", "dc:creator = \"Various Artists\"", {album("Été")}},
      {"0", "upnp:class = \"object.item.audioItem.musicTrack\"", {}},
      {"0", "upnp:class derivedfrom \"object.item\"", {}},
      {"0", "upnp:class derivedfrom \"object.item.audioItem.musicTrack\" and upnp:genre contains \"jazz\"", {}},
      {"0", "upnp:class derivedfrom \"object.container.genre.musicGenre\"", {}},
      {"0", "upnp:class = \"object.container.storageFolder\"", {}},
      {"0", "upnp:class derivedfrom \"object.container.playlistContainer\"", {}, true},
      {"0", "upnp:class derivedfrom \"object.item.audioItem.audioBook\"", {}, true},
      {"0", "upnp:class derivedfrom \"object.item.audio\"", {}, true},
      {"0", "upnp:class = \"object.item.audioItem\"", {}, true},
      {"0", "upnp:author contains \"brahms\"", {track("/m/Classical/Brahms/1.flac"), track("/m/Classical/Brahms/2.flac")}},
      {"0", "upnp:class derivedfrom \"object.item.audioItem\" and upnp:author = \"Brahms\"", {}},
      {"0", "dc:date < \"2000\"", {album("Symphonies"), track("/m/Classical/Brahms/1.flac"),
                                   track("/m/Classical/Brahms/2.flac")}},
      {"0", "dc:date >= \"2015-01-01\" and dc:date < \"2016-01-01\"", {}},
      {"0", "upnp:originalTrackNumber = \"2\"", {}},
      {"0", "upnp:originalTrackNumber > \"1\" and upnp:originalTrackNumber <= \"3\"", {}},
      {"0", "upnp:originalTrackNumber >= \"10\"", {track("/m/Quartet Nine/Album 3/10.flac")}},
      {"0", "upnp:genre exists true", {}},
      {"0", "upnp:genre exists false and upnp:class derivedfrom \"object.item\"", {track("/m/Loose/Untitled.flac")}},
      {"0", "@refID exists false and upnp:class derivedfrom \"object.item\"", {}},
      {"0", "upnp:album != \"Hits\" and upnp:class derivedfrom \"object.item.audioItem\"", {}},
      {"0", "dc:title = \"delta\"", {track("/m/Quartet Nine/Album 3/03.flac")}},
      {"0", "dc:title = \"ÉTÉ INDIEN\"", {track("/m/Various/Summer/01.flac")}},
      {"0", "upnp:class derivedfrom \"object.container.album\" and dc:title contains \"été\"", {album("Été")}},
      {"0", "upnp:artist = \"Quartet Nine\" or upnp:artist = \"Ana\"", {}},
      {"0", "upnp:artist = \"Quartet Nine\" and upnp:genre = \"Jazz\" or upnp:genre = \"Pop\"", {}},
      {"0", "upnp:artist = \"Quartet Nine\" and (upnp:genre = \"Jazz\" or upnp:genre = \"Pop\")", {}},
      {"0", "UPNP:CLASS DERIVEDFROM \"object.item.audioItem\" AND DC:TITLE CONTAINS \"GAMMA\"", {}},
      {"0", "upnp:class=\"object.container.album.musicAlbum\"and upnp:artist=\"Various Artists\"", {album("Été")}},
      {"0", "dc:title contains \"\"", {}},
      {"0", "*", {}},
      {"", "*", {}},
      {"0", "upnp:class derivedfrom \"object.container.person\" and dc:title contains \"o\"", {}},
      {"0", "upnp:class derivedfrom \"object.container\" and dc:title contains \"hits\"", {}},
      {"0", "upnp:genre = \"r&b\" and upnp:genre = \"soul\"", {track("/m/Quartet Nine/Hits/02.flac")}},
      {"0", "upnp:class derivedfrom \"object.item.audioItem.musicTrack\" and upnp:album = \"Symphonies\" and "
            "upnp:artist contains \"orchestra\"", {}},
      {"0", "dc:title doesNotContain \"a\" and upnp:class = \"object.item.audioItem.musicTrack\"", {}},
      {"0", "upnp:artist != \"Ana\" and upnp:album = \"Été\"",
       {track("/m/Various/Summer/02.flac"), track("/m/Various/Summer/04.flac")}},
      {"0", "dc:publisher contains \"x\"", {}, true},
      {"A", "*", {}},
      {"A", "upnp:class derivedfrom \"object.item\" and dc:title contains \"symphony\"", {}},
      {"R", "upnp:class derivedfrom \"object.item\" and upnp:genre = \"Pop\"", {}},
      {"R", "upnp:class = \"object.container.album.musicAlbum\"", {}},
      {"P", "*", {}},
      {"C", "upnp:class derivedfrom \"object.container.person\"", {value('C', "Brahms")}},
      {"G", "dc:title contains \"o\"", {}},
      {value('G', "Pop"), "upnp:class derivedfrom \"object.item\" and upnp:artist = \"Bo\"", {}},
      {value('G', "Jazz"), "upnp:class = \"object.container.album.musicAlbum\"",
       {value('G', "Jazz") + ":" + album("Album 3").substr(2)}},
      {value('R', "Ana") + ":" + album("Été").substr(2), "*", {}},
      {"Y", "*", {}},
      {folder("/m/Various"), "*", {}},
      {folder("/m/Quartet Nine"), "dc:title contains \"a\"", {}},
      {"F" + hex_id(LibraryBuilder::id_of("/m")), "upnp:class derivedfrom \"object.item\" and dc:title = \"coda\"",
       {track("/m/Quartet Nine/Album 3/10.flac")}},
  };
  Reference reference(index_);
  size_t with_matches = 0;
  for (const Row& r : rows) {
    const std::string what = r.container + " [" + r.criteria + "]";
    std::vector<std::string> want;
    // The reference does not know the empty container, which Search takes as the root, so it is
    // translated here.
    for (const RefObject& o : reference.subtree(r.container.empty() ? "0" : r.container)) {
      if (Reference::holds(parse_search_criteria(r.criteria), o)) want.push_back(o.id);
    }
    if (!r.expected.empty()) {
      // Checks the reference before it is used to judge Search. The lists are compared with their
      // order, so a row must name its ids as albums, values, folders, tracks.
      EXPECT_EQ(want, r.expected) << "the reference, " << what;
    }
    if (r.none) {
      EXPECT_TRUE(want.empty()) << what;
    }
    const SoapAnswer a = search(index_, r.container, r.criteria);
    // Stops the test when the size is wrong, since the lines below read all four entries.
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].first, "Result");
    EXPECT_EQ(a[1].first, "NumberReturned");
    EXPECT_EQ(a[2].first, "TotalMatches");
    EXPECT_EQ(a[3].first, "UpdateID");
    EXPECT_EQ(object_ids(a[0].second), want) << what;
    EXPECT_EQ(a[1].second, std::to_string(want.size())) << what;
    // The number returned and the total are equal here because the whole answer was asked for; the
    // pages below tell them apart.
    EXPECT_EQ(a[2].second, std::to_string(want.size())) << what;
    EXPECT_EQ(a[0].second.rfind(std::string(kDidlHeader), 0), 0u) << what;
    if (!want.empty()) ++with_matches;
    // Every window of two is the same slice of the whole answer.
    for (size_t start = 0; start < want.size(); start += 2) {
      const SoapAnswer page = search(index_, r.container, r.criteria, std::to_string(start), "2");
      const std::vector<std::string> slice(want.begin() + start, want.begin() + std::min(want.size(), start + 2));
      EXPECT_EQ(object_ids(page[0].second), slice) << what << " from " << start;
      EXPECT_EQ(page[2].second, std::to_string(want.size())) << what;
    }
  }
  EXPECT_GT(with_matches, 60u);  // the table is not satisfied by answering nothing
}

// An object found by Search is written as Browse writes it: a track with its folder as
// parent, an album with its album-art and child count.
TEST_F(Search, ObjectsAreWrittenAsBrowseWritesThem) {
  // Cuts the frame off a BrowseMetadata answer and leaves the one object, so that several can be
  // joined inside a single frame and compared byte for byte.
  const auto metadata = [&](const std::string& id) {
    const std::string r = browse(index_, id, "BrowseMetadata")[0].second;
    return r.substr(kDidlHeader.size(), r.size() - kDidlHeader.size() - kDidlFooter.size());
  };
  // Chosen to find one object of three kinds: the album, the folder of the same name and a track,
  // in that order by rank.
  const SoapAnswer a = search(index_, "0", "dc:title = \"hits\" or dc:title = \"alpha\"");
  EXPECT_EQ(a[0].second, std::string(kDidlHeader) + metadata(album("Hits")) + metadata(folder("/m/Quartet Nine/Hits")) +
                             metadata(track("/m/Quartet Nine/Hits/01.flac")) + std::string(kDidlFooter));
  // The parent is the folder of the track, not its album and not the container searched.
  EXPECT_NE(a[0].second.find("parentID=\"" + folder("/m/Quartet Nine/Hits") + "\""), std::string::npos);
}

TEST_F(Search, FaultsAreThoseOfItsSteps) {
  // The rows go from the arguments to the container to the criteria. An id is refused with 701
  // when it is malformed, when it is well formed but names nothing, and when artist and album both
  // exist but do not belong together. A track exists but is no container, hence 710. The long
  // blank criteria would mean everything if they were short, so only their size can be at fault.
  const struct {
    std::string container, criteria, start;
    int code;
  } rows[] = {
      {"0", "*", "x", 402},
      {"Fzz", "*", "0", 701},
      {"Z", "*", "0", 701},
      {"A:0000000000000001", "*", "0", 701},
      {value('R', "Nobody"), "*", "0", 701},
      {value('R', "Ana") + ":" + album("Album 3").substr(2), "*", "0", 701},
      {track("/m/Loose/Untitled.flac"), "*", "0", 710},
      {"0", std::string(kMaxSearchCriteria + 1, ' '), "0", 708},
      {"0", "dc:title contains", "0", 708},
  };
  for (const auto& r : rows) {
    try {
      search(index_, r.container, r.criteria, r.start);
      ADD_FAILURE() << r.container;
    } catch (const SoapFault& f) {
      EXPECT_EQ(f.code, r.code) << r.container;
    }
  }
  std::string many;
  // The loop runs up to and including the limit, which makes one distinct term too many.
  for (size_t i = 0; i <= kMaxSearchTerms; ++i) many += (i ? " or " : "") + std::string("dc:title contains \"t") + std::to_string(i) + "\"";
  EXPECT_THROW(search(index_, "0", many), SoapFault);
  std::string repeated = "dc:title contains \"delta\"";
  for (size_t i = 0; i <= 4 * kMaxSearchTerms; ++i) repeated += " or dc:title contains \"delta\"";
  // More than four times the limit in copies of one term must still pass, and still find the one
  // track.
  EXPECT_EQ(search(index_, "0", repeated)[2].second, "1");  // the same term counts once
}

// The index is kept with the snapshot: a second search of the same snapshot reuses it, and
// a copy of the index (another snapshot) is searched on its own.
TEST_F(Search, EachSnapshotHasItsOwnIndex) {
  EXPECT_EQ(search(index_, "0", "dc:title = \"delta\"")[2].second, "1");
  // The copy is made after index_ has been searched. If the search index were carried over with
  // it, the edited copy would still find "delta".
  library::Index changed = index_;
  // The titles have to be changed before the first search of the copy, because that search is what
  // makes its index.
  for (auto& [id, e] : changed.entries) {
    if (e.tags.title == "Delta") e.tags.title = "Epsilon";
  }
  EXPECT_EQ(search(changed, "0", "dc:title = \"delta\"")[2].second, "0");
  EXPECT_EQ(search(changed, "0", "dc:title = \"epsilon\"")[2].second, "1");
  // The original is asked again last, to show that searching the copy did not replace its index.
  EXPECT_EQ(search(index_, "0", "dc:title = \"delta\"")[2].second, "1");
}

// Searches on many threads at once over a snapshot not yet searched: the index is made once
// and every thread gets the same answer.
TEST_F(Search, ManyThreadsAtOnceOverOneNewSnapshot) {
  // Must not be searched before the threads start, or the index would be there already and nothing
  // would be made under contention.
  const library::Index fresh = search_library();
  const std::string criteria = "upnp:class derivedfrom \"object.item\" and upnp:artist = \"Ana\"";
  // Sized before any thread runs: each thread writes its own element, and the vector does not move
  // while they do.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The number is captured by value, since the loop variable goes on changing while the thread
    // runs.
    threads.emplace_back([&, i] { results[i] = search(fresh, "0", criteria)[0].second; });
  }
  for (std::thread& t : threads) t.join();
  // One result is checked against known ids first; comparing the threads only with each other
  // would pass if all of them came back empty.
  EXPECT_EQ(object_ids(results[0]), (std::vector<std::string>{track("/m/Various/Summer/01.flac"),
                                                              track("/m/Various/Summer/03.flac")}));
  for (const std::string& r : results) EXPECT_EQ(r, results[0]);
}

TEST_F(Search, LogLines) {
  set_log_level(2, true);
  testing::internal::CaptureStderr();
  // Asks for one object of many, so the line reads "1 of" and a total. The expected text stops
  // before the total and does not depend on the size of the library.
  search(index_, "0", "*", "0", "1");
  search(index_, "0", "dc:title contains \"delta\"");
  const std::string log = testing::internal::GetCapturedStderr();
  // The level goes back before the checks, so that the tests which follow do not log at debug
  // level.
  set_log_level(1, true);
  for (const std::string& line : std::vector<std::string>{
           "[DEBUG] [cds] Search request: container=0 criteria=[*] 0+1 sort=[] filter=[] (from 10.0.0.9)\n",
           "[DEBUG] [cds] Search 0 [*] (all objects) 0+1 sort=[] filter=[] -> 1 of ",
           "[DEBUG] [cds] Search 0 [dc:title contains \"delta\"] (text) 0+0 sort=[] filter=[] -> 1 of 1 (from "
           "10.0.0.9) addresses=1 http://\n",
           "[DEBUG] [cds]   track " + track("/m/Quartet Nine/Album 3/03.flac") + "  Delta  | Quartet Nine\n"}) {
    // Each line is looked for anywhere in the log, so neither their order nor other lines between
    // them matter.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
