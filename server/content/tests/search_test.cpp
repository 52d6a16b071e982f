// ContentDirectory Search over a library made in memory: the criteria reader against its
// patterns, the edge table (browse-like answers, all tracks, playlists, text terms on
// albums, artists and tracks, case, entities, paging), the log lines, and criteria of
// 1 MiB or pathological form answered or refused at once.
#include "server/content/search.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/log.h"
#include "server/content/content_directory.h"
#include "server/content/didl.h"
#include "server/content/tests/browse_fixture.h"
#include "server/host/server_log.h"

namespace {

using contenttest::LibraryBuilder;
using contenttest::tags;

const SoapRequestContext kContext{"http://10.0.0.5:9400", "10.0.0.9"};

library::Index search_library() {
  LibraryBuilder b;
  b.root("/m");
  b.track("/m/Kind/1.flac", tags({.title = "So What", .album = "Kind of Blue", .artists = {"Miles"},
                                  .genres = {"Jazz"}, .track = 1}));
  b.track("/m/Kind/2.flac", tags({.title = "Blue in Green", .album = "Kind of Blue",
                                  .artists = {"Miles", "Bill"}, .genres = {"Jazz"}, .track = 2}));
  b.track("/m/Love/1.flac", tags({.title = "LOVE me", .album = "Songs", .artists = {"Ella"}, .track = 1}));
  b.track("/m/Love/2.flac", tags({.title = "Night", .album = "Songs", .artists = {"Ella"},
                                  .composers = {"Lovelock"}, .track = 2}));
  b.track("/m/Love/3.flac", tags({.title = "Dày Öl", .album = "Songs", .artists = {"Ella"}, .track = 3}));
  return contenttest::finish(b);
}

SoapAnswer search(const library::Index& index, const std::string& container, const std::string& criteria,
                  const std::string& start = "0", const std::string& count = "0") {
  return cds_search(index,
                    {{"ContainerID", container},
                     {"SearchCriteria", criteria},
                     {"StartingIndex", start},
                     {"RequestedCount", count}},
                    kContext);
}

SoapAnswer browse_children(const library::Index& index, const std::string& id) {
  return cds_browse(index,
                    {{"ObjectID", id}, {"BrowseFlag", "BrowseDirectChildren"}, {"StartingIndex", "0"},
                     {"RequestedCount", "0"}},
                    kContext);
}

// The ids of the objects of a Result, in order.
std::vector<std::string> object_ids(const std::string& result) {
  std::vector<std::string> ids;
  for (size_t at = result.find(" id=\""); at != std::string::npos; at = result.find(" id=\"", at + 1)) {
    const size_t start = at + 5;
    ids.push_back(result.substr(start, result.find('"', start) - start));
  }
  return ids;
}

std::string track(const std::string& path) { return "F" + hex_id(LibraryBuilder::id_of(path)); }

TEST(ReadSearchCriteria, Table) {
  const struct {
    const char* criteria;
    const char* cls;
    std::vector<std::string> terms;
  } rows[] = {
      {"*", "", {}},
      {"upnp:class derivedfrom \"object.container.album\"", "object.container.album", {}},
      {"upnp:class=\"object.item\"", "object.item", {}},
      {"UPNP:CLASS DERIVEDFROM \"object.container.album\" AND DC:TITLE CONTAINS \"x\"", "object.container.album", {"x"}},
      {"upnp:class = \"\" or upnp:class = \"b\"", "b", {}},  // an empty class does not match
      {"upnp:class derivedfrom \"a", "", {}},
      {"dc:title contains \"a\" and upnp:artist contains \"b\"", "", {"a", "b"}},
      {"dc:title contains \"\"", "", {""}},
      {"dc:titlecontains \"a\"", "", {}},
      {"dc:title  contains\t\"a\" upnp:genre contains \"c\" dc:date contains \"d\"", "", {"a", "c"}},
      {"upnp:album contains \"a\"b\" upnp:author contains \"q\"", "", {"a", "q"}},
      {"dc:creator contains \"dc:title contains \"x\"\"", "", {"dc:title contains "}},
      {"upnp:class derivedfrom \"object.item\" and (dc:title contains \"lo\")", "object.item", {"lo"}},
  };
  for (const auto& r : rows) {
    const SearchCriteria c = read_search_criteria(r.criteria);
    EXPECT_EQ(c.classText, r.cls) << r.criteria;
    EXPECT_EQ(c.terms, r.terms) << r.criteria;
  }
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override { set_tag_views(true); }
  library::Index index_ = search_library();
};

TEST_F(Search, EdgeTable) {
  const std::string songs_album = "A:" + hex_id(index_.albumOrder[1]);
  const std::string artist_ella = "R:" + hex_id(library::name_id("Ella"));
  const struct {
    std::string container;
    std::string criteria;
    std::string browse_of;  // the answer is that of Browse of this id; empty: ids below
    std::vector<std::string> ids;
  } rows[] = {
      {"0", "*", "", {track("/m/Kind/1.flac"), track("/m/Kind/2.flac"), track("/m/Love/1.flac"),
                      track("/m/Love/2.flac"), track("/m/Love/3.flac")}},
      {"", "*", "", {track("/m/Kind/1.flac"), track("/m/Kind/2.flac"), track("/m/Love/1.flac"),
                     track("/m/Love/2.flac"), track("/m/Love/3.flac")}},
      {"A", "*", "A", {}},
      {"0", "upnp:class derivedfrom \"object.container.person.musicArtist\"", "R", {}},
      {"A", "upnp:class derivedfrom \"object.container.person.musicArtist\"", "R", {}},
      {artist_ella, "upnp:class derivedfrom \"object.container.album\"", "A", {}},
      {"0", "upnp:class = \"object.container.genre.musicGenre\"", "G", {}},
      {"0", "upnp:class = \"object.container.storageFolder\"", "F", {}},
      {"0", "upnp:class = \"object.container.playlistContainer\"", "", {}},
      {"0", "upnp:class derivedfrom \"object.item.audioItem\" and dc:title contains \"love\"", "",
       {track("/m/Love/1.flac"), track("/m/Love/2.flac")}},  // the title, and the composer Lovelock
      {"A", "dc:title contains \"GREEN\" or upnp:artist contains \"bill\"", "", {track("/m/Kind/2.flac")}},
      {"0", "dc:title contains \"so what\" or upnp:artist contains \"ella\"", "",
       {track("/m/Kind/1.flac"), track("/m/Love/1.flac"), track("/m/Love/2.flac"), track("/m/Love/3.flac")}},
      {"0", "dc:title contains \"\"", "", {track("/m/Kind/1.flac"), track("/m/Kind/2.flac"),
                                           track("/m/Love/1.flac"), track("/m/Love/2.flac"),
                                           track("/m/Love/3.flac")}},
      {"0", "dc:title contains \"&#x4E;ight\"", "", {track("/m/Love/2.flac")}},
      {"0", "dc:title contains \"DÀY öL\"", "", {track("/m/Love/3.flac")}},
      {"0", "UPNP:CLASS DERIVEDFROM \"object.container.album\" AND DC:TITLE CONTAINS \"blue\"", "",
       {"A:" + hex_id(index_.albumOrder[0])}},
      {"0", "upnp:class derivedfrom \"object.container.album\" and dc:title contains \"ELLA\"", "", {songs_album}},
      {"0", "upnp:class derivedfrom \"OBJECT.CONTAINER.ALBUM\" and dc:title contains \"blue\"", "", {}},
      {"0", "upnp:class derivedfrom \"object.container.person\" and dc:creator contains \"i\"", "",
       {"R:" + hex_id(library::name_id("Bill")), "R:" + hex_id(library::name_id("Miles"))}},
      {"0", "upnp:class = \"object.container.genre\" and dc:title contains \"jazz\"", "", {}},
      {"0", "upnp:class = \"object.container.playlistContainer\" and dc:title contains \"a\"", "", {}},
  };
  for (const auto& r : rows) {
    const SoapAnswer a = search(index_, r.container, r.criteria);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].first, "Result");
    EXPECT_EQ(a[1].first, "NumberReturned");
    EXPECT_EQ(a[2].first, "TotalMatches");
    EXPECT_EQ(a[3].first, "UpdateID");
    const std::string what = r.container + " [" + r.criteria + "]";
    if (!r.browse_of.empty()) {
      EXPECT_EQ(a, browse_children(index_, r.browse_of)) << what;
      continue;
    }
    EXPECT_EQ(object_ids(a[0].second), r.ids) << what;
    EXPECT_EQ(a[1].second, std::to_string(r.ids.size())) << what;
    EXPECT_EQ(a[2].second, std::to_string(r.ids.size())) << what;
    EXPECT_EQ(a[0].second.rfind(std::string(kDidlHeader), 0), 0u) << what;
  }
}

TEST_F(Search, TracksCarryTheirFolderAsParentAndArePaged) {
  const SoapAnswer a = search(index_, "0", "dc:title contains \"e\"", "1", "2");
  const std::vector<std::string> ids = object_ids(a[0].second);
  EXPECT_EQ(a[1].second, "2");
  EXPECT_EQ(a[2].second, "5");  // every track: the album Kind of Blue, or the artist Ella
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], track("/m/Kind/2.flac"));
  EXPECT_NE(a[0].second.find("parentID=\"" + track("/m/Kind") + "\""), std::string::npos);
  EXPECT_EQ(search(index_, "0", "dc:title contains \"e\"", "9", "2")[1].second, "0");
}

TEST_F(Search, FaultsAreThoseOfItsSteps) {
  const struct {
    std::string container, criteria, start;
    int code;
  } rows[] = {
      {"0", "*", "x", 402},
      {"Fzz", "*", "0", 701},
      {track("/m/Kind/1.flac"), "*", "0", 710},
      {"0", std::string(kMaxSearchCriteria + 1, ' '), "0", 708},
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
  for (size_t i = 0; i <= kMaxSearchTerms; ++i) many += "dc:title contains \"t" + std::to_string(i) + "\" or ";
  EXPECT_THROW(search(index_, "0", many), SoapFault);
  std::string repeated;
  for (size_t i = 0; i <= 4 * kMaxSearchTerms; ++i) repeated += "dc:title contains \"love\" or ";
  EXPECT_EQ(search(index_, "0", repeated)[2].second, "2");  // the same term counts once
}

// Criteria the reader must get through in one pass: long runs of openers without a close,
// deep nesting, a megabyte of near-matches. Each is read well within a second.
TEST(ReadSearchCriteria, PathologicalCriteriaAreReadInLinearTime) {
  const size_t mib = 1 << 20;
  std::vector<std::string> texts;
  std::string openers;
  while (openers.size() < mib) openers += "upnp:class=\"dc:title contains \"";
  texts.push_back(openers.substr(0, mib));
  texts.push_back(std::string(mib / 2, '(') + "dc:title contains \"x\"" + std::string(mib / 2, ')'));
  std::string near;
  while (near.size() < mib) near += "dc:title contains ";
  texts.push_back(near);
  texts.push_back("upnp:class = \"" + std::string(mib, 'a'));
  texts.push_back(std::string(mib, '"'));
  for (const std::string& text : texts) {
    const auto start = std::chrono::steady_clock::now();
    const SearchCriteria c = read_search_criteria(text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << text.substr(0, 40);
    EXPECT_LE(c.terms.size(), text.size() / 20);
  }
}

TEST_F(Search, LogLines) {
  set_log_level(2, true);
  testing::internal::CaptureStderr();
  search(index_, "0", "*");
  search(index_, "A", "*");
  search(index_, "0", "dc:title contains \"night\"");
  const std::string log = testing::internal::GetCapturedStderr();
  set_log_level(1, true);
  for (const std::string& line : std::vector<std::string>{
           "[DEBUG] [cds] Search request: container=0 criteria=[*] 0+0 sort=[] filter=[] (from 10.0.0.9)\n",
           "[DEBUG] [cds] Search 0 [*] (all tracks) 0+0 sort=[] filter=[] -> 5 of 5 (from 10.0.0.9) addresses=5 http://\n",
           "[DEBUG] [cds] Search A [*] -> answered as Browse\n",
           "[DEBUG] [cds] Browse A BrowseDirectChildren 0+0 sort=[] filter=[] -> 2 of 2",
           "[DEBUG] [cds] Search 0 [dc:title contains \"night\"] (text) 0+0 sort=[] filter=[] -> 1 of 1 (from 10.0.0.9)",
           "[DEBUG] [cds]   track " + track("/m/Love/2.flac") + "  Night  | Ella\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
