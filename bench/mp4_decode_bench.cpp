// ALAC and AAC decode throughput: a stereo track made in code (two sines with a burst of
// noise) is encoded by ffmpeg (ALAC
// 16-bit and 24-bit, AAC-LC 256k) into .m4a files, then decoded by our MP4 decoder (registry
// lookup, step loop, frames committed into the output ring and taken out again) and by
// `ffmpeg -i <file> -f null -` in the same run. Prints both in multiples of real time and
// their ratio.
//
//   mp4_decode_bench [--seconds S] [--repeat R]
//     S: track length (default 60), R: best of R runs each (default 3)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/testing/audio_fixtures.h"
#include "engine/decode/decode.h"
#include "engine/decode/tests/decoder_harness.h"
#include "engine/decode/tests/mp4_fixtures.h"
#include "engine/engine_log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

double now_s() { return double(platform::monotonic_us()) / 1e6; }

bool run_program(const std::vector<std::string>& args) {
  platform::Process p;
  if (platform::process_spawn({.program = "/usr/bin/ffmpeg", .args = args}, &p) != platform::kProcessOk) return false;
  const bool ok = platform::process_wait(p, 600000) == platform::kProcessOk && p.exit_code == 0;
  if (!ok) platform::process_terminate(p);
  platform::process_wait(p, 5000);
  platform::process_close(p);
  return ok;
}

double ours_once(const Bytes& file, uint64_t expect_frames) {
  TestRing ring(8ull << 20);
  const double t0 = now_s();
  const DecodeRun run = run_decoder('a', file);
  const double t = now_s() - t0;
  if (run.result != DEC_FINISHED || run.frames.size() / 2 != expect_frames) {
    std::fprintf(stderr, "our decode: result %d, %zu of %llu frames\n", run.result, run.frames.size() / 2,
                 (unsigned long long)expect_frames);
    return -1;
  }
  return t;
}

double ffmpeg_once(const std::string& path) {
  const double t0 = now_s();
  if (!run_program({"-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"})) return -1;
  return now_s() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
  }
  if (!platform::path_exists("/usr/bin/ffmpeg")) {
    std::printf("mp4 decode: ffmpeg is not installed, nothing measured\n");
    return 0;
  }
  engine_log_set_quiet(true);
  const fs::path dir = fs::temp_directory_path() / ("mp4-bench-" + std::to_string(platform::system_random_u32()));
  fs::create_directories(dir);
  struct Case {
    const char* name;
    uint32_t bits;
    std::vector<std::string> codec;
  };
  const Case cases[] = {{"ALAC 16/44.1", 16, {"-c:a", "alac"}},
                        {"ALAC 24/44.1", 24, {"-c:a", "alac"}},
                        {"AAC-LC 256k", 16, {"-c:a", "aac", "-b:a", "256k"}}};
  int status = 0;
  for (const Case& c : cases) {
    const PcmLayout layout{.rate = 44100, .bits = c.bits, .channels = 2, .frames = uint32_t(seconds * 44100)};
    const std::vector<int32_t> samples = music(layout.frames, 2, c.bits);  // mostly compressible
    const Bytes wav = make_wav(layout, samples);
    const std::string in = (dir / "in.wav").string(), out = (dir / "a.m4a").string();
    if (!platform::write_file_replace(in, std::string(wav.begin(), wav.end()), platform::ReplaceMode::kReplaceOnly)) return 1;
    std::vector<std::string> args = {"-v", "error", "-y", "-i", in};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.insert(args.end(), {"-movflags", "+faststart", out});
    if (!run_program(args)) return 1;
    const auto text = platform::read_file(out);
    if (!text) return 1;
    const Bytes file(text->begin(), text->end());
    double ours = 1e9, theirs = 1e9;
    for (int r = 0; r < repeat; ++r) {
      const double a = ours_once(file, layout.frames), b = ffmpeg_once(out);
      if (a < 0 || b < 0) status = 1;
      if (a > 0) ours = std::min(ours, a);
      if (b > 0) theirs = std::min(theirs, b);
    }
    std::printf("%-13s ours %7.1fx real time, ffmpeg %7.1fx real time, ratio %.2f\n", c.name,
                seconds / ours, seconds / theirs, theirs / ours);
  }
  fs::remove_all(dir);
  return status;
}
