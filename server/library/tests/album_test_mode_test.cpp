// The album test mode: golden runs over the track lists in data/, the same lists shuffled
// and with "\r\n" line ends, the edge lists, the failures, and the two command-line modes of
// the Biblorn program.
#include "server/library/album_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tests/test_support.h"

using namespace library;

namespace {

const std::string kData = std::string(ORVEL_SOURCE_DIR) + "/server/library/tests/data/";
const char* const kGoldenLists[] = {"discs", "joins", "labels", "artists", "order"};

std::string read_text(const std::string& path) {
  return platform::read_file(path).value_or("<missing " + path + ">");
}

// Runs the album test on a list text; returns the result file's text.
std::string album_test_on(const testsupport::TempDir& dir, const std::string& list) {
  const std::string in = dir.put("list.txt", list);
  const std::string out = dir.file("result.txt");
  platform::delete_file(out);
  EXPECT_EQ(run_album_test(in, out), 0);
  return read_text(out);
}

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string read_all(platform::PipeHandle handle) {
  std::string text;
  char buffer[4096];
  for (;;) {
    size_t got = 0;
    const int rc = platform::pipe_read_exact(handle, buffer, sizeof buffer, 10000, &got);
    text.append(buffer, got);
    if (rc != platform::kPipeOk) return text;
  }
}

// Runs the built Biblorn with arguments, with a data folder of its own holding settings
// without a log file: a run that is no test mode keeps its settings there, not beside the
// program, where every later run of any test would take them for a portable install.
RunResult run_biblorn(const std::vector<std::string>& args) {
  RunResult result;
  testsupport::Pipe out, err;
  testsupport::TempDir data;
  data.put("Biblorn/Biblorn.ini", "logFile=\n");
  platform::SpawnOptions options;
  options.program = std::string(ORVEL_BINARY_DIR) + "/server/Biblorn";
  options.args = args;
  options.env = {"ProgramData=" + data.str()};
  options.stdout_fd = out.w;
  options.stderr_fd = err.w;
  platform::Process process;
  const int spawned = platform::process_spawn(options, &process);
  out.close_writer();
  err.close_writer();
  if (spawned != platform::kProcessOk) return result;
  result.out = read_all(out.r);
  result.err = read_all(err.r);
  if (platform::process_wait(process, 10000) == platform::kProcessOk) {
    result.exitCode = process.exit_code;
  } else {
    platform::process_terminate(process);
    platform::process_wait(process, 10000);
  }
  platform::process_close(process);
  return result;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

TEST(AlbumTestMode, GoldenRuns) {
  testsupport::TempDir dir;
  for (const char* name : kGoldenLists) {
    const std::string list = read_text(kData + name + ".list");
    EXPECT_EQ(album_test_on(dir, list), read_text(kData + name + ".expected")) << name;
  }
}

// The albums, their titles' letter case, their labels and order depend only on the tracks,
// not on the order in which the list (or a scan) meets them.
TEST(AlbumTestMode, ShuffledAndCrLfListsGiveTheSameResult) {
  testsupport::TempDir dir;
  std::mt19937 random(16);
  for (const char* name : kGoldenLists) {
    const std::string expected = read_text(kData + name + ".expected");
    std::vector<std::string> lines = lines_of(read_text(kData + name + ".list"));
    for (int round = 0; round < 5; ++round) {
      std::shuffle(lines.begin(), lines.end(), random);
      std::string shuffled;
      for (const std::string& l : lines) shuffled += l + "\n";
      EXPECT_EQ(album_test_on(dir, shuffled), expected) << name << " round " << round;
    }
    std::string crlf;
    for (const std::string& l : lines) crlf += l + "\r\n";
    crlf.pop_back();  // the last line may end without its "\n"
    crlf.pop_back();
    EXPECT_EQ(album_test_on(dir, crlf), expected) << name << " with \\r\\n";
  }
}

TEST(AlbumTestMode, EdgeLists) {
  testsupport::TempDir dir;
  const std::string empty_summary =
      "tracks 0, albums 0, with a [label] 0, made of several disc folders 0\n\n";
  EXPECT_EQ(album_test_on(dir, ""), empty_summary);
  EXPECT_EQ(album_test_on(dir, "\n\n\r\nonly\tseven\tfields\t1\tx\t44100\n"), empty_summary);
  // A file name without a dot: no extension, no format; numbers read like atol.
  AlbumTestState state;
  ASSERT_TRUE(add_album_test_line("D:\\Music\\Album\\Track\tA\t\t;X;;Y;\t 7th\tT\t-1\tabc", state));
  ASSERT_TRUE(add_album_test_line("D:\\Music\\Album\\b.FLAC\tA\t\t\t\t\t\t\textra\tfields", state));
  EXPECT_FALSE(add_album_test_line("NoFolder.flac\tA\t\t\t\t\t\t", state));
  EXPECT_EQ(state.index.trackCount, 2u);
  EXPECT_EQ(state.index.folderCount, 3u);  // D:, D:\Music, D:\Music\Album
  const Entry& t = state.index.entries.at(4);
  EXPECT_EQ(t.name, "Track");
  EXPECT_EQ(t.extension, "");
  EXPECT_EQ(t.format, kFormatNone);
  EXPECT_EQ(t.tags.artists, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(t.tags.track, 7u);
  EXPECT_EQ(t.props.sampleRate, 0xffffffffu);  // atol("-1") stored as unsigned
  EXPECT_EQ(t.props.bitsPerSample, 0u);
  const Entry& flac = state.index.entries.at(5);
  EXPECT_EQ(flac.extension, "flac");
  EXPECT_EQ(flac.format, kFormatFlac);
  const Entry& music = state.index.entries.at(2);
  EXPECT_EQ(music.name, "Music");
  EXPECT_EQ(music.parentId, 1u);
  EXPECT_TRUE(music.isFolder);
  EXPECT_EQ(state.index.entries.at(1).name, "D:");
}

TEST(AlbumTestMode, TwoDiscFoldersAndTwoFormats) {
  testsupport::TempDir dir;
  EXPECT_EQ(album_test_on(dir,
                          "D:\\A\\Album\\CD1\\01.flac\tAlbum\t\t\t1\t\t44100\t16\n"
                          "D:\\A\\Album\\CD2\\01.flac\tAlbum\t\t\t1\t\t44100\t16\n"),
            "tracks 2, albums 1, with a [label] 0, made of several disc folders 1\n\n"
            "Album\t\t2 tracks, 2 disc folders\tD:\\A\\Album\n");
  EXPECT_EQ(album_test_on(dir,
                          "D:\\Rip1\\Album\\01.flac\tAlbum\t\t\t1\t\t96000\t24\n"
                          "D:\\Rip2\\Album\\01.flac\tAlbum\t\t\t1\t\t44100\t16\n"),
            "tracks 2, albums 2, with a [label] 2, made of several disc folders 0\n\n"
            "Album [FLAC 16/44.1]\t\t1 tracks\tD:\\Rip2\\Album\n"
            "Album [FLAC 24/96]\t\t1 tracks\tD:\\Rip1\\Album\n");
}

TEST(AlbumTestMode, CommandLine) {
  testsupport::TempDir dir;
  const std::string result = dir.file("out.txt");
  RunResult r = run_biblorn({"--album-test", kData + "discs.list", result});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "tracks 18, albums 10, with a [label] 0, made of several disc folders 3\n");
  EXPECT_EQ(read_text(result), read_text(kData + "discs.expected"));

  r = run_biblorn({"--album-test", dir.file("missing.list"), result});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "can't read " + dir.file("missing.list") + "\n");

  // A result that cannot be written is a failure, not a success.
  const std::string unwritable = dir.file("no/such/folder/out.txt");
  r = run_biblorn({"--album-test", kData + "discs.list", unwritable});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "can't write " + unwritable + "\n");
  EXPECT_FALSE(platform::path_exists(unwritable));

  // Another number of arguments is not the album test.
  platform::delete_file(result);
  r = run_biblorn({"--album-test", kData + "discs.list"});
  EXPECT_NE(r.exitCode, 0);
  r = run_biblorn({"--album-test", kData + "discs.list", result, "more"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_FALSE(platform::path_exists(result));
  r = run_biblorn({"--name-test"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST(NameTestMode, PrintsWhatTheParserMakesOfEachName) {
  const RunResult r = run_biblorn({"--name-test", "03 - Song Title", "Artist - Album - 03 - Song Title",
                                   "Artist - 07 - Song", "1-03 - Song", "1-03 Song", "2-105 Track",
                                   "01_Song_Name", "07. Song (Live)", "12 Title",
                                   "Artist - 03 - Title - 24-96", "Title - FLAC", "Artist - Song",
                                   "Song - 03"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "03 - Song Title\n  artist=[] album=[] disc=0 track=3 title=[Song Title]\n"
            "Artist - Album - 03 - Song Title\n  artist=[Artist] album=[Album] disc=0 track=3 title=[Song Title]\n"
            "Artist - 07 - Song\n  artist=[Artist] album=[] disc=0 track=7 title=[Song]\n"
            "1-03 - Song\n  artist=[] album=[] disc=1 track=3 title=[Song]\n"
            "1-03 Song\n  artist=[] album=[] disc=1 track=3 title=[Song]\n"
            "2-105 Track\n  artist=[] album=[] disc=2 track=105 title=[Track]\n"
            "01_Song_Name\n  artist=[] album=[] disc=0 track=1 title=[Song Name]\n"
            "07. Song (Live)\n  artist=[] album=[] disc=0 track=7 title=[Song (Live)]\n"
            "12 Title\n  artist=[] album=[] disc=0 track=12 title=[Title]\n"
            "Artist - 03 - Title - 24-96\n  artist=[Artist] album=[] disc=0 track=3 title=[Title]\n"
            "Title - FLAC\n  artist=[] album=[] disc=0 track=0 title=[Title]\n"
            "Artist - Song\n  artist=[] album=[] disc=0 track=0 title=[Artist - Song]\n"
            "Song - 03\n  artist=[] album=[] disc=0 track=0 title=[Song - 03]\n");
}
