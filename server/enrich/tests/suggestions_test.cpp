// Local cover and genre suggestions over two-copy fixtures on disk: what is offered and
// from where, folders shared by two albums, genre votes, applying (covers copied or
// written from an embedded picture, genres filled in, a rescan asked for), targets that
// appeared meanwhile, and dismissals that outlive a restart.
#include "server/enrich/suggestions.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/tests/test_support.h"
#include "server/enrich/enrich_store.h"
#include "server/enrich/store_text.h"
#include "server/enrich/tests/enrich_fixtures.h"
#include "server/library/readers.h"
#include "server/library/scan.h"

namespace enrich {
namespace {

using enrich_testing::AlbumBuilder;

class Suggestions : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_enrich_store_for_tests();
    load_enrich_store(dir_.str("data"));
    platform::create_folders(dir_.str("data"));
  }
  void TearDown() override {
    reset_enrich_store_for_tests();
    library::reset_library_for_tests();
  }

  std::string m(const std::string& sub) const { return dir_.str("m/" + sub); }

  // The untagged album "u" (two tracks, no tags, no cover) and its tagged copy "t" with a
  // folder cover and first genres Jazz, Jazz, Rock, Unknown (one filled in).
  void two_copies(bool embedded = false) {
    const std::vector<uint64_t> u = {b_.track(m("u/1.wav")), b_.track(m("u/2.wav"))};
    std::vector<uint64_t> t;
    const char* genres[] = {"Rock", "Jazz", "Jazz", "Unknown", "Blues"};
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(i + 1);
      t.push_back(b_.track(m("t/" + n + ".flac"), {.title = "T" + n, .album = "Album", .genres = {genres[i]}}));
    }
    b_.entry(m("t/5.flac")).filledMask = library::kFilledGenres;  // filled in: no vote
    b_.entry(m("t/5.flac")).tags.genres = {"Blues"};
    if (embedded) {
      picture_ = std::string("\xff\xd8\xff\xe0 embedded picture", 20);
      const std::string file = std::string(40, 'x') + picture_ + "tail";
      dir_.put("m/t/1.flac", file);
      library::Entry& e = b_.entry(m("t/1.flac"));
      e.tags.pictureOffset = 40;
      e.tags.pictureLength = static_cast<uint32_t>(picture_.size());
      e.tags.pictureType = "jpg";
      e.fileSize = file.size();
    } else {
      dir_.put("m/t/folder.png", "PNG bytes");
      library::Entry& f = b_.entry(m("t"));
      f.coverPath = utf8_to_wide(m("t/folder.png"));
      f.coverType = "png";
    }
    b_.album("Album [24-96]", "Artist", u);
    b_.album("Album (FLAC)", "Artist", t);
    dir_.put("m/u/1.wav", "");
  }

  std::vector<LocalSuggestion> suggestions() {
    const auto albums = list_keyed_albums(b_.index());
    std::lock_guard<std::mutex> lock(enrich_mutex);
    return local_suggestions(b_.index(), albums);
  }

  std::string key_u() const { return m("u/1.wav"); }

  testsupport::TempDir dir_;
  AlbumBuilder b_;
  std::string picture_;
};

TEST_F(Suggestions, TwoCopiesGiveACoverAndAGenre) {
  two_copies();
  const auto s = suggestions();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, "cover:" + key_u());
  EXPECT_EQ(s[0].album, "Album [24-96] - Artist");
  EXPECT_EQ(s[0].folder, m("u"));
  EXPECT_EQ(s[0].coverExt, "png");
  EXPECT_EQ(s[0].from, m("t/folder.png"));
  EXPECT_EQ(s[0].targets, std::vector<std::string>{m("u/Cover.png")});
  EXPECT_EQ(s[0].coverNow, "");
  EXPECT_EQ(s[1].id, "genre:" + key_u());
  EXPECT_EQ(s[1].genre, "Jazz");  // reached 2 first; Unknown and the filled-in Blues do not vote
  EXPECT_EQ(s[1].from, m("t"));
  EXPECT_EQ(s[1].genreTracks.size(), 2u);
}

TEST_F(Suggestions, SharedFoldersAndGenresThatDoNotCount) {
  // Two different albums in one folder: no cover for them, and they are no source.
  b_.album("Album", "Artist", {b_.track(m("mixed/1.wav"))});
  b_.album("Other", "Artist", {b_.track(m("mixed/2.wav"))});
  b_.album("Album", "Artist", {b_.track(m("src/1.wav"), {.genres = {"Jazz"}})});
  b_.entry(m("src")).coverPath = utf8_to_wide(m("src/cover.jpg"));
  b_.album("Other", "Artist", {b_.track(m("src2/1.wav"), {.genres = {"Pop"}})});
  // An album whose copy only has placeholder or punctuation genres.
  b_.album("Lone", "X", {b_.track(m("lone/1.wav"))});
  b_.album("Lone", "X", {b_.track(m("lone2/1.wav"), {.genres = {"OTHER"}}), b_.track(m("lone2/2.wav"), {.genres = {"?!"}})});
  std::vector<std::string> ids;
  for (const auto& s : suggestions()) ids.push_back(s.id);
  // The mixed albums still get the genres of their copies, but no cover; the other copies
  // have no cover to give, and lone's copy only placeholder genres.
  EXPECT_EQ(ids, (std::vector<std::string>{"genre:" + m("mixed/1.wav"), "genre:" + m("mixed/2.wav")}));
}

TEST_F(Suggestions, ApplyCopiesTheCoverFillsTheGenreAndAsksForARescan) {
  two_copies();
  b_.publish();
  const uint64_t gen = filled_in_generation();
  std::string message;
  ASSERT_TRUE(apply_local_suggestions({"cover:" + key_u(), "genre:" + key_u(), "genre:/nothing"}, &message));
  EXPECT_EQ(message, "1 cover(s) copied, 1 genre(s) filled");
  EXPECT_EQ(platform::read_file(m("u/Cover.png")).value_or(""), "PNG bytes");
  EXPECT_EQ(filled_in_generation(), gen + 1);
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    ASSERT_EQ(filled_in_tags.size(), 2u);
    EXPECT_EQ(filled_in_tags.at(store_key_of_path(m("u/2.wav"))).genres, std::vector<std::string>{"Jazz"});
  }
  EXPECT_TRUE(library::library_status().scanning);  // the rescan is asked for
  EXPECT_NE(platform::read_file(dir_.str("data/enrich.dat")).value_or("").find("\tJazz\t"), std::string::npos);
}

TEST_F(Suggestions, AnEmbeddedPictureIsWrittenAsTheCover) {
  two_copies(true);
  b_.publish();
  std::string message;
  ASSERT_TRUE(apply_local_suggestions({"cover:" + key_u()}, &message));
  EXPECT_EQ(message, "1 cover(s) copied, 0 genre(s) filled");
  EXPECT_EQ(platform::read_file(m("u/Cover.jpg")).value_or(""), picture_);
}

TEST_F(Suggestions, ATargetThatAppearedMeanwhileIsKept) {
  two_copies();
  b_.publish();
  for (const char* name : {"cover.png", "Cover.png"}) {  // either spelling is the same cover
    dir_.put(std::string("m/u/") + name, "mine");
    std::string message;
    ASSERT_TRUE(apply_local_suggestions({"cover:" + key_u()}, &message));
    EXPECT_EQ(message, "0 cover(s) copied, 0 genre(s) filled; " + m("u/Cover.png") + ": not written (error 80)") << name;
    EXPECT_EQ(platform::read_file(m(std::string("u/") + name)).value_or(""), "mine");
    ASSERT_TRUE(platform::delete_file(m(std::string("u/") + name)));
  }
  EXPECT_FALSE(library::library_status().scanning);  // nothing changed: no rescan
}

TEST_F(Suggestions, DismissalsOutliveARestart) {
  two_copies();
  // An album whose key holds a colon.
  b_.album("Colon", "C", {b_.track(m("a:b/1.wav"))});
  b_.album("Colon", "C", {b_.track(m("a:b2/1.wav"), {.genres = {"Pop"}})});
  b_.entry(m("a:b2")).coverPath = utf8_to_wide(m("a:b2/c.jpg"));
  b_.publish();
  ASSERT_EQ(suggestions().size(), 4u);
  std::string message;
  ASSERT_TRUE(dismiss_suggestions({"cover:" + key_u(), "genre:" + key_u(), "cover:" + m("a:b/1.wav"), "bogus",
                                   "other:" + key_u(), "cover:/no/such/album.wav"},
                                  &message));
  EXPECT_EQ(message, "6 item(s) will not be offered again");
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    EXPECT_EQ(enrich_albums.size(), 2u);  // no record for a key that names no album
    EXPECT_EQ(enrich_albums.count("/no/such/album.wav"), 0u);
  }
  // A restart reads the flags back.
  reset_enrich_store_for_tests();
  load_enrich_store(dir_.str("data"));
  const auto left = suggestions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "genre:" + m("a:b/1.wav"));
}

TEST_F(Suggestions, DescribeCoverAndFolderImages) {
  two_copies();
  const auto albums = list_keyed_albums(b_.index());
  std::string cover, genre;
  describe_cover(b_.index(), albums[1], &cover, &genre);
  EXPECT_EQ(cover, "folder.png");
  EXPECT_EQ(genre, "Rock");
  b_.entry(m("u/1.wav")).tags.genres = {"Jazz"};
  b_.entry(m("u/1.wav")).filledMask = library::kFilledGenres;
  describe_cover(b_.index(), list_keyed_albums(b_.index())[0], &cover, &genre);
  EXPECT_EQ(cover, "");
  EXPECT_EQ(genre, "Jazz (filled in by the server)");

  dir_.put("m/u/cover.jpg", "c");
  EXPECT_TRUE(folder_image_exists(albums[0], "Cover.jpg"));
  EXPECT_TRUE(folder_image_exists(albums[0], "cover.jpg"));
  EXPECT_FALSE(folder_image_exists(albums[0], "folder.jpg"));
}

}  // namespace
}  // namespace enrich
