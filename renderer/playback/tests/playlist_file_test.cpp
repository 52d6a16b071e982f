// Playlist.xml: the written form, the reader over good, odd, hand-edited and damaged files,
// the saver's quiet time, a restart, an unwritable folder, and a writer killed mid-write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "renderer/playback/tests/playlist_support.h"

namespace {

using namespace playlisttest;
using playbacktest::LogCapture;

// The random number in the name gives each call a folder of its own, so a Playlist.xml, .bad or
// .tmp file left by an earlier run cannot sway a test. The folder is created here and its path
// comes back without a closing slash, which is why callers add "/Playlist.xml".
std::string fresh_folder(const std::string& name) {
  const std::string folder = ::testing::TempDir() + "playlist_" + name + "_" +
                             std::to_string(platform::system_random_u32());
  platform::create_folders(folder);
  return folder;
}

// A copy of the playlist's shared values, taken at one moment. The case table below fills it by
// position, so a change in the order of these fields changes the meaning of each expected row.
struct Loaded {
  std::vector<uint32_t> ids;
  uint32_t next_id, current;
  bool repeat, shuffle;
};

// The reset comes first, so what is returned stems from the file and not from an earlier test.
// load_playlist runs with playlist_mutex held, and the values are copied under the same lock. The
// lock ends on return, so a caller must not hold it when calling and may take it again afterwards.
Loaded load_from(const std::string& path) {
  reset_playlist();
  set_playlist_path(path);
  std::lock_guard<std::mutex> lock(playlist_mutex);
  load_playlist();
  Loaded l{{}, playlist_next_id, playlist_current_id, playlist_repeat, playlist_shuffle};
  for (const PlaylistEntry& e : playlist_entries) l.ids.push_back(e.id);
  return l;
}

// The address goes in unescaped, so pass only text without XML special characters. An empty
// address or an id of 0 makes an entry which the reader is expected to skip.
std::string entry(uint32_t id, const std::string& uri = "http://h/a.flac") {
  return "<Entry><Id>" + std::to_string(id) + "</Id><Uri>" + uri + "</Uri><Metadata></Metadata></Entry>\n";
}

const std::string kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

class PlaylistFile : public PlaylistTest {
 protected:
  void TearDown() override {
    // Takes this test's file away from the playlist before the shared tear-down, so that later
    // tests in the same process do not keep pointing at its folder.
    set_playlist_path("");
    PlaylistTest::TearDown();
  }
};

TEST_F(PlaylistFile, WrittenFormAndReadBack) {
  {
    std::lock_guard<std::mutex> lock(playlist_mutex);
    // The ids 3 and 5 leave a gap, which shows that ids are stored as they are and not renumbered.
    // The first entry carries an ampersand, angle brackets and both kinds of quote to exercise the
    // escaping; the second has empty metadata, which must still be written as an element.
    playlist_entries = {{3, "http://h/a?x=1&y=2", "<DIDL-Lite>Tom's \"best\"</DIDL-Lite>"}, {5, "http://h/b.flac", ""}};
    playlist_next_id = 6;
    playlist_current_id = 5;
    playlist_repeat = true;
  }
  std::string text;
  {
    // The scope ends the lock before load_from is called below: that function locks the same
    // mutex, and a std::mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> lock(playlist_mutex);
    text = write_playlist();
  }
  // The whole text is compared, so attribute order, line ends and escaping are all fixed here.
  // Double quotes become &quot; while the apostrophe in Tom's stays as it is. Shuffle was not set
  // above and is written as 0.
  EXPECT_EQ(text, kHead +
                      "<Playlist nextId=\"6\" current=\"5\" repeat=\"1\" shuffle=\"0\">\n"
                      "<Entry><Id>3</Id><Uri>http://h/a?x=1&amp;y=2</Uri><Metadata>&lt;DIDL-Lite&gt;Tom's "
                      "&quot;best&quot;&lt;/DIDL-Lite&gt;</Metadata></Entry>\n"
                      "<Entry><Id>5</Id><Uri>http://h/b.flac</Uri><Metadata></Metadata></Entry>\n"
                      "</Playlist>\n");
  const std::string path = fresh_folder("form") + "/Playlist.xml";
  ASSERT_TRUE(platform::write_file_replace(path, text, platform::ReplaceMode::kReplaceOnly));
  LogCapture log;
  const Loaded l = load_from(path);
  EXPECT_EQ(l.ids, (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(l.current, 5u);
  EXPECT_TRUE(l.repeat);
  std::lock_guard<std::mutex> lock(playlist_mutex);
  EXPECT_EQ(playlist_entries[0].uri, "http://h/a?x=1&y=2");
  EXPECT_EQ(playlist_entries[0].metadata, "<DIDL-Lite>Tom's \"best\"</DIDL-Lite>");
  EXPECT_TRUE(log.contains("[INFO] [openhome] playlist loaded: 2 track(s) from " + path));
  EXPECT_FALSE(log.contains("damaged"));
}

TEST_F(PlaylistFile, TheReaderOverOddAndDamagedFiles) {
  std::string thousand_and_two;
  for (uint32_t id = 1; id <= 1002; ++id) thousand_and_two += entry(id);
  std::vector<uint32_t> first_thousand;
  for (uint32_t id = 1; id <= 1000; ++id) first_thousand.push_back(id);
  // Ids 2 and 9 mean that the next free id is at least 10. A header with nextId 5 is therefore
  // raised to 10, while one with nextId 12 stays at 12.
  const std::string whole = entry(2) + entry(9) + "</Playlist>\n";
  // Each row is a file's text and what must come of it. Where an entry has the id 4294967295,
  // adding one wraps to 0, and that 0 means no id is left; it is not counted as damage. With 1002
  // entries the first 1000 are kept, so the next id is 1001 and not 1003.
  const struct {
    const char* name;
    // A std::string, since the rubbish row begins with a NUL byte. That row passes its length of
    // 28 by hand, because a conversion from a plain C string would stop at the first byte and
    // leave an empty text.
    std::string text;
    Loaded want;
    // Decides two checks at once: the .bad copy and the warning must both be there or both be
    // absent. An empty file and a raised nextId do not count as damage.
    bool damaged;
  } cases[] = {
      {"nextId below an entry's id", kHead + "<Playlist nextId=\"5\" current=\"9\" repeat=\"1\" shuffle=\"1\">\n" + whole,
       {{2, 9}, 10, 9, true, true}, false},
      {"only \"1\" turns a switch on", kHead + "<Playlist nextId=\"12\" current=\"2\" repeat=\"true\" shuffle=\"yes\">\n" + whole,
       {{2, 9}, 12, 2, false, false}, false},
      {"current names no entry", kHead + "<Playlist nextId=\"12\" current=\"7\" repeat=\"0\" shuffle=\"0\">\n" + whole,
       {{2, 9}, 12, 0, false, false}, false},
      {"empty file", "", {{}, 1, 0, false, false}, false},
      {"no header: entries still read", entry(4) + "</Playlist>", {{4}, 5, 0, false, false}, true},
      {"entries without id or address skipped",
       "<Playlist nextId=\"3\">\n" + entry(0) + "<Entry><Uri>http://h/x</Uri></Entry>" + entry(5, "") + entry(2) +
           "</Playlist>\r\n",
       {{2}, 3, 0, false, false}, true},
      {"a doubled id keeps its first entry", "<Playlist nextId=\"9\">\n" + entry(3) + entry(4) + entry(3) + "</Playlist>",
       {{3, 4}, 9, 0, false, false}, true},
      {"more than a thousand", "<Playlist nextId=\"1\">\n" + thousand_and_two + "</Playlist>",
       {first_thousand, 1001, 0, false, false}, true},
      {"cut off inside an entry", kHead + "<Playlist nextId=\"3\" current=\"2\">\n" + entry(1) + entry(2) + "<Entry><Id>3</Id><Ur",
       {{1, 2}, 3, 2, false, false}, true},
      {"cut off inside the header", kHead + "<Playlist nextId=\"3\" cur", {{}, 1, 0, false, false}, true},
      {"the last id there is: nothing more can be inserted",
       "<Playlist nextId=\"5\">\n" + entry(4294967295u) + entry(7) + "</Playlist>", {{4294967295u, 7}, 0, 0, false, false}, false},
      {"binary rubbish", std::string("\0\xff<Entry>\x01</Entry><Playlist", 28), {{}, 1, 0, false, false}, true},
  };
  const std::string folder = fresh_folder("reader");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own file name, so the .bad copy of one case cannot be taken for that of
    // the next.
    const std::string path = folder + "/Playlist" + std::to_string(n++) + ".xml";
    ASSERT_TRUE(platform::write_file_replace(path, c.text, platform::ReplaceMode::kReplaceOnly));
    // Made anew for each case and before the load, so a warning counts only for the file that
    // caused it.
    LogCapture log;
    const Loaded l = load_from(path);
    EXPECT_EQ(l.ids, c.want.ids);
    EXPECT_EQ(l.next_id, c.want.next_id);
    EXPECT_EQ(l.current, c.want.current);
    EXPECT_EQ(l.repeat, c.want.repeat);
    EXPECT_EQ(l.shuffle, c.want.shuffle);
    // A damaged file is kept beside the one the next save writes, byte for byte.
    EXPECT_EQ(platform::read_file(path + ".bad"), c.damaged ? std::optional<std::string>(c.text) : std::nullopt);
    EXPECT_EQ(log.contains("[WARN] [openhome] the playlist file was damaged"), c.damaged);
  }
}

TEST_F(PlaylistFile, NoFileGivesTheStartValues) {
  LogCapture log;
  const Loaded l = load_from(fresh_folder("none") + "/Playlist.xml");
  EXPECT_TRUE(l.ids.empty());
  EXPECT_EQ(l.next_id, 1u);
  // A missing file is an ordinary first start and must leave no line about the playlist, neither a
  // warning nor a "loaded" message.
  EXPECT_FALSE(log.contains("playlist"));
  EXPECT_EQ(insert_track(1, 0), 1u);
}

// Ten Inserts within a second: one write two seconds after the last; a restart brings back
// the entries, the next id, the current entry and both switches.
TEST_F(PlaylistFile, OneQuietWriteThatSurvivesARestart) {
  const std::string folder = fresh_folder("saver");
  const std::string path = folder + "/Playlist.xml";
  set_playlist_path(path);
  start_playlist_saver();
  // The test compares against this count rather than zero, as earlier saves in the same process
  // may already have been counted.
  const uint32_t saves = playlist_saves_written();
  for (int i = 1; i <= 10; ++i) {
    insert_track(i, static_cast<uint32_t>(i - 1));
    // Ten pauses of 90 ms make about 0.9 s, so each Insert falls well inside the two seconds of
    // quiet that the one before it started.
    std::this_thread::sleep_for(std::chrono::milliseconds(90));
  }
  // Taken before the last two changes, so the time measured from here is never shorter than the
  // real quiet time. The check for 1900 ms below leaves a little room for timers.
  const auto last = std::chrono::steady_clock::now();
  call("SetShuffle", {{"Value", "true"}});
  ASSERT_FALSE(fault_of("SeekIndex", {{"Value", "4"}}));  // entry 5 becomes current
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(platform::path_exists(path));
  while (playlist_saves_written() == saves && std::chrono::steady_clock::now() - last < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(std::chrono::steady_clock::now() - last, std::chrono::milliseconds(1900));
  // Longer than one quiet time, so a second write caused by any of the changes would have shown up
  // in the count by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(playlist_saves_written(), saves + 1);
  const std::string text = platform::read_file(path).value_or("");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 12), "</Playlist>\n");
  EXPECT_FALSE(platform::path_exists(path + ".tmp"));

  // load_from clears the values in memory before reading, which stands in for the restart.
  const Loaded l = load_from(path);
  EXPECT_EQ(l.ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(l.next_id, 11u);
  EXPECT_EQ(l.current, 5u);
  EXPECT_FALSE(l.repeat);
  EXPECT_TRUE(l.shuffle);
  EXPECT_EQ(call("Read", {{"Id", "7"}}).at("Metadata"), track_didl(7));

  // A folder where nothing can be written: a warning, the file elsewhere untouched.
  LogCapture log;
  // The folder "gone" is never created, so the temporary file beside the target cannot be opened
  // and the save fails at its first step.
  const std::string missing = folder + "/gone/Playlist.xml";
  set_playlist_path(missing);
  request_playlist_save();
  // Waits up to 10 s, as the failed write also comes only after the quiet time.
  for (int i = 0; i < 1000 && !log.contains("could not write"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.contains("[WARN] [openhome] could not write " + missing + ".tmp"));
  EXPECT_EQ(platform::read_file(path), text);
}

// Run by KillDuringTheWriteLeavesAWholeFile in a child process: a big playlist saved once,
// the child killed while it writes.
TEST_F(PlaylistFile, WriterChild) {
  // The variable is set only by the parent test. In an ordinary run of all tests it is absent and
  // this one skips.
  const std::optional<std::string> path = platform::get_env("ORVEL_PLAYLIST_WRITER");
  if (!path) GTEST_SKIP() << "run by KillDuringTheWriteLeavesAWholeFile";
  set_playlist_path(*path);
  {
    std::lock_guard<std::mutex> lock(playlist_mutex);
    // A full list with the largest metadata allowed makes the write last long enough for the
    // parent to catch it halfway.
    for (uint32_t id = 1; id <= kPlaylistMaxEntries; ++id)
      playlist_entries.push_back({id, "http://h/" + std::to_string(id), std::string(kPlaylistMaxMetadataBytes, 'm')});
    playlist_next_id = kPlaylistMaxEntries + 1;
    request_playlist_save();
  }
  start_playlist_saver();
  // Keeps the process alive while the saver thread writes; the parent normally kills it long
  // before this ends, and otherwise the child finishes by itself.
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

TEST_F(PlaylistFile, KillDuringTheWriteLeavesAWholeFile) {
  const std::string path = fresh_folder("kill") + "/Playlist.xml";
  // Two entries here against kPlaylistMaxEntries in the child: the number of ids alone tells which
  // of the two files was read.
  const std::string old = kHead + "<Playlist nextId=\"3\" current=\"0\" repeat=\"0\" shuffle=\"0\">\n" + entry(1) + entry(2) +
                          "</Playlist>\n";
  ASSERT_TRUE(platform::write_file_replace(path, old, platform::ReplaceMode::kReplaceOnly));
  platform::SpawnOptions o;
  // Starts this same test program again, with a filter that runs only WriterChild and the path
  // handed over in the environment.
  o.program = platform::exe_path();
  o.args = {"--gtest_filter=PlaylistFile.WriterChild"};
  o.env = {"ORVEL_PLAYLIST_WRITER=" + path};
  platform::Process child;
  ASSERT_EQ(platform::process_spawn(o, &child), platform::kProcessOk);
  // The child saves 2 s after its start; the temporary file shows that the write is on.
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    // Looked for every half millisecond, so that the kill lands soon after the temporary file
    // appears.
    seen = platform::path_exists(path + ".tmp");
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  platform::process_terminate(child);
  // The child must be gone before the file is read, or it could still be writing. The check of
  // seen comes after this, so a failure there leaves no child running.
  platform::process_wait(child, 5000);
  platform::process_close(child);
  ASSERT_TRUE(seen);
  LogCapture log;
  const Loaded l = load_from(path);
  // The old file or the new one, whole; never a cut one.
  EXPECT_TRUE(l.ids.size() == 2 || l.ids.size() == kPlaylistMaxEntries) << l.ids.size();
  EXPECT_FALSE(log.contains("damaged"));
  // The new file can be very large, and a killed writer may leave its temporary file behind, so
  // both are removed.
  platform::delete_file(path);
  platform::delete_file(path + ".tmp");
}

}  // namespace
