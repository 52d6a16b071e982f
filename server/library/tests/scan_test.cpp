// Scan passes over trees generated on disk: entries, ids, order, covers, problems, the
// fingerprint's idea of a change, and the scanner thread's requests and cache.
#include "server/library/scan.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/log.h"
#include "common/testing/media_fixtures.h"
#include "common/text_unicode.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "server/host/server_log.h"
#include "platform/system.h"
#include "platform/thread_priority.h"
#include "platform/tests/test_support.h"
#include "server/library/cache.h"
#include "server/library/readers.h"

namespace fs = std::filesystem;

namespace library {
namespace {

// Writes small trees into a temporary directory, scans them and compares the published snapshot
// and status with what the tree should give. Most tests call scan_library and read the result
// straight away; the later ones go through start_library and the request functions, and have to
// wait for the scanner thread before they read a result. PassGate holds such a pass at its start,
// so that the state before the walk can be seen. Snapshot, status, generation and pass hook belong
// to the process, so the fixture resets the library after each test, and generations are compared
// with a value read earlier.
std::u16string wide(const std::string& s) { return utf8_to_wide(s); }

class Scan : public ::testing::Test {
 protected:
  // TearDown runs before the fixture's members are destroyed, so the library is reset while the
  // directory it scanned still exists.
  void TearDown() override { reset_library_for_tests(); }

  // A track file; the content only sets its size.
  std::string track(const std::string& relative, size_t size = 10) {
    return dir_.put(relative, std::string(size, 'x'));
  }
  std::string root(const std::string& sub = "music") const { return dir_.str(sub); }
  // Finds an entry by the id of its full path. A missing one fails the test but does not end it:
  // the caller gets an empty entry and its further checks still run. The reference points into the
  // index, so the snapshot has to be kept in a variable for as long as the entry is used.
  const Entry& entry(const Index& index, const std::string& path) {
    const Entry* e = index.entry_by_id(path_id(wide(path)));
    EXPECT_NE(e, nullptr) << path;
    static const Entry none;
    return e ? *e : none;
  }
  // Keeps the order of childIds, so comparing the result with a list checks the sorting as well as
  // the content.
  std::vector<std::string> child_names(const Index& index, const std::string& path) {
    std::vector<std::string> names;
    for (uint64_t id : entry(index, path).childIds) names.push_back(index.entry_by_id(id)->name);
    return names;
  }
  // A FLAC track with these Vorbis comments and, when asked, an embedded JPEG picture.
  std::string flac(const std::string& relative, const std::vector<std::string>& comments,
                   bool picture = false) {
    static const fixtures::Bytes base = fixtures::make_flac({.frames = 1000});
    // In FLAC, metadata block type 4 holds Vorbis comments and type 6 a picture. The base stream
    // is made once and shared; each call only puts its own blocks into a copy.
    std::vector<std::pair<uint8_t, fixtures::Bytes>> blocks = {{4, fixtures::vorbis_comment(comments)}};
    if (picture) blocks.push_back({6, fixtures::flac_picture(3, "image/jpeg", fixtures::jpeg_bytes(300))});
    const fixtures::Bytes bytes = fixtures::flac_with_blocks(base, blocks);
    return dir_.put(relative, std::string(bytes.begin(), bytes.end()));
  }
  // Waits until no pass runs or is asked for.
  LibraryStatus wait_idle() {
    // Gives up after 3000 sleeps of 5 ms, about 15 seconds. Tests call this right after a request,
    // so it relies on scanning being true from the request on, not only once the thread has taken
    // the pass up.
    for (int i = 0; i < 3000; ++i) {
      const LibraryStatus s = library_status();
      if (!s.scanning) return s;
      platform::sleep_ms(5);
    }
    ADD_FAILURE() << "the scanner never became idle";
    return library_status();
  }

  testsupport::TempDir dir_;
};

TEST_F(Scan, WalkBuildsFoldersAndTracksInOrder) {
  const std::string m = root();
  track("music/B Album/2 x.flac", 20);
  track("music/B Album/10 x.flac");
  track("music/B Album/1 x.FLAC");
  dir_.put("music/B Album/notes.txt", "n");
  track("music/a album/track.wav", 30);
  track("music/Album 10/t.mp3");
  track("music/Album 9/t.dsf");
  track("music/Album 9/deeper/t.m4a");
  dir_.put("music/images only/only.jpg", "j");
  fs::create_directories(root() + "/empty/sub");
  track("music/.hidden/x.flac");
  track("music/.hidden.flac");
  track("elsewhere/linked/x.flac");
  fs::create_directory_symlink(dir_.str("elsewhere/linked"), m + "/linked");
  // A link to a file is taken as a track, with the size of its target (10 bytes), while the link
  // to a directory above is not followed. Following it would index the linked folder under a
  // second path.
  fs::create_symlink(dir_.str("elsewhere/linked/x.flac"), m + "/a album/via link.aiff");

  scan_library({m + "/"}, false);
  const auto index = library_snapshot();
  ASSERT_EQ(index->rootFolderIds, std::vector<uint64_t>{path_id(wide(m))});
  // Letter case is ignored and digits compare as numbers: "a album" comes before "Album 9", and 9
  // before 10. A plain comparison of characters would put "Album 10" first and "a album" last.
  EXPECT_EQ(child_names(*index, m),
            (std::vector<std::string>{"a album", "Album 9", "Album 10", "B Album"}));
  EXPECT_EQ(child_names(*index, m + "/B Album"), (std::vector<std::string>{"1 x", "2 x", "10 x"}));
  // Subfolders before tracks.
  EXPECT_EQ(child_names(*index, m + "/Album 9"), (std::vector<std::string>{"deeper", "t"}));
  EXPECT_EQ(child_names(*index, m + "/a album"), (std::vector<std::string>{"track", "via link"}));
  // Three tracks in B Album, two in a album, one in Album 10, one in Album 9 and one in its
  // subfolder make 8. The folders are those five and the root, 6, and together they are the 14
  // entries.
  EXPECT_EQ(index->trackCount, 8u);
  EXPECT_EQ(index->folderCount, 6u);
  EXPECT_EQ(index->entries.size(), 14u);
  EXPECT_EQ(library_status().filesSeen, 10u);  // tracks, the text file and the image

  const Entry& upper = entry(*index, m + "/B Album/1 x.FLAC");
  EXPECT_FALSE(upper.isFolder);
  EXPECT_EQ(upper.name, "1 x");
  EXPECT_EQ(upper.extension, "flac");
  EXPECT_EQ(upper.format, kFormatFlac);
  EXPECT_EQ(upper.parentId, path_id(wide(m + "/B Album")));
  EXPECT_EQ(entry(*index, m + "/a album/track.wav").fileSize, 30u);
  EXPECT_EQ(entry(*index, m + "/a album/via link.aiff").fileSize, 10u);
  EXPECT_NE(upper.modified, 0u);
  const Entry& folder = entry(*index, m + "/B Album");
  EXPECT_TRUE(folder.isFolder);
  EXPECT_EQ(folder.name, "B Album");
  EXPECT_EQ(folder.path, wide(m + "/B Album"));
  EXPECT_EQ(folder.parentId, path_id(wide(m)));
  EXPECT_EQ(entry(*index, m).parentId, 0u);
  EXPECT_EQ(entry(*index, m).name, "music");
  // A folder without a track anywhere below it gets no entry, even when it holds an image or
  // further folders.
  EXPECT_EQ(index->entry_by_id(path_id(wide(m + "/images only"))), nullptr);
  EXPECT_EQ(index->entry_by_id(path_id(wide(m + "/empty"))), nullptr);
  EXPECT_EQ(index->entry_by_id(path_id(wide(m + "/linked"))), nullptr);
}

// Names as Linux has them: a Latin-1 name (not UTF-8) and a backslash in a name keep their
// bytes in the path, so the probe reads them and the id is their own; only the shown name
// has U+FFFD.
TEST_F(Scan, NamesThatAreNotUtf8KeepTheirBytes) {
  const std::string m = root();
  flac("music/Caf\xE9/Caf\xE9.flac", {"ARTIST=Ana"});
  flac("music/Caf\xE9/back\\slash.flac", {"ARTIST=Bo"});
  flac("music/Caf\xC3\xA9/Caf\xEF\xBF\xBD.flac", {"ARTIST=Cy"});  // the name the other one shows as
  scan_library({m}, false);
  const auto index = library_snapshot();
  EXPECT_EQ(index->trackCount, 3u);
  const std::string folder = m + "/Caf\xE9";
  // The byte E9 followed by a dot or slash is not valid UTF-8, so the id is taken from
  // path_to_wide and not from wide(). The check below turns the stored path back and expects the
  // same bytes, which is what lets the file be opened again.
  const Entry* latin = index->entry_by_id(path_id(path_to_wide(folder + "/Caf\xE9.flac")));
  ASSERT_NE(latin, nullptr);
  EXPECT_EQ(wide_to_path(latin->path), folder + "/Caf\xE9.flac");
  EXPECT_EQ(latin->name, "Caf\xEF\xBF\xBD");
  EXPECT_EQ(latin->tags.artists, std::vector<std::string>{"Ana"});  // the probe opened it
  EXPECT_NE(latin->props.sampleRate, 0u);
  EXPECT_EQ(index->entry_by_id(latin->parentId)->name, "Caf\xEF\xBF\xBD");
  const Entry* slash = index->entry_by_id(path_id(path_to_wide(folder + "/back\\slash.flac")));
  ASSERT_NE(slash, nullptr);
  EXPECT_EQ(slash->name, "back\\slash");
  EXPECT_EQ(slash->tags.artists, std::vector<std::string>{"Bo"});
  const Entry* other = index->entry_by_id(path_id(wide(m + "/Caf\xC3\xA9/Caf\xEF\xBF\xBD.flac")));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->id, latin->id);
  EXPECT_EQ(other->tags.artists, std::vector<std::string>{"Cy"});
}

TEST_F(Scan, TrackOrderByDiscAndNumberOnlyWhenEveryTrackHasOne) {
  // All numbered: disc (0 counting as 1), then number, then path.
  flac("music/numbered/a.flac", {"TRACKNUMBER=2", "DISCNUMBER=2"});
  flac("music/numbered/b.flac", {"TRACKNUMBER=2"});
  flac("music/numbered/c.flac", {"TRACKNUMBER=1", "DISCNUMBER=1"});
  flac("music/numbered/d.flac", {"TRACKNUMBER=1", "DISCNUMBER=2"});
  flac("music/numbered/e.flac", {"TRACKNUMBER=3", "DISCNUMBER=1"});
  flac("music/numbered/0 same.flac", {"TRACKNUMBER=3"});
  // One without a number: every track by path in natural order.
  flac("music/mixed/10 x.flac", {"TRACKNUMBER=1"});
  // By number this folder would start with "10 x" and then "2 x". The third track has no number,
  // so the numbers of the other two are ignored as well.
  flac("music/mixed/2 x.flac", {"TRACKNUMBER=2"});
  flac("music/mixed/1 x.flac", {"TITLE=no number"});
  scan_library({root()}, false);
  const auto index = library_snapshot();
  // Disc 1 comes first: c is number 1, b is number 2 with its missing disc taken as 1, then "0
  // same" and e share number 3 and the path decides. Disc 2 follows with d as number 1 and a as
  // number 2.
  EXPECT_EQ(child_names(*index, root() + "/numbered"),
            (std::vector<std::string>{"c", "b", "0 same", "e", "d", "a"}));
  EXPECT_EQ(child_names(*index, root() + "/mixed"), (std::vector<std::string>{"1 x", "2 x", "10 x"}));
  EXPECT_EQ(entry(*index, root() + "/mixed/1 x.flac").tags.title, "no number");
  EXPECT_EQ(entry(*index, root() + "/mixed/1 x.flac").props.sampleRate, 44100u);
}

TEST_F(Scan, CoversOfFoldersAndTracks) {
  const std::string m = root();
  flac("music/image/1.flac", {"TITLE=a"}, true);
  dir_.put("music/image/back.jpg", "b");
  flac("music/embedded/1.flac", {"TITLE=a", "TRACKNUMBER=1"});
  // Two tracks have a picture, so the folder's cover shows which is preferred: the earlier one in
  // track order. The first track has none and must be passed over.
  flac("music/embedded/2.flac", {"TRACKNUMBER=2"}, true);
  flac("music/embedded/3.flac", {"TRACKNUMBER=3"}, true);
  flac("music/parent/sub/1.flac", {}, true);
  scan_library({m}, false);
  const auto index = library_snapshot();
  const Entry& image = entry(*index, m + "/image");
  const Entry& embedded = entry(*index, m + "/embedded");
  const Entry& second = entry(*index, m + "/embedded/2.flac");
  const Entry& first = entry(*index, m + "/embedded/1.flac");
  const Entry& sub_track = entry(*index, m + "/parent/sub/1.flac");
  ASSERT_NE(second.tags.pictureLength, 0u);
  // Owners are compared by address, and the rows hold references into the snapshot, so index has
  // to stay alive until the loop is done.
  const struct {
    const char* what;
    const Entry& of;
    const Entry* owner;
    const char* type;
  } rows[] = {
      {"folder with an image", image, &image, "jpg"},
      {"its track with a picture of its own", entry(*index, m + "/image/1.flac"), &image, "jpg"},
      {"folder without an image: the first track with a picture", embedded, &second, "jpg"},
      {"track without a picture in such a folder", first, nullptr, ""},
      {"track with a picture", second, &second, "jpg"},
      {"folder of subfolders only", entry(*index, m + "/parent"), nullptr, ""},
      {"track below it", sub_track, &sub_track, "jpg"},
  };
  for (const auto& row : rows) {
    const CoverSource cover = cover_source(*index, row.of);
    EXPECT_EQ(cover.owner, row.owner) << row.what;
    EXPECT_EQ(cover.type, row.type) << row.what;
  }
  const LibraryStatus s = library_status();
  EXPECT_EQ(s.tagged, 4u);  // the title of image/1 and embedded/1, the numbers of 2 and 3
  // The pictures of image/1, embedded/2, embedded/3 and sub/1. The last has no tags at all, so it
  // counts here but not as tagged, and a track whose folder image wins is still counted.
  EXPECT_EQ(s.embeddedArt, 4u);
}

TEST_F(Scan, FoldersDeeperThan64LevelsAreLeftOut) {
  std::string path = "music";
  for (int depth = 1; depth <= 65; ++depth) {
    path += "/d";
    track(path + "/t.flac");
  }
  scan_library({root()}, false);
  const auto index = library_snapshot();
  EXPECT_EQ(index->trackCount, 64u);  // the root (depth 0) holds none; depth 65 is not walked
  // The root and the folders at depths 1 to 64. The loop above makes one level more than is
  // allowed, so the limit is tested from both sides.
  EXPECT_EQ(index->folderCount, 65u);
}

TEST_F(Scan, CoverChoice) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, size_t>> images;
    const char* chosen;  // nullptr: none
    const char* type;
  } rows[] = {
      {"a stem wins over a larger image", {{"back.jpg", 900}, {"Folder.JPG", 10}}, "Folder.JPG", "jpg"},
      {"stems in their order", {{"front.jpg", 10}, {"Cover.png", 10}}, "Cover.png", "png"},
      {"albumart last of the stems", {{"albumart.jpeg", 10}, {"front.png", 10}}, "front.png", "png"},
      {"no stem: the largest", {{"a.jpg", 10}, {"b.png", 30}, {"c.jpeg", 20}}, "b.png", "png"},
      {"equal sizes: the first listed", {{"b.jpg", 10}, {"a.jpg", 10}}, "a.jpg", "jpg"},
      {"the stem must match whole", {{"folder2.jpg", 10}, {"x.jpg", 20}}, "x.jpg", "jpg"},
      {"no image", {}, nullptr, ""},
  };
  std::vector<std::string> folders;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string album = "music/" + std::to_string(i);
    track(album + "/t.flac");
    // Each row gets an album folder of its own, so one scan answers them all. In the row with
    // equal sizes b.jpg is written first and a.jpg still wins, so the order meant is that of the
    // names and not of creation.
    for (const auto& [name, size] : rows[i].images) dir_.put(album + "/" + name, std::string(size, 'i'));
  }
  scan_library({root()}, false);
  const auto index = library_snapshot();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string album = root() + "/" + std::to_string(i);
    const Entry& folder = entry(*index, album);
    // The path keeps the file's own spelling, "Folder.JPG", although the stem matched without
    // regard to case and the type is given in lower case.
    EXPECT_EQ(folder.coverPath, rows[i].chosen ? wide(album + "/" + rows[i].chosen) : u"") << rows[i].what;
    EXPECT_EQ(folder.coverType, rows[i].type) << rows[i].what;
    const CoverSource cover = cover_source(*index, folder);
    EXPECT_EQ(cover.owner, rows[i].chosen ? &folder : nullptr) << rows[i].what;
  }
}

TEST_F(Scan, ProblemsWithConfiguredFolders) {
  track("music/A/t.flac");
  track("music/A/inner/u.flac");
  track("other/x.flac");
  dir_.put("plain.txt", "x");
  fs::create_directories(dir_.str("silent/sub"));
  const std::string m = root(), inner = m + "/A/inner";
  const std::string missing = dir_.str("missing"), file = dir_.str("plain.txt");
  const std::string silent = dir_.str("silent");
  // Folders are taken in the order given. By the time m with its extra slashes and the inner
  // folder come up, the walk of m has already put their tracks into the index, so they add nothing
  // and are reported as having no music. A problem quotes the folder as it was configured, slashes
  // included.
  scan_library({missing, m, file, silent, m + "//", inner, "", dir_.str("other")}, false);
  const auto index = library_snapshot();
  const LibraryStatus status = library_status();
  EXPECT_EQ(status.problems,
            (std::vector<std::string>{"folder not found: " + missing, "folder not found: " + file,
                                      "no music found in " + silent, "no music found in " + m + "//",
                                      "no music found in " + inner, "folder not found: "}));
  EXPECT_EQ(index->rootFolderIds,
            (std::vector<uint64_t>{path_id(wide(m)), path_id(wide(dir_.str("other")))}));
  EXPECT_EQ(index->trackCount, 3u);

  // Listed before the outer folder, the inner one is a root of its own and the outer
  // tree leaves it out.
  scan_library({inner, m}, false);
  const auto second = library_snapshot();
  EXPECT_TRUE(library_status().problems.empty());
  EXPECT_EQ(second->rootFolderIds, (std::vector<uint64_t>{path_id(wide(inner)), path_id(wide(m))}));
  // The inner folder was claimed as a root first, so A lists only its own track. The two tracks
  // counted below are t and u, each under one root.
  EXPECT_EQ(child_names(*second, m + "/A"), std::vector<std::string>{"t"});
  EXPECT_EQ(second->trackCount, 2u);
  EXPECT_EQ(entry(*second, inner).parentId, 0u);
}

TEST_F(Scan, LogLinesFollowTheLevel) {
  track("music/A/t.flac");
  track("music/A/u.flac");
  const std::string log = dir_.file("server.log");
  ASSERT_TRUE(platform::reopen_stream_append(stderr, log));
  const std::string m = root();
  for (int level = 0; level <= 2; ++level) {
    set_log_level(level, true);
    platform::truncate_stream(stderr);
    // The pass has to be full: from the second round on the files are unchanged, and an ordinary
    // pass would not probe them, so the debug line would be missing at level 2. Naming the root
    // twice makes the second walk meet ids that are already taken, which gives the collision
    // warning.
    scan_library({m, m + "/", dir_.str("gone")}, true);
    const std::string text = platform::read_file(log).value_or("");
    // Warnings at every level.
    EXPECT_NE(text.find("[WARN] [library] library folder not found: " + dir_.str("gone") + "\n"),
              std::string::npos) << level;
    EXPECT_NE(text.find("[WARN] [library] id collision, skipping " + m + "/A/t.flac (same id as " + m +
                        "/A/t.flac)\n"), std::string::npos) << level;
    const size_t finished = text.find("[INFO] [library] scan finished: 2 tracks in 2 folders (1 albums, "
                                      "0 artists, 0 genres), full rescan: every file read; ");
    EXPECT_EQ(finished != std::string::npos, level >= 1) << level;
    // The tracks are no audio files: a full pass probes them and fails.
    const size_t debug = text.find("[DEBUG] [library] could not read the audio header of " + m + "/A/t.flac\n");
    EXPECT_EQ(debug != std::string::npos, level == 2) << level;
  }
  // The log level and stderr belong to the process and the fixture's TearDown resets only the
  // library, so both are set again here.
  set_log_level(1, true);
  platform::reopen_stream_append(stderr, "/dev/tty");
}

TEST_F(Scan, AnEmptyFolderListPublishesAnEmptyLibrary) {
  track("music/A/t.flac");
  scan_library({root()}, false);
  // The library must hold something first; otherwise the empty result below could be the starting
  // state and not the work of the second scan.
  ASSERT_EQ(library_snapshot()->trackCount, 1u);
  scan_library({}, false);
  const auto index = library_snapshot();
  EXPECT_TRUE(index->entries.empty());
  EXPECT_TRUE(index->rootFolderIds.empty());
  EXPECT_EQ(index->trackCount + index->folderCount, 0u);
  EXPECT_TRUE(library_status().problems.empty());
}

TEST_F(Scan, TextHelpers) {
  EXPECT_EQ(to_library_path("/music/"), u"/music");
  EXPECT_EQ(to_library_path("/music///"), u"/music");
  EXPECT_EQ(to_library_path("/"), u"/");
  EXPECT_EQ(to_library_path(""), u"");
  EXPECT_EQ(to_library_path("/Mus\xc3\xafk"), u"/Musïk");
  // A leading dot does not start an extension, so ".flac" is all stem. A trailing dot gives an
  // empty extension and is dropped from the stem. Extensions are lower-cased beyond ASCII too,
  // while the stem keeps its case.
  const struct { const char16_t *name, *ext, *stem; } rows[] = {
      {u"a.FLAC", u"flac", u"a"},       {u"a.b.Wav", u"wav", u"a.b"}, {u".flac", u"", u".flac"},
      {u"noext", u"", u"noext"},        {u"trail.", u"", u"trail"},   {u"Ä.ÄIFF", u"äiff", u"Ä"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(file_extension(row.name), row.ext);
    EXPECT_EQ(file_stem(row.name), row.stem);
  }
  EXPECT_EQ(last_path_component(u"/music/Jazz"), u"Jazz");
  EXPECT_EQ(last_path_component(u"Jazz"), u"Jazz");
  // A trailing slash leaves no last component, and the whole text comes back. Paths should go
  // through to_library_path first, which removes it.
  EXPECT_EQ(last_path_component(u"/music/"), u"/music/");
  EXPECT_EQ(image_mime_of_extension("jpeg"), "image/jpeg");
  EXPECT_EQ(image_mime_of_extension("png"), "image/png");
  EXPECT_EQ(image_mime_of_extension("gif"), "");
}

// Three passes: unchanged, one file touched, full; through the scanner thread.
TEST_F(Scan, PassesReadOnlyWhatChanged) {
  for (int a = 0; a < 3; ++a)
    for (int t = 0; t < 4; ++t) track("music/album " + std::to_string(a) + "/" + std::to_string(t) + ".flac");
  const std::string cache = dir_.file("library.cache");
  std::atomic<int> changes{0};
  const uint32_t generation = system_update_id();
  start_library({root()}, cache, [&] { ++changes; });
  LibraryStatus s = wait_idle();
  EXPECT_EQ(s.lastScanRead, 12u);  // no cache: every file, though not a full pass
  EXPECT_FALSE(s.lastScanFull);
  EXPECT_FALSE(s.fromCache);
  EXPECT_EQ(s.tracks, 12u);
  EXPECT_EQ(s.folders, 4u);
  EXPECT_EQ(s.filesSeen, 12u);
  EXPECT_EQ(s.updateId, generation + 1);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(s.lastScan.empty());
  ASSERT_TRUE(platform::path_exists(cache));

  // Unchanged: nothing read, nothing raised, written or called.
  ASSERT_TRUE(platform::delete_file(cache));
  const auto before = library_snapshot();
  request_rescan({root()}, false);
  s = wait_idle();
  EXPECT_EQ(s.lastScanRead, 0u);
  EXPECT_EQ(s.updateId, generation + 1);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(platform::path_exists(cache));
  // Holding the old snapshot keeps its memory in use, so a different pointer really means a new
  // index.
  EXPECT_NE(library_snapshot(), before);  // published anew all the same
  EXPECT_EQ(s.tracks, 12u);

  // One file grows: one read, a change.
  track("music/album 1/2.flac", 11);
  request_rescan({root()}, false);
  s = wait_idle();
  EXPECT_EQ(s.lastScanRead, 1u);
  EXPECT_EQ(s.updateId, generation + 2);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(platform::path_exists(cache));

  // One file with a new time only.
  fs::last_write_time(root() + "/album 2/0.flac", fs::file_time_type::clock::now() - std::chrono::hours(1));
  request_incremental_scan();
  s = wait_idle();
  EXPECT_EQ(s.lastScanRead, 1u);
  EXPECT_EQ(s.updateId, generation + 3);

  // Full: every file, always a change.
  request_rescan({root()}, true);
  s = wait_idle();
  EXPECT_EQ(s.lastScanRead, 12u);
  EXPECT_TRUE(s.lastScanFull);
  EXPECT_EQ(s.updateId, generation + 4);
  EXPECT_EQ(changes, 4);

  // A new track, a removed folder, a new cover: each is a change.
  const struct { const char* what; std::function<void()> edit; } edits[] = {
      {"new track", [&] { track("music/album 0/9.flac"); }},
      {"removed folder", [&] { fs::remove_all(root() + "/album 2"); }},
      {"new cover", [&] { dir_.put("music/album 0/cover.jpg", "c"); }},
  };
  // The edits build on each other, and each is measured from the generation just before it. A
  // removed folder and a new cover leave no track to read, yet both have to raise the generation.
  for (const auto& edit : edits) {
    const uint32_t id = system_update_id();
    edit.edit();
    request_rescan({root()}, false);
    s = wait_idle();
    EXPECT_EQ(s.updateId, id + 1) << edit.what;
  }
  // 12 tracks, one added and four gone with album 2.
  EXPECT_EQ(s.tracks, 9u);
}

// Blocks every pass at its start until the test lets it go, counting passes and kinds.
struct PassGate {
  // Guards the fields below, which the scanner thread changes inside the hook while the test waits
  // on them.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<bool> passes;  // full flag of every pass taken up
  // How many passes may go on: the first needs 1 here, the second 2.
  int released = 0;
  bool background = false;  // the scanner thread runs in background processing mode

  int inside = 0;  // scanner threads in the hook: the gate outlives them

  // The order matters because the hook uses this object. Removing it first keeps new passes out,
  // releasing lets a blocked one go on, and the wait lasts until no thread is inside. Without it a
  // scanner thread could wake up on a destroyed mutex.
  ~PassGate() {
    set_scan_pass_hook_for_tests(nullptr);
    release_all();
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return inside == 0; });
  }

  void install() {
    set_scan_pass_hook_for_tests([this](bool full) {
      std::unique_lock<std::mutex> lock(mutex);
      ++inside;
      // 19 is the lowest CPU priority Linux has. It is read here because only code running on the
      // scanner thread can see that thread's own settings.
      background = platform::current_thread_nice() == 19 && platform::current_thread_io_idle();
      passes.push_back(full);
      cv.notify_all();
      cv.wait(lock, [&] { return released >= static_cast<int>(passes.size()); });
      // The count falls and the notice is sent under the lock, so the destructor cannot see zero
      // and destroy the condition variable while it is still being used here.
      --inside;
      cv.notify_all();
    });
  }
  // Returns once the nth pass is held in the hook, before it has walked anything. A timeout of 10
  // seconds fails the test but leaves only this function, so the caller goes on.
  void wait_for_pass(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return passes.size() >= n; }));
  }
  void release_all() {
    std::lock_guard<std::mutex> lock(mutex);
    // Far more than a test will run, so later passes go through as well until the count is set
    // back.
    released = 1 << 20;
    cv.notify_all();
  }
};

TEST_F(Scan, RequestsDuringAPassCoalesceIntoOneFullPass) {
  track("music/A/t.flac");
  track("other/B/u.flac");
  PassGate gate;
  gate.install();
  start_library({root()}, "", nullptr);
  gate.wait_for_pass(1);
  EXPECT_TRUE(gate.background);
  EXPECT_TRUE(library_status().scanning);
  EXPECT_FALSE(library_status().full);
  EXPECT_GE(library_status().scanSec, 0);
  // All three arrive while the first pass is held. They must end up as one further pass that joins
  // the full flag of the second with the folders of the third, which is why just two passes are
  // recorded below.
  request_rescan({root()}, false);
  request_rescan({root()}, true);
  request_rescan({dir_.str("other")}, false);  // a false never clears the pending full one
  EXPECT_TRUE(library_status().full);
  gate.release_all();
  const LibraryStatus s = wait_idle();
  EXPECT_EQ(gate.passes, (std::vector<bool>{false, true}));
  EXPECT_TRUE(s.lastScanFull);
  // Over the folders of the last request.
  EXPECT_EQ(library_snapshot()->rootFolderIds, std::vector<uint64_t>{path_id(wide(dir_.str("other")))});
  EXPECT_FALSE(s.full);
  EXPECT_EQ(s.scanSec, 0);
}

TEST_F(Scan, RestartServesTheCachedLibraryBeforeTheWalk) {
  track("music/A/1.flac");
  track("music/A/2.flac");
  track("music/B/3.flac");
  const std::string cache = dir_.file("library.cache");
  start_library({root()}, cache, nullptr);
  wait_idle();
  const uint32_t generation = system_update_id();
  const auto first = library_snapshot();
  // Plays the end of the process. The snapshot is checked to be empty, so that whatever appears
  // after the next start can only have come from the cache.
  reset_library_for_tests();
  EXPECT_TRUE(library_snapshot()->entries.empty());

  // The next run: the cached library is published before the scanner walks.
  PassGate gate;
  gate.install();
  int changes = 0;
  // Starting below the stored generation, the library has to move to one past it, so that a client
  // never sees a number it already knows from the run before.
  library_generation.store(generation - 5);  // the stored generation is ahead of the clock's
  start_library({root()}, cache, [&] { ++changes; });
  gate.wait_for_pass(1);
  const auto cached = library_snapshot();
  EXPECT_EQ(cached->entries.size(), first->entries.size());
  EXPECT_EQ(cached->trackCount, 3u);
  EXPECT_EQ(cached->rootFolderIds, first->rootFolderIds);
  LibraryStatus s = library_status();
  EXPECT_TRUE(s.fromCache);
  EXPECT_EQ(s.updateId, generation + 1);
  EXPECT_EQ(s.lastScan, "");
  gate.release_all();
  s = wait_idle();
  // The cached entries match the files on disk, so the pass reads nothing, leaves the generation
  // alone and does not call back. Publishing the cache does not count as a change either.
  EXPECT_EQ(s.lastScanRead, 0u);
  EXPECT_EQ(s.updateId, generation + 1);
  EXPECT_EQ(changes, 0);
  reset_library_for_tests();

  // A generation already beyond the stored one is kept.
  library_generation.store(generation + 100);
  start_library({root()}, cache, nullptr);
  // Read without waiting for the pass, so the generation has to be settled before start_library
  // returns.
  EXPECT_EQ(system_update_id(), generation + 100);
  wait_idle();
  reset_library_for_tests();

  // A damaged cache: an empty start, every file read.
  std::string bytes = platform::read_file(cache).value();
  // A single extra byte at the end, with everything before it intact, is enough for the whole
  // cache to be refused.
  bytes.push_back('\0');
  ASSERT_TRUE(platform::write_file_replace(cache, bytes, platform::ReplaceMode::kReplaceOnly));
  // The gate was left open by release_all. Clearing both fields closes it again, which is only
  // possible now that no pass is running: the hook compares one with the other.
  gate.passes.clear();
  gate.released = 0;
  gate.install();
  start_library({root()}, cache, nullptr);
  gate.wait_for_pass(1);
  EXPECT_TRUE(library_snapshot()->entries.empty());
  EXPECT_FALSE(library_status().fromCache);
  gate.release_all();
  EXPECT_EQ(wait_idle().lastScanRead, 3u);
}

TEST_F(Scan, StatusBeforeTheFirstPassAndBump) {
  LibraryStatus s = library_status();
  EXPECT_FALSE(s.scanning);
  EXPECT_EQ(s.lastScan, "");
  EXPECT_EQ(s.tracks + s.folders + s.albums + s.artists + s.tagged + s.embeddedArt, 0u);
  EXPECT_FALSE(s.fromCache);

  track("music/A/t.flac");
  int changes = 0;
  start_library({root()}, "", [&] { ++changes; });
  s = wait_idle();
  ASSERT_EQ(changes, 1);
  // Raises the generation and calls back without a scan. The checks follow at once with no wait,
  // so both must have happened when the call returns, and the counts have to stay as they were.
  bump_system_update_id();
  const LibraryStatus bumped = library_status();
  EXPECT_EQ(bumped.updateId, s.updateId + 1);
  EXPECT_EQ(bumped.tracks, s.tracks);
  EXPECT_EQ(bumped.folders, s.folders);
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace library
