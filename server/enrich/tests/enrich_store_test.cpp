// The enrichment store's file: a golden enrich.dat written, read back and written again
// byte for byte; field escapes and lists; damaged and short lines; the migration of an
// older revision; a failed replace; set_album_state; a writer killed at random moments.
#include "server/enrich/enrich_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/text_unicode.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "server/enrich/store_text.h"

namespace enrich {
namespace {

class EnrichStore : public ::testing::Test {
 protected:
  void SetUp() override { reset_enrich_store_for_tests(); }
  void TearDown() override { reset_enrich_store_for_tests(); }

  std::string dat() const { return dir_.file("enrich.dat"); }
  std::string file_text() const { return platform::read_file(dat()).value_or("<missing>"); }
  void load() { load_enrich_store(dir_.str()); }
  void save() {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    save_enrich_store();
  }

  testsupport::TempDir dir_;
};

// A store with every kind of line and every escape: keys and texts with tab, LF, CR and
// backslash, lists of several, one and no items, states that are stored as 0.
void fill_golden_store() {
  filled_in_gen = 7;
  EnrichAlbum& a = enrich_albums["/music/a\tb/01.wav"];
  a.state = kAlbumChoose;
  a.message = "2 releases\nfound \\ here\r";
  a.chosen = "mbid-1";
  a.lengthsAgree = true;
  a.candidates.push_back({.id = "mbid-1", .title = "Title", .artist = "Artist", .year = "1999",
                          .country = "GB", .label = "Label", .how = "barcode", .trackCount = 12,
                          .barcode = "0123"});
  a.candidates.push_back({.id = "mbid-2", .title = "T2", .how = "title", .trackCount = 3});
  a.planned[u"/music/a\tb/01.wav"] = {.title = "One", .album = "Alb", .date = "1999",
                                      .artists = {"X", "Y"}, .albumArtists = {"X"}, .genres = {},
                                      .composers = {"C\\D"}, .track = 1, .disc = 2};
  EnrichAlbum& b = enrich_albums["/music/b/01.flac"];
  b.state = kAlbumBusy;
  b.message = "looking up";
  b.coverDismissed = true;
  b.genreDismissed = true;
  filled_in_tags[u"/music/\u00e9t\u00e9/01.wav"] = {.title = "\u00c9t\u00e9", .genres = {"Jazz"}, .track = 3};
  filled_in_tags[u"/music/b/01.flac"] = {.album = "B", .artists = {"A\tB", "C"}};
}

const char* const kGolden =
    "# Orvel Dravik Media Server - filled-in tags (do not edit)\n"
    "V\t7\n"
    "R\t3\n"
    "A\t/music/a\\tb/01.wav\t3\t2 releases\\nfound \\\\ here\\r\tmbid-1\t1\t0\t0\n"
    "C\t/music/a\\tb/01.wav\tmbid-1\tTitle\tArtist\t1999\tGB\tLabel\t12\tbarcode\t0123\n"
    "C\t/music/a\\tb/01.wav\tmbid-2\tT2\t\t\t\t\t3\ttitle\t\n"
    "P\t/music/a\\tb/01.wav\t/music/a\\tb/01.wav\tOne\tAlb\t1999\tX\x1fY\tX\t\tC\\\\D\t1\t2\n"
    "A\t/music/b/01.flac\t0\tlooking up\t\t0\t1\t1\n"
    "T\t/music/b/01.flac\t\tB\t\tA\\tB\x1f" "C\t\t\t\t0\t0\n"
    "T\t/music/\xc3\xa9t\xc3\xa9/01.wav\t\xc3\x89t\xc3\xa9\t\t\t\t\tJazz\t\t3\t0\n";

TEST_F(EnrichStore, GoldenFileWrittenReadAndWrittenAgainByteForByte) {
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    fill_golden_store();
    enrich_store_path = dat();
    save_enrich_store();
  }
  ASSERT_EQ(file_text(), kGolden);
  reset_enrich_store_for_tests();
  load();
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    EXPECT_EQ(filled_in_gen, 7u);
    ASSERT_EQ(enrich_albums.size(), 2u);
    const EnrichAlbum& a = enrich_albums.at("/music/a\tb/01.wav");
    EXPECT_EQ(a.message, "2 releases\nfound \\ here\r");
    ASSERT_EQ(a.candidates.size(), 2u);
    EXPECT_EQ(a.candidates[0].barcode, "0123");
    EXPECT_EQ(a.candidates[0].trackCount, 12);
    EXPECT_EQ(a.candidates[0].how, "barcode");
    const TagRecord& p = a.planned.at(u"/music/a\tb/01.wav");
    EXPECT_EQ(p.artists, (std::vector<std::string>{"X", "Y"}));
    EXPECT_TRUE(p.genres.empty());
    EXPECT_EQ(p.composers, std::vector<std::string>{"C\\D"});
    EXPECT_EQ(p.disc, 2u);
    const EnrichAlbum& b = enrich_albums.at("/music/b/01.flac");
    EXPECT_EQ(b.state, kAlbumNone);  // busy is not kept
    EXPECT_TRUE(b.coverDismissed && b.genreDismissed && !b.lengthsAgree);
    EXPECT_EQ(filled_in_tags.at(u"/music/b/01.flac").artists, (std::vector<std::string>{"A\tB", "C"}));
  }
  ASSERT_TRUE(platform::delete_file(dat()));
  save();
  EXPECT_EQ(file_text(), kGolden);
  EXPECT_FALSE(platform::path_exists(dat() + ".tmp"));
}

// A path that is not UTF-8 (a Latin-1 folder name) is stored as its bytes and read back as
// the same key, so its filled-in tags survive a restart.
TEST_F(EnrichStore, KeysThatAreNotUtf8KeepTheirBytes) {
  const std::u16string key = path_to_wide("/music/caf\xe9/01.wav");
  {
    std::lock_guard<std::mutex> lock(enrich_mutex);
    filled_in_tags[key] = {.title = "One"};
    enrich_store_path = dat();
    save_enrich_store();
  }
  EXPECT_NE(file_text().find("T\t/music/caf\xe9/01.wav\tOne\t"), std::string::npos) << file_text();
  reset_enrich_store_for_tests();
  load();
  std::lock_guard<std::mutex> lock(enrich_mutex);
  ASSERT_EQ(filled_in_tags.count(key), 1u);
  EXPECT_EQ(filled_in_tags.at(key).title, "One");
}

TEST_F(EnrichStore, FieldHelpers) {
  const struct { std::string text; std::string escaped; } fields[] = {
      {"plain", "plain"}, {"a\tb\nc\rd\\e", "a\\tb\\nc\\rd\\\\e"}, {"", ""}, {"\\", "\\\\"},
  };
  for (const auto& f : fields) {
    EXPECT_EQ(escape_store_field(f.text), f.escaped);
    EXPECT_EQ(unescape_store_field(f.escaped), f.text);
  }
  EXPECT_EQ(unescape_store_field("a\\qb\\"), "aqb\\");  // other byte; a trailing backslash stays
  EXPECT_EQ(split_text("", '\t').size(), 0u);
  EXPECT_EQ(split_text("a\t\tb\t", '\t'), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(join_list({}, ","), "");
  EXPECT_EQ(join_list({"a", "", "b"}, ","), "a,,b");
  EXPECT_EQ(album_state_name(4), std::string("preview"));
  EXPECT_EQ(album_state_name(9), std::string("discarded"));
  EXPECT_EQ(album_state_name(10), std::string("none"));
  EXPECT_EQ(album_state_name(-1), std::string("none"));
  for (const char* g : {"", "Unknown", "OTHER", "- ? -", "<unknown>", " other "}) EXPECT_TRUE(is_placeholder_genre(g)) << g;
  for (const char* g : {"Jazz", "Unknown Pleasures", "Other Music", "\xc3\x89lectro"}) EXPECT_FALSE(is_placeholder_genre(g)) << g;
  std::u16string w = u"/Music/\u00c9T\u00c9.WAV";
  EXPECT_EQ(lower_case_wide(w), u"/music/\u00e9t\u00e9.wav");
}

// Lines read on their own after a valid header.
TEST_F(EnrichStore, DamagedAndShortLines) {
  const std::string head = "V\t3\nR\t3\n";
  const std::string tag9 = "\tt\ta\td\tar\taa\tg\tc\t1\t2";
  dir_.put("enrich.dat",
           head +
               "T\t/x/ten" + "\tt\ta\td\tar\taa\tg\tc\t1\n"             // 10 fields: ignored
               "T\t/X/Case" + tag9 + "\r\n"                             // CR LF like LF
               "TT\t/x/long-kind" + tag9 + "\n"                         // kind of two characters
               "Q\tunknown\n"
               "A\tk\t5\tmsg\tch\ttrue\t01\t1\n"                        // flags: only "1" is true
               "A\tshort\t5\tmsg\tch\t1\t1\n"                           // 7 fields
               "C\tk\tid\tt\tar\ty\tc\tl\t7\thow\n"                     // 10 fields: no barcode
               "C\tk\tid2\tt\tar\ty\tc\tl\tx7\thow\tbar\n"              // number not a number
               "P\tk\t/x/p\tt\ta\td\tar\taa\tg\tc\t1\n"                 // 11 fields: ignored
               "P\tk\t/X/P2" + tag9 + "\n"
               "T\t/x/sep\t\t\t\t\x1f\t\t\t\t0\t0\n");                  // one empty item... and two
  load();
  std::lock_guard<std::mutex> lock(enrich_mutex);
  EXPECT_EQ(filled_in_tags.count(u"/x/ten"), 0u);
  ASSERT_EQ(filled_in_tags.count(u"/x/case"), 1u);  // keys are lower-cased
  EXPECT_EQ(filled_in_tags.at(u"/x/case").disc, 2u);
  EXPECT_EQ(filled_in_tags.count(u"/x/long-kind"), 0u);
  EXPECT_EQ(filled_in_tags.at(u"/x/sep").artists, (std::vector<std::string>{"", ""}));
  ASSERT_EQ(enrich_albums.size(), 1u);
  const EnrichAlbum& k = enrich_albums.at("k");
  EXPECT_EQ(k.state, kAlbumNotFound);
  EXPECT_FALSE(k.lengthsAgree);
  EXPECT_FALSE(k.coverDismissed);
  EXPECT_TRUE(k.genreDismissed);
  ASSERT_EQ(k.candidates.size(), 2u);
  EXPECT_EQ(k.candidates[0].barcode, "");
  EXPECT_EQ(k.candidates[0].trackCount, 7);
  EXPECT_EQ(k.candidates[1].trackCount, 0);
  EXPECT_EQ(k.candidates[1].barcode, "bar");
  EXPECT_EQ(k.planned.size(), 1u);
  EXPECT_EQ(k.planned.count(u"/x/p2"), 1u);
  EXPECT_EQ(filled_in_gen, 3u);  // a revision-3 file is not rewritten
}

TEST_F(EnrichStore, OlderRevisionKeepsItsFilledInTagsOnly) {
  for (const std::string revision : {"R\t2\n", ""}) {
    reset_enrich_store_for_tests();
    dir_.put("enrich.dat",
             "# old\nV\t41\n" + revision +
                 "A\t/m/a/1.wav\t7\tused\t\t0\t0\t0\n"
                 "C\t/m/a/1.wav\tid\tt\tar\ty\tc\tl\t7\thow\n"
                 "P\t/m/a/1.wav\t/m/a/1.wav\tt\ta\td\tar\taa\tg\tc\t1\t0\n"
                 "T\t/m/a/1.wav\tOne\tA\t\t\t\tUnknown\x1fRock\t\t1\t0\n"
                 "T\t/m/a/2.wav\tTwo\tA\t\t\t\tRock\x1fUnknown\t\t2\t0\n"
                 "T\t/m/a/3.wav\tThree\tA\t\t\t\t(other)\t\t3\t0\n");
    load();
    {
      std::lock_guard<std::mutex> lock(enrich_mutex);
      EXPECT_TRUE(enrich_albums.empty());
      EXPECT_EQ(filled_in_gen, 42u);
      EXPECT_TRUE(filled_in_tags.at(u"/m/a/1.wav").genres.empty());
      EXPECT_EQ(filled_in_tags.at(u"/m/a/2.wav").genres, (std::vector<std::string>{"Rock", "Unknown"}));
      EXPECT_TRUE(filled_in_tags.at(u"/m/a/3.wav").genres.empty());
      EXPECT_EQ(filled_in_tags.at(u"/m/a/3.wav").title, "Three");
    }
    EXPECT_EQ(file_text(),
              "# Orvel Dravik Media Server - filled-in tags (do not edit)\nV\t42\nR\t3\n"
              "T\t/m/a/1.wav\tOne\tA\t\t\t\t\t\t1\t0\n"
              "T\t/m/a/2.wav\tTwo\tA\t\t\t\tRock\x1fUnknown\t\t2\t0\n"
              "T\t/m/a/3.wav\tThree\tA\t\t\t\t\t\t3\t0\n")
        << revision;
  }
  // No file at all: an empty store, nothing written.
  reset_enrich_store_for_tests();
  ASSERT_TRUE(platform::delete_file(dat()));
  load();
  EXPECT_FALSE(platform::path_exists(dat()));
  EXPECT_EQ(filled_in_generation(), 0u);
}

TEST_F(EnrichStore, AFailedReplaceKeepsTheOldFileAndNoTemporaryOne) {
  const std::string folder = dir_.str("data");
  ASSERT_TRUE(platform::create_folders(folder + "/enrich.dat/inside"));  // a folder cannot be replaced
  load_enrich_store(folder);
  set_album_state("/m/a/1.wav", kAlbumFailed, "lookup failed");
  EXPECT_TRUE(platform::is_folder(folder + "/enrich.dat/inside"));
  EXPECT_FALSE(platform::path_exists(folder + "/enrich.dat.tmp"));
  std::lock_guard<std::mutex> lock(enrich_mutex);
  EXPECT_EQ(enrich_albums.at("/m/a/1.wav").message, "lookup failed");  // memory keeps it
}

TEST_F(EnrichStore, SetAlbumStateSavesAndQueuedStatesAreForgotten) {
  load();
  set_album_state("/m/k.wav", kAlbumQueued, "queued for lookup");
  EXPECT_NE(file_text().find("A\t/m/k.wav\t0\tqueued for lookup\t\t0\t0\t0\n"), std::string::npos);
  set_album_state("/m/k.wav", kAlbumNotFound, "nothing found");
  reset_enrich_store_for_tests();
  load();
  std::lock_guard<std::mutex> lock(enrich_mutex);
  EXPECT_EQ(enrich_albums.at("/m/k.wav").state, kAlbumNotFound);
  EXPECT_EQ(enrich_albums.at("/m/k.wav").message, "nothing found");
}

// A writer killed at random moments: enrich.dat is always a whole store, the old or the new.
TEST_F(EnrichStore, AKilledWriterNeverLosesTheFile) {
  constexpr int kRounds = 200;
  {
    // The store before the first writer: 500 records of save 0.
    load();
    std::lock_guard<std::mutex> lock(enrich_mutex);
    for (int i = 0; i < 500; ++i) filled_in_tags[u"/m/" + wide_decimal(static_cast<uint64_t>(i))] = {.title = "save 0"};
    save_enrich_store();
  }
  int whole_new = 0;
  for (int round = 1; round <= kRounds; ++round) {
    platform::SpawnOptions options;
    options.program = ORVEL_BINARY_DIR "/server/enrich_store_writer";
    options.args = {dir_.str(), std::to_string(round)};
    platform::Process child;
    ASSERT_EQ(platform::process_spawn(options, &child), platform::kProcessOk);
    platform::sleep_ms(platform::system_random_u32() % 20);
    platform::process_terminate(child);
    ASSERT_EQ(platform::process_wait(child, 30000), platform::kProcessOk);
    ASSERT_TRUE(platform::path_exists(dat())) << "round " << round;
    reset_enrich_store_for_tests();
    load();
    std::lock_guard<std::mutex> lock(enrich_mutex);
    // The writer saves stores of 500 records whose generation names the save.
    ASSERT_EQ(filled_in_tags.size(), 500u) << "round " << round;
    ASSERT_EQ(filled_in_tags.begin()->second.title, "save " + std::to_string(filled_in_gen)) << "round " << round;
    if (filled_in_gen / 100000 == static_cast<uint64_t>(round)) ++whole_new;
  }
  std::printf("%d of %d rounds left a store of their own writer\n", whole_new, kRounds);
}

}  // namespace
}  // namespace enrich
