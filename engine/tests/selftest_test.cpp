// `Halvex --engine-selftest` on files made in code: FLAC (native and Ogg, 16 and 24 bits)
// bit-perfect or resampled to the asked length, DSD as DoP in 3- and 4-byte containers
// without marker errors, Ogg Vorbis played, the jump and packing tests, an unknown
// extension refused; ALAC and AAC files made by ffmpeg seek and resume exactly where the
// full decode has the reported start, from a file or over HTTP with a Range request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/audio_fixtures.h"
#include "common/testing/lossy_fixtures.h"
#include "common/testing/media_fixtures.h"
#include "common/testing/tools.h"
#include "engine/tests/playback_support.h"
#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace {

using namespace playback;

// Runs the halvex program with --engine-selftest as a child process and judges it by its exit code
// and by text searched for in its output. Each test first writes its input files into a DataDir,
// then walks a table of cases, and run_selftest turns one case's arguments into a SelftestRun. The
// cases of a test share one directory, so the files must be in place before the loop starts. The
// seek test also serves two of its files from a local HTTP server and finally looks at the
// requests that server recorded.
struct SelftestRun {
  int exit_code = -1;
  std::string out;
};

// Starts the child with its standard output on a pipe, collects everything until the pipe stops
// delivering, then waits for the exit code. The failures here are EXPECTs because an ASSERT needs
// a function that returns void, so a failed step is reported and the function carries on.
SelftestRun run_selftest(const DataDir& dir, const std::vector<std::string>& args) {
  platform::PipeHandle out_r, out_w;
  EXPECT_EQ(platform::pipe_create(&out_r, &out_w), 0);
  platform::SpawnOptions o;
  o.program = halvex_path();
  o.args = {"--engine-selftest"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdout_fd = out_w;
  // Both variables point into the test's own directory, so the child is steered to the files of
  // this test.
  o.env = {"ProgramData=" + dir.str(), "ORVEL_LOCK_DIR=" + dir.str()};
  platform::Process p;
  EXPECT_EQ(platform::process_spawn(o, &p), platform::kProcessOk);
  // The parent must drop its own write end before reading: while a copy is open here, the pipe
  // does not end when the child exits, and the loop below would sit until its timeout.
  platform::pipe_close(out_w);
  SelftestRun run;
  char buf[4096];
  // The pipe is drained before the wait for the process. In the other order, a child that prints
  // more than the pipe holds would block on its write and not exit.
  for (;;) {
    size_t got = 0;
    const int rc = platform::pipe_read_exact(out_r, buf, sizeof buf, 120000, &got);
    // Appended before the result is checked, so that the last block, usually shorter than the
    // buffer and returned together with the end of the pipe, is kept.
    run.out.append(buf, got);
    if (rc != platform::kPipeOk) break;
  }
  platform::pipe_close(out_r);
  EXPECT_EQ(platform::process_wait(p, 120000), platform::kProcessOk);
  run.exit_code = p.exit_code;
  platform::process_close(p);
  return run;
}

// Built from the iterator range, so zero bytes inside the binary data do not cut the string short.
std::string text_of(const fixtures::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(HalvexRunSelftest, FilesPlayThroughTheEngine) {
  DataDir dir;
  // One-bit samples, 800000 per channel, which makes 100000 bytes per channel. DoP carries 16 of
  // them per channel in a frame, hence the 50000 frames expected below; PCM at an eighth of the
  // DSD rate takes 8 per frame, hence 100000.
  fixtures::DsdLayout dsd{.samples = 8 * 100000};
  dsd.data = {fixtures::Bytes(100000, 0x69), fixtures::Bytes(100000, 0x96)};
  // Replaces the whole fill of the first channel with a pattern, while the second stays at a
  // constant 0x96, so the two channels carry different data.
  for (size_t i = 0; i < 100000; ++i) dsd.data[0][i] = static_cast<uint8_t>(fixtures::pattern_sample(i, 0, 8));
  dir.write("a16.flac", text_of(fixtures::make_flac({.bits = 16, .frames = 50000})));
  dir.write("a24.flac", text_of(fixtures::make_flac({.rate = 96000, .bits = 24, .frames = 50000})));
  // FLAC and Vorbis both appear here under the extension .ogg, so these cases also need the codec
  // to be told from the content.
  dir.write("o16.ogg", text_of(fixtures::make_flac({.bits = 16, .frames = 30000, .ogg = true})));
  dir.write("o24.ogg", text_of(fixtures::make_flac({.rate = 48000, .bits = 24, .frames = 30000, .ogg = true})));
  dir.write("a.dsf", text_of(fixtures::make_dsf(dsd)));
  dir.write("a.dff", text_of(fixtures::make_dff(dsd)));
  dir.write("v.ogg", text_of(fixtures::make_vorbis(44100, 2, fixtures::tone_samples(44100, 2, 44100))));
  // The file exists, so the refusal with exit code 2 is about its extension and stays distinct
  // from the missing file, which gives 1.
  dir.write("a.xyz", "nothing");
  // Six channels: the file's MD5 covers all six, the engine plays the first two.
  const fixtures::Bytes six = fixtures::make_flac({.bits = 16, .channels = 6, .frames = 40000});
  dir.write("six.flac", text_of(six));
  dir.write("six24.ogg", text_of(fixtures::make_flac({.bits = 24, .channels = 6, .frames = 20000, .ogg = true})));
  fixtures::Bytes six_bad_md5 = six;
  // Skips the 4-byte fLaC marker, the 4-byte block header and the 18 bytes ahead of the checksum.
  // One flipped bit leaves the audio intact, so that case still counts 40000 of 40000 samples and
  // yet must fail.
  six_bad_md5[4 + 4 + 18] ^= 0x01;  // STREAMINFO's MD5
  dir.write("six_bad.flac", text_of(six_bad_md5));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> lines;
  };
  // The resampled length is 50000 * 48000 / 44100 = 54421.8, rounded to 54422.
  const Case cases[] = {
      {"16-bit FLAC", {dir.url("a16.flac")}, 0, {"bit-perfect (50000 of 50000 samples)"}},
      {"24-bit FLAC", {dir.url("a24.flac")}, 0, {"bit-perfect (50000 of 50000 samples)"}},
      {"16-bit Ogg FLAC", {dir.url("o16.ogg")}, 0, {"bit-perfect (30000 of 30000 samples)"}},
      {"24-bit Ogg FLAC", {dir.url("o24.ogg")}, 0, {"bit-perfect (30000 of 30000 samples)"}},
      {"6-channel FLAC", {dir.url("six.flac")}, 0,
       {"6 channels, the first 2 played; the file matches its MD5", "bit-perfect (40000 of 40000 samples)"}},
      {"6-channel 24-bit Ogg FLAC", {dir.url("six24.ogg")}, 0, {"bit-perfect (20000 of 20000 samples)"}},
      {"6-channel FLAC whose MD5 is wrong", {dir.url("six_bad.flac")}, 1,
       {"the file DOES NOT match its MD5", "NOT bit-perfect (40000 of 40000 samples)"}},
      {"FLAC resampled", {dir.url("a16.flac"), "--selftest-rate", "48000"}, 0,
       {"output 48000 Hz", "resampled length 54422 frames, expected 54422 - matches"}},
      {"DSF as DoP, 3-byte", {dir.url("a.dsf"), "--selftest-dop", "--selftest-container", "3"}, 0,
       {"DoP via sink_fill, 3-byte samples: 50000 frames, 0 marker errors"}},
      {"DSF as DoP, 4-byte", {dir.url("a.dsf"), "--selftest-dop"}, 0,
       {"DoP via sink_fill, 4-byte samples: 50000 frames, 0 marker errors"}},
      {"DSDIFF as DoP, 3-byte", {dir.url("a.dff"), "--selftest-dop", "--selftest-container", "3"}, 0,
       {"DoP via sink_fill, 3-byte samples: 50000 frames, 0 marker errors"}},
      {"DSF as PCM at the DSD rate / 8", {dir.url("a.dsf")}, 0, {"DSD, track 352800 Hz -> output 352800 Hz, 100000 frames"}},
      {"Ogg Vorbis", {dir.url("v.ogg")}, 0, {"Ogg Vorbis, track 44100 Hz -> output 44100 Hz, 44100 frames"}},
      {"the output ring's jump test", {"jump"}, 0, {"selftest: jump: PASS (0 failures)"}},
      {"the sample packing test", {"pack"}, 0, {"selftest: pack: PASS (242 cases, 0 failures)"}},
      {"unknown extension", {dir.url("a.xyz")}, 2, {"selftest: no decoder for this file type"}},
      {"missing file", {dir.url("none.flac")}, 1, {"selftest: cannot open the file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SelftestRun run = run_selftest(dir, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    for (const std::string& line : c.lines) EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    // The jump and pack runs are left out because their own PASS lines, which name the test, are
    // already in the table.
    if (c.exit_code == 0 && c.args[0] != "jump" && c.args[0] != "pack") {
      EXPECT_NE(run.out.find("selftest: PASS"), std::string::npos) << run.out;
    }
  }
}

TEST(HalvexRunSelftest, Mp4SeekResumesExactly) {
  const auto ffmpeg = fixtures::find_tool("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
  DataDir dir;
  // 12 seconds here and 8 seconds for the 24-bit source, so the seeks to 5 and 11 seconds land
  // inside the audio.
  const Track wav = wav_track(44100, 16, 44100 * 12);
  dir.write("in.wav", wav.bytes);
  const Track wav24 = wav_track(48000, 24, 48000 * 8);
  dir.write("in24.wav", wav24.bytes);
  struct Encoding {
    const char* name;
    const char* source;
    std::vector<std::string> args;
  };
  const Encoding encodings[] = {
      {"alac16.m4a", "in.wav", {"-c:a", "alac"}},
      {"alac24.m4a", "in24.wav", {"-c:a", "alac"}},
      // Without noise substitution: its noise comes from the decoder's random generator,
      // whose state after a seek is not the one the full decode had there.
      {"aac.m4a", "in.wav", {"-c:a", "aac", "-aac_pns", "0", "-b:a", "192k"}},
      {"alac_last.m4a", "in.wav", {"-c:a", "alac"}},  // index after the audio
      {"a.aac", "in.wav", {"-c:a", "aac", "-f", "adts"}},
  };
  for (const Encoding& enc : encodings) {
    std::vector<std::string> args = {"-v", "error", "-y", "-i", dir.file(enc.source)};
    args.insert(args.end(), enc.args.begin(), enc.args.end());
    // faststart moves the index ahead of the audio. alac_last.m4a is exempted by name to keep it
    // at the end, and the ADTS file is not an MP4 at all.
    if (std::string(enc.name).ends_with(".m4a") && std::string(enc.name) != "alac_last.m4a") args.insert(args.end(), {"-movflags", "+faststart"});
    // The output name goes last because ffmpeg applies options to the file that follows them.
    args.push_back(dir.file(enc.name));
    ASSERT_TRUE(fixtures::run_tool(*ffmpeg, args)) << enc.name;
  }
  testhttp::HttpTestServer server;
  for (const char* name : {"alac16.m4a", "alac_last.m4a"}) {
    const std::string bytes = platform::read_file(dir.file(name)).value_or("");
    // The handler captures the bytes by value, since the local string is gone after this iteration
    // while requests arrive later.
    server.route(std::string("/") + name,
                 [bytes](const testhttp::Request& r) { return testhttp::ranged_reply(r, bytes, "audio/mp4"); });
  }
  struct Case {
    const char* name;
    std::string address;
    const char* seek;
    std::string resumed;  // "resumed at sample N" for ALAC's 4096-frame packets
    int exit_code = 0;
  };
  // The expected number is the packet holding the target: 5 s at 44100 Hz is frame 220500, and
  // 220500 / 4096 = 53.8 gives 53; at 48000 Hz 240000 / 4096 gives 58; 11 s gives 485100 / 4096,
  // so 118. The space after each number keeps 53 from matching 530. The AAC case leaves the number
  // open.
  const Case cases[] = {
      {"16-bit ALAC", dir.url("alac16.m4a"), "5000", "resumed at sample 53 "},
      {"24-bit ALAC at 48 kHz", dir.url("alac24.m4a"), "5000", "resumed at sample 58 "},
      {"AAC-LC", dir.url("aac.m4a"), "5000", "resumed at sample"},
      {"ALAC over HTTP", server.base_url() + "/alac16.m4a", "5000", "resumed at sample 53 "},
      {"ALAC over HTTP, index after the audio", server.base_url() + "/alac_last.m4a", "11000",
       "resumed at sample 118 "},
      {"ADTS: no sample table to seek in", dir.url("a.aac"), "5000", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SelftestRun run = run_selftest(dir, {c.address, "--selftest-seek", c.seek});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    // The resumed text is used only when success is expected, so the ADTS case can leave it empty.
    const std::vector<std::string> lines =
        c.exit_code == 0 ? std::vector<std::string>{"selftest: seek to " + std::string(c.seek) + " ms: " + c.resumed,
                                                    "0 differing, same length - exact", "selftest: PASS"}
                         : std::vector<std::string>{"selftest: seek: no MP4 sample table", "selftest: FAIL"};
    for (const std::string& line : lines) EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
  }
  // The seek over HTTP asked for the rest of the audio from the resumed sample's byte.
  bool ranged = false;
  // Only the file with its index in front counts here, and the header is looked up by its
  // lower-case name.
  for (const testhttp::Request& r : server.requests())
    if (r.path == "/alac16.m4a" && r.headers.count("range")) ranged = true;
  EXPECT_TRUE(ranged);
}

}  // namespace
