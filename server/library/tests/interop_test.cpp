// Files written by other programs (flac/metaflac, lame, ffmpeg, sox), made at run time:
// the library must read the title, artists, track, disc and stream properties they wrote.
// A row whose tool is not installed is skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "platform/fs.h"
#include "platform/process.h"
#include "server/library/tests/track_files.h"

namespace library {
namespace {

using testsupport::find_tool;

// One run of a tool. A placeholder is replaced only when it is the complete argument; inside a
// longer argument it would be passed on as it stands.
struct Command {
  const char* tool;
  std::vector<std::string> args;  // "$in" and "$out" stand for the two files
};

// One file to produce and what the library must read from it. The commands run in order on the
// same output name, and only the final state of that file is probed.
struct Row {
  const char* name;
  bool hires;  // source 24/96 instead of 16/44.1
  const char* out;  // file name of the result
  std::vector<Command> commands;
  // Handed to the probe as it is; the test does not derive it from the file name.
  AudioFormat format;
  // expected
  std::string title;
  std::vector<std::string> artists;
  // A track or disc of 0 means that the tool was given none to write.
  uint32_t track, disc, rate;
  // The lossy rows, MP3 and AAC, expect 0 bits, since those streams have no fixed sample width.
  uint16_t bits, channels;
  // Filled for the MP4 rows only, where one container can hold ALAC or AAC; the other rows expect
  // an empty text.
  std::string codec;
  double duration;  // seconds (0.08 s tolerance for encoder delay and padding)
};

// Each row spells its numbers in its own way, as "3", "07/12" or "2/2", and expects the part
// before the slash. In the metaflac row the second command edits "$out" in place, so it depends on
// the flac command before it.
std::vector<Row> rows() {
  return {
      {"flac with Vorbis comments", true, "a.flac",
       {{"flac", {"--silent", "--force", "-o", "$out", "--tag=TITLE=Flac title", "--tag=ARTIST=One",
                  "--tag=ARTIST=Two", "--tag=TRACKNUMBER=3", "--tag=DISCNUMBER=2/2", "$in"}}},
       kFormatFlac, "Flac title", {"One", "Two"}, 3, 2, 96000, 24, 2, "", 1.0},
      {"metaflac edits the comments", false, "b.flac",
       {{"flac", {"--silent", "--force", "-o", "$out", "--tag=TITLE=Old", "$in"}},
        {"metaflac", {"--remove-tag=TITLE", "--set-tag=TITLE=Meta title", "--set-tag=ARTIST=M",
                      "--set-tag=TRACKNUMBER=07/12", "--set-tag=DISCNUMBER=1", "$out"}}},
       kFormatFlac, "Meta title", {"M"}, 7, 1, 44100, 16, 2, "", 1.0},
      {"lame CBR with ID3v2 (Info header)", false, "c.mp3",
       {{"lame", {"--quiet", "-b", "128", "--id3v2-only", "--tt", "Lame title", "--ta", "Lame artist",
                  "--tn", "5/12", "--tv", "TPOS=1/2", "$in", "$out"}}},
       kFormatMp3, "Lame title", {"Lame artist"}, 5, 1, 44100, 0, 2, "", 1.0},
      {"lame VBR with ID3v2 and ID3v1 (Xing header)", false, "d.mp3",
       {{"lame", {"--quiet", "-V", "4", "--add-id3v2", "--tt", "Vbr", "--ta", "V", "--tn", "9", "$in", "$out"}}},
       kFormatMp3, "Vbr", {"V"}, 9, 0, 44100, 0, 2, "", 1.0},
      {"ffmpeg MP3 with ID3v2.4", false, "e.mp3",
       {{"ffmpeg", {"-v", "error", "-y", "-i", "$in", "-c:a", "libmp3lame", "-id3v2_version", "4", "-metadata",
                    "title=Ff title", "-metadata", "artist=Ff", "-metadata", "track=6/9", "-metadata", "disc=2",
                    "$out"}}},
       kFormatMp3, "Ff title", {"Ff"}, 6, 2, 44100, 0, 2, "", 1.0},
      {"ffmpeg ALAC in MP4", true, "f.m4a",
       {{"ffmpeg", {"-v", "error", "-y", "-i", "$in", "-c:a", "alac", "-metadata", "title=Alac", "-metadata",
                    "artist=Al", "-metadata", "track=4/9", "-metadata", "disc=1/2", "$out"}}},
       kFormatMp4, "Alac", {"Al"}, 4, 1, 96000, 24, 2, "ALAC", 1.0},
      {"ffmpeg AAC in MP4", false, "g.m4a",
       {{"ffmpeg", {"-v", "error", "-y", "-i", "$in", "-c:a", "aac", "-b:a", "128k", "-metadata", "title=Aac",
                    "-metadata", "artist=Aa", "-metadata", "track=2", "-metadata", "disc=3", "$out"}}},
       kFormatMp4, "Aac", {"Aa"}, 2, 3, 44100, 0, 2, "AAC", 1.0},
      {"ffmpeg WAV with RIFF INFO", false, "h.wav",
       {{"ffmpeg", {"-v", "error", "-y", "-i", "$in", "-metadata", "title=Info", "-metadata", "artist=I",
                    "-metadata", "track=8/9", "$out"}}},
       kFormatWav, "Info", {"I"}, 8, 0, 44100, 16, 2, "", 1.0},
      {"ffmpeg RF64", true, "i.wav",
       {{"ffmpeg", {"-v", "error", "-y", "-i", "$in", "-rf64", "always", "-c:a", "pcm_s24le", "$out"}}},
       kFormatWav, "", {}, 0, 0, 96000, 24, 2, "", 1.0},
      {"ffmpeg AIFF with an ID3 chunk", false, "j.aiff",
       {{"ffmpeg", {"-v", "error", "-y", "-i", "$in", "-write_id3v2", "1", "-id3v2_version", "3", "-metadata",
                    "title=Aiff", "-metadata", "artist=Ai", "-metadata", "track=1", "-metadata", "disc=1", "$out"}}},
       kFormatAiff, "Aiff", {"Ai"}, 1, 1, 44100, 16, 2, "", 1.0},
      {"sox FLAC with a comment", false, "k.flac",
       {{"sox", {"$in", "--comment", "TITLE=Sox title", "$out"}}},
       kFormatFlac, "Sox title", {}, 0, 0, 44100, 16, 2, "", 1.0},
      {"sox 24-bit AIFF", true, "l.aiff", {{"sox", {"$in", "-b", "24", "$out"}}},
       kFormatAiff, "", {}, 0, 0, 96000, 24, 2, "", 1.0},
      {"sox 24-bit WAV (extensible)", true, "m.wav", {{"sox", {"$in", "-b", "24", "$out"}}},
       kFormatWav, "", {}, 0, 0, 96000, 24, 2, "", 1.0},
  };
}

// For each row, finds the tools, builds the file and probes it. A missing tool skips the row,
// while a tool that fails ends the test.
TEST(Interop, FilesOfOtherTools) {
  testsupport::TempDir dir;
  // 44100 frames at the default 44.1 kHz, and below 96000 frames at 96 kHz, both last one second.
  // That is why each row expects a duration of 1.0.
  const fixtures::Bytes cd = fixtures::make_wav({.frames = 44100});
  const fixtures::Bytes hires = fixtures::make_wav({.rate = 96000, .bits = 24, .frames = 96000});
  const std::string cdPath = dir.put("cd.wav", std::string(cd.begin(), cd.end()));
  const std::string hiresPath = dir.put("hires.wav", std::string(hires.begin(), hires.end()));
  // Counts the rows that produced a file, so that a machine without any of the tools reports a
  // skip instead of an empty pass.
  int ran = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string out = dir.file(row.out);
    bool missing = false;
    bool made = true;
    for (const Command& c : row.commands) {
      const auto tool = find_tool(c.tool);
      if (!tool) {
        // One missing tool drops the row as a whole. With flac present and metaflac absent, the
        // half-made file would still carry the title "Old".
        missing = true;
        break;
      }
      std::vector<std::string> args;
      for (const std::string& a : c.args)
        args.push_back(a == "$in" ? (row.hires ? hiresPath : cdPath) : a == "$out" ? out : a);
      // After a failed command, made stays false and the short circuit keeps later commands from
      // running on a broken file.
      made = made && testsupport::run_tool(*tool, args);
    }
    if (missing) {
      std::printf("  skipped (tool missing): %s\n", row.name);
      continue;
    }
    // Stops the whole test, since without a finished file there is nothing to probe.
    ASSERT_TRUE(made);
    ++ran;
    // Read in full just to learn the size, which the probe takes as an argument, and to prove that
    // the tool wrote a file.
    const auto bytes = platform::read_file(out);
    ASSERT_TRUE(bytes.has_value());
    AudioProps props;
    Tags tags;
    EXPECT_TRUE(probe_audio_file(utf8_to_wide(out), row.format, bytes->size(), props, tags));
    EXPECT_EQ(tags.title, row.title);
    EXPECT_EQ(tags.artists, row.artists);
    EXPECT_EQ(tags.track, row.track);
    EXPECT_EQ(tags.disc, row.disc);
    EXPECT_EQ(props.sampleRate, row.rate);
    EXPECT_EQ(props.bitsPerSample, row.bits);
    EXPECT_EQ(props.channels, row.channels);
    EXPECT_EQ(props.codec, row.codec);
    // 0.08 s is 3528 samples at 44.1 kHz, or about three MP3 frames of 1152 samples.
    EXPECT_NEAR(props.duration, row.duration, 0.08);
    // The exact rate depends on the encoder and its version, so only a value other than 0 is
    // required.
    EXPECT_GT(props.bitrate, 0u);
  }
  if (ran == 0) GTEST_SKIP() << "none of flac, metaflac, lame, ffmpeg, sox is installed";
}

}  // namespace
}  // namespace library
