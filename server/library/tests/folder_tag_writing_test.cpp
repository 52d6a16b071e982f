// Folder tag writing over scans of files on disk: a WAV whose tags come from its names gets
// its chunk and the next pass reads it, tracks that do not qualify stay untouched, a failed
// write is not tried again while the file is unchanged, the status JSON; the setup log.
#include "server/library/folder_tag_writing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/log.h"
#include "common/testing/media_fixtures.h"
#include "common/text_unicode.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/tests/test_support.h"
#include "server/host/server_log.h"
#include "server/library/folder_tagging.h"
#include "server/library/readers.h"
#include "server/library/scan.h"
#include "server/library/tag_writers.h"

namespace fs = std::filesystem;

namespace library {
namespace {

using fixtures::Bytes;

// Counts matches that do not overlap, as the search resumes behind the last hit. The part must not
// be empty, or the position would never advance.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// The tag folders, the record of write attempts and the library are global to the process, so
// TearDown clears all three to keep tests independent. Log lines go to stderr, which SetUp points
// at a file in the test's own folder so that log_text() can read them back.
class FolderTagWriting : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.file("server.log");
    ASSERT_TRUE(platform::reopen_stream_append(stderr, log_));
    set_log_level(1, true);
  }
  void TearDown() override {
    set_tag_folders({});
    reset_folder_tag_writing_for_tests();
    reset_library_for_tests();
    // The null device takes over stderr, so the log is no longer held open when dir_ is destroyed,
    // which happens after TearDown.
    platform::reopen_stream_append(stderr, "NUL");
  }
  std::string put(const std::string& relative, const Bytes& bytes) {
    return dir_.put(relative, std::string(bytes.begin(), bytes.end()));
  }
  // A log that cannot be read counts as empty, so the searches fail with a message instead of the
  // test stopping on a missing value.
  std::string log_text() const { return platform::read_file(log_).value_or(""); }
  // Looks the file up in the current snapshot by the id derived from its path. An unknown path is
  // recorded as a failure and yields an empty entry, so the caller's field checks can run on; that
  // entry is static because a reference to it leaves the function. The tests call this anew after
  // a scan.
  const Entry& track(const std::string& path) {
    const Entry* e = library_snapshot()->entry_by_id(path_id(utf8_to_wide(path)));
    EXPECT_NE(e, nullptr) << path;
    static const Entry none;
    return e ? *e : none;
  }

  testsupport::TempDir dir_;
  std::string log_;
};

// Four files cover four outcomes: a bare WAV is written, a FLAC is left alone because only WAV
// files are written, a WAV with a title of its own is left alone, and a WAV that already has an
// ID3 chunk is tried and refused.
TEST_F(FolderTagWriting, WriteModeWritesWavFilesWhoseTagsComeFromNames) {
  const std::string music = dir_.str("music");
  const Bytes wav = fixtures::make_wav({.frames = 100});
  const std::string plain = put("music/Artist/Album/01 Song.wav", wav);
  const Bytes flac = fixtures::make_flac({.frames = 1000});
  const std::string flac_path = put("music/Artist/Album/02 Other.flac", flac);
  // The title is the file's own, but artist and album still come from the folders. The file
  // therefore counts as tagged, yet does not qualify for writing.
  const Bytes own_title = fixtures::append_chunk(wav, "LIST", fixtures::riff_info({{"INAM", "Own title"}}));
  const std::string titled = put("music/Artist/Album/03 Titled.wav", own_title);
  // An ID3 chunk from which the readers take nothing: the write is refused.
  const Bytes empty_id3 = fixtures::append_chunk(wav, "id3 ", build_id3v2_tag({}));
  const std::string refused = put("music/Artist/Album/04 Refused.wav", empty_id3);
  // The folder is set with a trailing slash, while the status below reports it without one.
  set_tag_folders({{music + "/", FolderLayout::kArtistAlbum, true}});

  scan_library({music}, false);
  EXPECT_TRUE(library_status().scanning) << "a written file asks for another pass";
  const std::string first_json = folder_tagging_status_json();
  // All four tracks took something from their names in this pass, the written one included, since
  // its new chunk has not been read yet. The status gives the bare file name in lastError; the log
  // gives the full path.
  EXPECT_EQ(first_json, "[{\"folder\":\"" + music + "\"" +
                            ",\"tracks\":4,\"tagged\":4,\"written\":1,\"failed\":1,"
                            "\"lastError\":\"04 Refused.wav: already has an ID3 chunk\"}]");
  std::string log = log_text();
  EXPECT_NE(log.find("[INFO] [tags] tags written: " + plain + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] [tags] tags not written: " + refused + ": already has an ID3 chunk\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("folder tagging: tags written into 1 WAV file(s) - scanning again to read them"),
            std::string::npos) << log;
  EXPECT_EQ(platform::read_file(flac_path).value_or(""), std::string(flac.begin(), flac.end()));
  EXPECT_EQ(platform::read_file(titled).value_or(""), std::string(own_title.begin(), own_title.end()));
  EXPECT_EQ(platform::read_file(refused).value_or(""), std::string(empty_id3.begin(), empty_id3.end()));

  // The next passes read the chunk as the file's own tags; the refused file is counted as
  // failed without a new attempt; written and lastError stay those of the first run.
  for (int pass = 0; pass < 2; ++pass) {
    // The second round shows that the state is stable: counters that added up from pass to pass
    // would differ by then.
    scan_library({music}, false);
    const Entry& written = track(plain);
    EXPECT_EQ(written.tags.title, "Song");
    EXPECT_EQ(written.tags.album, "Album");
    EXPECT_EQ(written.tags.artists, std::vector<std::string>{"Artist"});
    EXPECT_EQ(written.tags.track, 1u);
    // The values above are the same whether they come from the names or from the chunk. A mask of
    // 0 is what shows that no field was filled from names any more.
    EXPECT_EQ(written.filledMask, 0u);
    // Tagged drops from 4 to 3: the written WAV now has its own tags, while the FLAC, the titled
    // and the refused file still rely on their names.
    EXPECT_EQ(folder_tagging_status_json(),
              "[{\"folder\":\"" + music + "\"" +
                  ",\"tracks\":4,\"tagged\":3,\"written\":1,\"failed\":1,"
                  "\"lastError\":\"04 Refused.wav: already has an ID3 chunk\"}]")
        << pass;
  }
  log = log_text();
  // Three passes have run, yet there was one attempt per file. The two search texts do not
  // overlap: "tags not written: " does not contain "tags written: ".
  EXPECT_EQ(count_of(log, "tags not written: "), 1u) << log;
  EXPECT_EQ(count_of(log, "tags written: "), 1u) << log;

  // Once the refused file changes, it is tried again.
  fs::last_write_time(refused, fs::last_write_time(refused) + std::chrono::seconds(2));
  // Only the modification time moved, by two seconds; the bytes are the same. That is enough for a
  // new attempt, which is refused again and logs a second warning.
  scan_library({music}, false);
  EXPECT_EQ(count_of(log_text(), "tags not written: "), 2u);
}

// The false in the rule keeps the tags in the server: the track still gets its title from the file
// name, but the file stays the same byte for byte.
TEST_F(FolderTagWriting, ServerModeNeverTouchesTheFiles) {
  const std::string music = dir_.str("music");
  const Bytes wav = fixtures::make_wav({.frames = 100});
  const std::string path = put("music/Artist/Album/01 Song.wav", wav);
  set_tag_folders({{music, FolderLayout::kArtistAlbum, false}});
  scan_library({music}, false);
  EXPECT_EQ(platform::read_file(path).value_or(""), std::string(wav.begin(), wav.end()));
  EXPECT_EQ(folder_tagging_status_json(),
            "[{\"folder\":\"" + music + "\"" + ",\"tracks\":1,\"tagged\":1,\"written\":0,\"failed\":0,\"lastError\":\"\"}]");
  EXPECT_EQ(track(path).tags.title, "Song");

  // Without tag folders the table empties.
  set_tag_folders({});
  scan_library({music}, false);
  EXPECT_EQ(folder_tagging_status_json(), "[]");
}

// No scan runs here; the rules are checked as installed from the settings. The unknown layout name
// "nonsense" does not drop its folder but falls back to artist-album, and the log names the layout
// in effect.
TEST_F(FolderTagWriting, SetupInstallsAndLogsTheRules) {
  ServerConfig settings;
  settings.tagFolders = {{"/m/a", "file-name", true}, {"/m/b", "nonsense", false}};
  log_folder_tagging_setup(settings);
  const std::vector<TagFolder> folders = current_tag_folders();
  // Stops the test on a wrong count, since the checks below index both elements.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].layout, FolderLayout::kFileName);
  EXPECT_TRUE(folders[0].write);
  EXPECT_EQ(folders[1].layout, FolderLayout::kArtistAlbum);
  EXPECT_FALSE(folders[1].write);
  std::string log = log_text();
  EXPECT_NE(log.find("[INFO] [tags] folder tagging: /m/a (file-name, write into WAV files)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] [tags] folder tagging: /m/b (artist-album, kept in the server only)\n"),
            std::string::npos) << log;

  // A second setup with default settings must replace the two folders, not add to them.
  log_folder_tagging_setup(ServerConfig{});
  EXPECT_TRUE(current_tag_folders().empty());
  log = log_text();
  EXPECT_NE(log.find("[INFO] [tags] folder tagging: no folders - no tags from folder and file names\n"),
            std::string::npos) << log;
}

}  // namespace
}  // namespace library
