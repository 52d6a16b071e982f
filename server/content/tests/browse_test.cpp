// Browse over libraries made in memory: the root, Folders with one and two library folders,
// albums, tag views and classical views, the fault table, paging edges, the log lines, and
// the whole answer over HTTP read back as well-formed DIDL-Lite.
#include "server/content/content_directory.h"

#include <gtest/gtest.h>

#include <map>

#include "common/log.h"
#include "server/content/didl.h"
#include "server/content/tests/browse_fixture.h"
#include "server/content/tests/content_test_support.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"

namespace {

using contenttest::LibraryBuilder;
using contenttest::tags;

struct Answer {
  std::string result;
  uint64_t returned = 0;
  uint64_t total = 0;
};

// The two numbers are passed as text, so a test can send what a client could send, such as signs,
// blanks or nothing. The numbers of the answer are read by position: Result, NumberReturned,
// TotalMatches, UpdateID.
Answer browse(const library::Index& index, const std::string& id, const std::string& flag,
              const std::string& start = "0", const std::string& count = "0") {
  const SoapAnswer a = cds_browse(index,
                                  {{"ObjectID", id}, {"BrowseFlag", flag}, {"StartingIndex", start},
                                   {"RequestedCount", count}},
                                  {"http://10.0.0.5:9400", "10.0.0.9"});
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].first, "Result");
  EXPECT_EQ(a[3].first, "UpdateID");
  return {a[0].second, std::stoull(a[1].second), std::stoull(a[2].second)};
}

Answer children(const library::Index& index, const std::string& id, const std::string& start = "0",
                const std::string& count = "0") {
  return browse(index, id, "BrowseDirectChildren", start, count);
}

// Checks that the DIDL-Lite header and footer enclose the result and returns what lies between
// them, so the tests can compare objects from their first character.
std::string body(const Answer& a) {
  const std::string header(kDidlHeader);
  EXPECT_EQ(a.result.rfind(header, 0), 0u);
  EXPECT_EQ(a.result.substr(a.result.size() - kDidlFooter.size()), kDidlFooter);
  return a.result.substr(header.size(), a.result.size() - header.size() - kDidlFooter.size());
}

// Moves on by one character after each match, so overlapping matches would count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One library folder: two albums of one artist (one with a conductor), and a loose track
// that makes a third album.
library::Index one_folder_library() {
  // The tests below rely on its numbers: three children of the library folder, three albums, the
  // two artists Miles and Bill, and one conductor.
  LibraryBuilder b;
  b.root("/m");
  b.track("/m/Kind/1.flac", tags({.title = "So What", .album = "Kind", .date = "1959",
                                  .artists = {"Miles"}, .genres = {"Jazz"}, .track = 1}));
  b.track("/m/Kind/2.flac", tags({.title = "Blue", .album = "Kind", .date = "1959",
                                  .artists = {"Miles", "Bill"}, .genres = {"Jazz"}, .track = 2}));
  b.track("/m/Sym/1.flac", tags({.title = "Allegro", .album = "Sym", .artists = {"Miles"},
                                 .composers = {"Brahms"}, .track = 1, .conductors = {"Karajan"}}));
  b.track("/m/loose.wav");
  return contenttest::finish(b);
}

// The tag settings are global. They are set before and after each test, so that neither an earlier
// test nor a later one depends on what this one changed.
class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    set_tag_views(true);
    set_enabled_optional_tags({"composer"});
  }
  void TearDown() override {
    set_tag_views(true);
    set_enabled_optional_tags({"composer"});
  }
};

TEST_F(Browse, EmptyLibraryRoot) {
  const library::Index empty;
  const Answer meta = browse(empty, "0", "BrowseMetadata");
  // The root has the parent "-1", and its childCount of 7 is the number of views listed, not of
  // objects in the library.
  EXPECT_EQ(body(meta),
            "<container id=\"0\" parentID=\"-1\" restricted=\"1\" searchable=\"1\" childCount=\"7\">"
            "<dc:title>root</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>");
  EXPECT_EQ(meta.returned, 1u);
  EXPECT_EQ(meta.total, 1u);
  set_enabled_optional_tags({"conductor", "work"});  // classical views stay hidden while empty
  const Answer root = children(empty, "0");
  EXPECT_EQ(root.returned, 7u);
  EXPECT_EQ(root.total, 7u);
  std::string expected;
  // The whole text is compared, so the order of the views is fixed by this list as well as their
  // ids and titles.
  for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
           {"F", "Folders"}, {"A", "Albums"}, {"R", "Artists"}, {"P", "Album Artists"},
           {"G", "Genres"}, {"C", "Composers"}, {"Y", "Years"}}) {
    expected += "<container id=\"" + id + "\" parentID=\"0\" restricted=\"1\" searchable=\"1\" childCount=\"0\">"
                "<dc:title>" + title + "</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>";
  }
  EXPECT_EQ(body(root), expected);
}

// The setting only changes what the root lists and counts; a client that remembers an id from
// before still gets its answer.
TEST_F(Browse, TagViewsOffLeavesFoldersButDirectIdsAnswer) {
  const library::Index index = one_folder_library();
  set_tag_views(false);
  EXPECT_NE(body(browse(index, "0", "BrowseMetadata")).find("childCount=\"1\""), std::string::npos);
  const Answer root = children(index, "0");
  EXPECT_EQ(root.total, 1u);
  EXPECT_NE(body(root).find("<container id=\"F\" parentID=\"0\""), std::string::npos);
  EXPECT_EQ(children(index, "A").total, 3u);  // the loose track is an album of its own
  EXPECT_EQ(children(index, "R").total, 2u);
  EXPECT_EQ(browse(index, "A:" + hex_id(index.albumOrder[0]), "BrowseMetadata").returned, 1u);
}

TEST_F(Browse, ClassicalViewOfferedWhenItsTagIsOnAndItHoldsValues) {
  const library::Index index = one_folder_library();
  EXPECT_EQ(children(index, "0").total, 7u);
  // Conductor has one value in this library and choir has none, so the root grows from 7 to 8 and
  // not to 9.
  set_enabled_optional_tags({"conductor", "choir"});
  const Answer root = children(index, "0");
  EXPECT_EQ(root.total, 8u);  // conductors yes; choirs have no value
  EXPECT_NE(body(root).find("<container id=\"D\" parentID=\"0\" restricted=\"1\" searchable=\"1\" "
                            "childCount=\"1\"><dc:title>Conductors</dc:title>"),
            std::string::npos);
  const Answer d = children(index, "D");
  EXPECT_EQ(d.total, 1u);
  EXPECT_NE(body(d).find("<dc:title>Karajan</dc:title><upnp:class>object.container.person.musicArtist<"),
            std::string::npos);
}

TEST_F(Browse, OneLibraryFolderIsFoldersItself) {
  const library::Index index = one_folder_library();
  const uint64_t root = index.rootFolderIds[0];
  const Answer folders = children(index, "F");
  EXPECT_EQ(folders.total, 3u);  // Kind, Sym, loose.wav
  // The children name "F" as their parent, not "F" with the digits of the library folder, so a
  // client that climbs up arrives at the container it came from.
  EXPECT_EQ(count_of(body(folders), "parentID=\"F\""), 3u);
  // Its own id still finds it; it is written as "F" with the parent "F".
  const Answer self = browse(index, "F" + hex_id(root), "BrowseMetadata");
  // Only the opening tag is compared: position 0 of the body must hold it, with the three children
  // counted.
  EXPECT_EQ(body(self).rfind("<container id=\"F\" parentID=\"F\" restricted=\"1\" searchable=\"0\" childCount=\"3\">", 0),
            0u);
  // Tracks keep "F" + their digits; upper-case digits are read too.
  const uint64_t kind = LibraryBuilder::id_of("/m/Kind");
  // Only the digits are made upper case; the "F" in front is added later. The cast matters because
  // toupper is undefined for negative char values.
  std::string upper = hex_id(kind);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Answer tracks = children(index, "F" + upper);
  EXPECT_EQ(tracks.total, 2u);
  // However the id was asked for, the answer writes its digits in lower case, in the item's own id
  // as well as in its parentID.
  EXPECT_NE(body(tracks).find("<item id=\"F" + hex_id(LibraryBuilder::id_of("/m/Kind/1.flac")) +
                              "\" parentID=\"F" + hex_id(kind) + "\""),
            std::string::npos);
  EXPECT_NE(body(browse(index, "F" + upper, "BrowseMetadata")).find("<container id=\"F" + hex_id(kind) + "\""),
            std::string::npos);
}

TEST_F(Browse, TwoLibraryFoldersAreListedUnderFolders) {
  LibraryBuilder b;
  // With two roots "F" no longer stands for a folder of its own: each library folder appears below
  // it under "F" and its digits, titled with the last part of its path.
  const uint64_t a = b.root("/a");
  const uint64_t c = b.root("/c");
  b.track("/a/1.flac");
  b.track("/c/1.flac");
  const library::Index index = contenttest::finish(b);
  const Answer answer = children(index, "F");
  EXPECT_TRUE(contenttest::xmllint_accepts(answer.result, "two-folders"));
  const std::string folders = body(answer);
  EXPECT_EQ(folders,
            "<container id=\"F" + hex_id(a) + "\" parentID=\"F\" restricted=\"1\" searchable=\"0\" childCount=\"1\">"
            "<dc:title>a</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>"
            "<container id=\"F" + hex_id(c) + "\" parentID=\"F\" restricted=\"1\" searchable=\"0\" childCount=\"1\">"
            "<dc:title>c</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>");
}

TEST_F(Browse, AlbumsAndTagViewTree) {
  const library::Index index = one_folder_library();
  const Answer albums = children(index, "A");
  EXPECT_EQ(albums.total, 3u);
  const std::string album_id = "A:" + hex_id(index.albumOrder[0]);
  EXPECT_NE(body(albums).find("<container id=\"" + album_id + "\" parentID=\"A\""), std::string::npos);
  const Answer tracks = children(index, album_id);
  // Seen through an album, every track names the album as its parent and not the folder it lies
  // in.
  EXPECT_EQ(count_of(body(tracks), "parentID=\"" + album_id + "\""), tracks.returned);

  // Artists -> Bill -> his album -> only the track he plays on.
  const uint64_t bill = library::name_id("Bill");
  // A value's id is the view's letter and the id made from the name. The view at index 0 is the
  // one behind "R".
  const std::string value = "R:" + hex_id(bill);
  const Answer bill_albums = children(index, value);
  ASSERT_EQ(bill_albums.total, 1u);
  const uint64_t bill_album = index.views[0].values.at(bill).albumIds[0];
  // Three parts: view, value, album. The childCount is 1 although the album has two tracks,
  // because only the second one, "Blue", names Bill.
  const std::string under = value + ":" + hex_id(bill_album);
  EXPECT_NE(body(bill_albums).find("<container id=\"" + under + "\" parentID=\"" + value +
                                   "\" restricted=\"1\" searchable=\"0\" childCount=\"1\">"),
            std::string::npos);
  const Answer bill_tracks = children(index, under);
  EXPECT_EQ(bill_tracks.total, 1u);
  EXPECT_NE(body(bill_tracks).find("<dc:title>Blue</dc:title>"), std::string::npos);
  EXPECT_NE(body(bill_tracks).find("parentID=\"" + under + "\""), std::string::npos);
  EXPECT_EQ(body(browse(index, value, "BrowseMetadata")).rfind("<container id=\"" + value + "\" parentID=\"R\"", 0), 0u);
}

// Returns the fault's code and stores its message, or returns 0 and leaves the text alone when the
// request is answered.
int fault_of(const library::Index& index, const SoapArguments& in, std::string* text) {
  try {
    cds_browse(index, in, {"http://10.0.0.5:9400", "10.0.0.9"});
  } catch (const SoapFault& f) {
    *text = f.message;
    return f.code;
  }
  return 0;
}

TEST_F(Browse, FaultTable) {
  const library::Index index = one_folder_library();
  const std::string track = "F" + hex_id(LibraryBuilder::id_of("/m/loose.wav"));
  const uint64_t bill_album = index.views[0].values.at(library::name_id("Bill")).albumIds[0];
  // Ends up as the last album in order that is not Bill's. It exists, so the row using it tests
  // that an album is refused below a value it does not belong to.
  uint64_t other_album = 0;
  for (const uint64_t id : index.albumOrder) {
    if (id != bill_album) other_album = id;
  }
  const std::string meta = "BrowseMetadata";
  const std::string kids = "BrowseDirectChildren";
  // Some rows carry more than one mistake to pin the order of the checks: with both numbers bad
  // StartingIndex is reported, and with a bad count and a bad flag it is the count. The flag is
  // compared with regard to case. An id of the wrong length, one with a trailing colon and a
  // well-formed one that names nothing all give 701 with the id as it was sent, and a missing
  // ObjectID counts as empty. Asking for the children of a track gives 710 instead, since the
  // object does exist.
  const struct {
    SoapArguments in;
    int code;
    std::string text;
  } rows[] = {
      {{{"ObjectID", "0"}, {"BrowseFlag", meta}, {"StartingIndex", "abc"}, {"RequestedCount", "x"}}, 402,
       "invalid StartingIndex"},
      {{{"ObjectID", "0"}, {"BrowseFlag", "x"}, {"RequestedCount", "1x"}}, 402, "invalid RequestedCount"},
      {{{"ObjectID", "0"}, {"BrowseFlag", "browsemetadata"}}, 402, "invalid BrowseFlag"},
      {{{"ObjectID", "0"}}, 402, "invalid BrowseFlag"},
      {{{"ObjectID", "A:0123456789abcde"}, {"BrowseFlag", meta}}, 701, "no such object: A:0123456789abcde"},
      {{{"ObjectID", "A:x"}, {"BrowseFlag", meta}}, 701, "no such object: A:x"},
      {{{"ObjectID", "Z"}, {"BrowseFlag", meta}}, 701, "no such object: Z"},
      {{{"ObjectID", "F0"}, {"BrowseFlag", meta}}, 701, "no such object: F0"},
      {{{"ObjectID", "00"}, {"BrowseFlag", meta}}, 701, "no such object: 00"},
      {{{"ObjectID", ""}, {"BrowseFlag", meta}}, 701, "no such object: "},
      {{{"BrowseFlag", kids}}, 701, "no such object: "},
      {{{"ObjectID", "F0123456789abcdef"}, {"BrowseFlag", meta}}, 701, "no such object: F0123456789abcdef"},
      {{{"ObjectID", "R:" + hex_id(library::name_id("Bill")) + ":" + hex_id(other_album)}, {"BrowseFlag", meta}},
       701, "no such object: R:" + hex_id(library::name_id("Bill")) + ":" + hex_id(other_album)},
      {{{"ObjectID", "A:" + hex_id(bill_album) + ":"}, {"BrowseFlag", meta}}, 701,
       "no such object: A:" + hex_id(bill_album) + ":"},
      {{{"ObjectID", "RR"}, {"BrowseFlag", meta}}, 701, "no such object: RR"},
      {{{"ObjectID", track}, {"BrowseFlag", kids}}, 710, "not a container: " + track},
  };
  for (const auto& r : rows) {
    // Empty for each row, so a request that raises no fault fails on the text as well as on the
    // code.
    std::string text;
    EXPECT_EQ(fault_of(index, r.in, &text), r.code) << r.text;
    EXPECT_EQ(text, r.text);
  }
  // The same track is a valid object when its metadata is asked for.
  EXPECT_EQ(browse(index, track, meta).returned, 1u);
}

TEST_F(Browse, PagingEdges) {
  LibraryBuilder b;
  b.root("/m");
  for (int i = 0; i < 5; ++i) b.track("/m/" + std::to_string(i) + ".flac");
  library::Index index = contenttest::finish(b);
  // Of five children, 3+10 returns the last two, and a start at 5 or beyond returns none without a
  // fault. A start of -1 wraps to 4294967295 and so lies beyond the end too. Signs and leading
  // blanks are accepted, so " 2" and "+2" give two. Empty texts count as 0, which means all five,
  // and the oversized count is cut to 4294967295, leaving the four from index 1 on.
  const struct {
    const char* start;
    const char* count;
    uint64_t returned;
  } rows[] = {{"0", "0", 5}, {"0", "2", 2}, {"3", "10", 2}, {"4", "1", 1}, {"5", "0", 0},
              {"99", "1", 0}, {"-1", "0", 0}, {" 2", "+2", 2}, {"", "", 5}, {"1", "99999999999", 4}};
  for (const auto& r : rows) {
    const Answer a = children(index, "F", r.start, r.count);
    EXPECT_EQ(a.returned, r.returned) << r.start << "+" << r.count;
    EXPECT_EQ(a.total, 5u);
    // The number reported must match the items really written.
    EXPECT_EQ(count_of(a.result, "<item "), r.returned);
  }
  // A child without an entry is skipped and does not use up the window.
  index.entries.erase(LibraryBuilder::id_of("/m/1.flac"));
  // Four entries remain and three are still returned. The total stays 5, because it counts the
  // folder's list of children and not the entries found.
  const Answer skipped = children(index, "F", "0", "3");
  EXPECT_EQ(skipped.returned, 3u);
  EXPECT_EQ(skipped.total, 5u);
  EXPECT_EQ(children(index, "F").returned, 4u);
  EXPECT_EQ(children(index, "F", "1", "1").returned, 1u);
}

// The numbers are unsigned 32-bit values: -1 wraps to 4294967295 and -2 to 4294967294, while
// anything too large in either direction becomes 4294967295. Blanks may stand in front but not
// behind, and "0x10" is refused because only decimal digits are read. An empty text is 0, but a
// lone blank or a lone sign is a fault.
TEST(SoapIntArgument, Table) {
  const struct {
    const char* text;
    uint32_t value;
    bool fault;
  } rows[] = {{"5", 5, false},         {" 5", 5, false},      {"+7", 7, false},  {"-1", 4294967295u, false},
              {"-2", 4294967294u, false}, {"4294967296", 4294967295u, false},
              {"-99999999999", 4294967295u, false}, {"", 0, false}, {"abc", 0, true}, {"5 ", 0, true},
              {"+", 0, true},          {"0x10", 0, true},     {" ", 0, true}};
  for (const auto& r : rows) {
    try {
      // For a row that should fail, the call throws before the comparison; if it does not, the
      // next line reports the missing fault.
      EXPECT_EQ(soap_int_argument({{"N", r.text}}, "N"), r.value) << r.text;
      EXPECT_FALSE(r.fault) << r.text;
    } catch (const SoapFault& f) {
      EXPECT_TRUE(r.fault) << r.text;
      EXPECT_EQ(f.code, 402);
      EXPECT_EQ(f.message, "invalid N");
    }
  }
  // An argument that is absent altogether also reads as 0.
  EXPECT_EQ(soap_int_argument({}, "N"), 0u);
}

// The part must be exactly 16 characters long, and what number parsing accepts in base 16 may fill
// them. "0x" with 14 digits is read, a minus sign with 15 digits wraps, so -1 gives all bits set,
// and a blank and a plus with 14 digits give 15. With 15 or 17 digits, a "g" among them or nothing
// but blanks there is no value.
TEST(ParseHexId, Table) {
  const struct {
    const char* part;
    std::optional<uint64_t> value;
  } rows[] = {{"0123456789abcdef", 0x0123456789abcdefull}, {"0123456789ABCDEF", 0x0123456789abcdefull},
              {"0x23456789abcdef", 0x23456789abcdefull},   {"-000000000000001", ~0ull},
              {" +0000000000000f", 15},                     {"0123456789abcde", std::nullopt},
              {"0123456789abcdef0", std::nullopt},          {"0123456789abcdeg", std::nullopt},
              {"                ", std::nullopt},           {"0x", std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(parse_hex_id(r.part), r.value) << r.part;
  // The way back pads with zeros to the 16 digits that parse_hex_id asks for.
  EXPECT_EQ(hex_id(0xab), "00000000000000ab");
}

TEST_F(Browse, LogLines) {
  const library::Index index = one_folder_library();
  // Level 1 is INFO and level 2 is DEBUG. A metadata request is logged at both, a request for
  // children and the lines for its single objects only at DEBUG.
  for (const int level : {1, 2}) {
    set_log_level(level, true);
    testing::internal::CaptureStderr();
    browse(index, "A", "BrowseMetadata");
    children(index, "F", "0", "2");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[INFO] [cds] Browse A BrowseMetadata 0+0 sort=[] filter=[] -> 1 of 1 (from 10.0.0.9)"
                       " addresses=none\n"),
              std::string::npos) << log;
    // "0+2" is the start and the count asked for, "2 of 3" the number returned and the total.
    const std::string children_line = "[DEBUG] [cds] Browse F BrowseDirectChildren 0+2 sort=[] filter=[] -> 2 of 3";
    // Compares presence with the level, so the line must be there at level 2 and must be missing
    // at level 1.
    EXPECT_EQ(log.find(children_line) != std::string::npos, level == 2) << log;
    EXPECT_EQ(log.find("[DEBUG] [cds]   folder ") != std::string::npos, level == 2) << log;
  }
  set_log_level(2, true);
  testing::internal::CaptureStderr();
  children(index, "F" + hex_id(LibraryBuilder::id_of("/m/Kind")));
  const std::string log = testing::internal::GetCapturedStderr();
  // Both tracks of the album folder carry an address, so two are counted, with the kind they start
  // with.
  EXPECT_NE(log.find(" -> 2 of 2 (from 10.0.0.9) addresses=2 http://\n"), std::string::npos) << log;
  // Several artists of one track are joined by a semicolon and a blank.
  EXPECT_NE(log.find("[DEBUG] [cds]   track F" + hex_id(LibraryBuilder::id_of("/m/Kind/2.flac")) +
                     "  Blue  | Miles; Bill\n"),
            std::string::npos) << log;
  // Back to INFO, since this fixture resets the tag settings but not the log level.
  set_log_level(1, true);
}

// Over HTTP: each container kind's Result, unescaped once, is well-formed DIDL-Lite.
TEST_F(Browse, ResultsOverHttpAreWellFormed) {
  const library::Index built = one_folder_library();
  const uint64_t bill = library::name_id("Bill");
  const uint64_t bill_album = built.views[0].values.at(bill).albumIds[0];
  // Conductor is switched on so that the root offers "D" and the container has something to list.
  set_enabled_optional_tags({"composer", "conductor"});
  // Declared before the server, so it is destroyed after it: the library stays published for as
  // long as the server can answer. It holds a copy, and the ids are taken from the original.
  contenttest::PublishedLibrary published(built);
  contenttest::MediaTestServer server;
  auto client = server.client();
  // One id of each shape: the root, a folder, an album, a view, a value within a view and an album
  // below that value.
  const std::string ids[] = {"0", "F", "F" + hex_id(LibraryBuilder::id_of("/m/Kind")), "A",
                             "A:" + hex_id(bill_album), "R", "R:" + hex_id(bill),
                             "R:" + hex_id(bill) + ":" + hex_id(bill_album), "G", "Y", "C", "D"};
  for (const std::string& id : ids) {
    auto res = contenttest::post_action(client, "ContentDirectory", "Browse",
                                        "<ObjectID>" + id + "</ObjectID><BrowseFlag>BrowseDirectChildren"
                                        "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
                                        "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>");
    // Stops the test when no HTTP answer came at all, because the lines below read through the
    // result.
    ASSERT_TRUE(res) << id;
    ASSERT_EQ(res->status, 200) << id << res->body;
    // Reading the out-argument takes off the one layer of escaping that SOAP adds; what is left
    // must be XML in its own right.
    const SoapArguments out = soap_arguments(res->body);
    ASSERT_TRUE(out.count("Result")) << res->body;
    EXPECT_TRUE(contenttest::xmllint_accepts(out.at("Result"), "browse")) << id << "\n" << out.at("Result");
    EXPECT_NE(out.at("NumberReturned"), "0") << id;
    // A requested count of 0 sets no limit, so everything that matches must have been returned.
    EXPECT_EQ(out.at("NumberReturned"), out.at("TotalMatches")) << id;
    if (id == "0") {
      // The seven standing views and the conductors.
      EXPECT_EQ(out.at("TotalMatches"), "8");
      EXPECT_NE(out.at("Result").find("<container id=\"A\" parentID=\"0\" restricted=\"1\" searchable=\"1\" "
                                      "childCount=\"3\"><dc:title>Albums</dc:title>"),
                std::string::npos);
    }
  }
}

TEST(ContentDirectoryActions, UpdateIdCapabilitiesAndUnknownActions) {
  const SoapRequestContext context{"http://10.0.0.5:9400", "10.0.0.9"};
  EXPECT_EQ(content_directory_action("GetSystemUpdateID", {}, context),
            (SoapAnswer{{"Id", std::to_string(library::system_update_id())}}));
  EXPECT_EQ(content_directory_action("GetSearchCapabilities", {}, context),
            (SoapAnswer{{"SearchCaps",
                         "upnp:class,dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:author"}}));
  EXPECT_EQ(content_directory_action("GetSortCapabilities", {}, context), (SoapAnswer{{"SortCaps", ""}}));
  // An empty name, the wrong case, trailing text and an action that is not offered are all refused
  // alike, so names must match exactly.
  for (const char* action : {"", "browse", "Browse#x", "CreateObject"}) {
    try {
      content_directory_action(action, {}, context);
      // Reached only when the call raised no fault.
      ADD_FAILURE() << action;
    } catch (const SoapFault& f) {
      EXPECT_EQ(f.code, 401) << action;
      EXPECT_EQ(f.message, "Invalid Action");
    }
  }
  // Browse reads the published library.
  const SoapAnswer root = content_directory_action(
      "Browse", {{"ObjectID", "0"}, {"BrowseFlag", "BrowseMetadata"}}, context);
  EXPECT_EQ(root[1], (std::pair<std::string, std::string>{"NumberReturned", "1"}));
}

}  // namespace
