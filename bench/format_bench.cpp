// Decode throughput of the DSD (DSD256 converted to PCM), MP3 and Ogg Vorbis decoders in
// multiples of real time, each next to ffmpeg decoding the same file to nothing in the same
// run (the ratio is ours / ffmpeg's time); and the EQ's processor time per second of audio
// with 10 and 20 bands at 44.1, 192 and 768 kHz, next to a plain copy of the same frames.
// Inputs are made in code (MP3 by lame when it is installed).
//
//   format_bench [--seconds S] [--repeat R]   (defaults 20 s, best of 3)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/lossy_fixtures.h"
#include "common/testing/media_fixtures.h"
#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/decode/eq.h"
#include "engine/decode/tests/decoder_harness.h"
#include "engine/engine_config.h"
#include "engine/output/output_ring.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

// Seconds on the monotonic clock, so only the difference between two calls means anything.
double now_s() { return double(platform::monotonic_us()) / 1e6; }

// Our decode of the bytes, frames drained after every step; seconds, or -1.
double ours_once(char letter, const Bytes& bytes, uint64_t* frames_out) {
  TestRing ring(16ull << 20);
  memory_input_set(bytes);
  DecodeHooks hooks;
  hooks.read_some = memory_input_read;
  dec_set_hooks(hooks);
  decoders_register();
  const DecoderOps* ops = decoders_find(letter);
  if (!ops) return -1;
  // The clock starts after the ring, hooks and decoder table are set up, so the time covers
  // selecting the decoder, the steps and the draining.
  const double t0 = now_s();
  dec_select(letter, nullptr);
  {
    std::lock_guard<std::mutex> lock(dec_lock());
    if (dec_state() == DECODE_SELECTED) dec_set_state(DECODE_RUNNING);
  }
  uint64_t frames = 0;
  // If the loop below never runs, this value remains and the function returns -1 instead of a tiny
  // time that would win as the best.
  int32_t result = DEC_AGAIN;
  while (dec_decoding()) {
    dec_wake();
    result = ops->step();
    // Taken only after step() has returned and released at the end of each pass, so no step runs
    // while this loop holds the ring lock.
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    const uint64_t n = ring_unread(&g_out_ring);
    frames += n / kFrameBytes;
    ring_advance_read(&g_out_ring, n);
    // Checked after the drain, so the frames of the last step are counted too.
    if (result == DEC_FINISHED || result == DEC_FAILED) break;
  }
  const double t = now_s() - t0;
  dec_stop();
  *frames_out = frames;
  return result == DEC_FINISHED ? t : -1;
}

// Elapsed seconds for a whole ffmpeg run, or -1 when it can't be started, doesn't end in time or
// exits with an error. Process start and file reading are included, whereas ours_once decodes from
// memory.
double ffmpeg_once(const std::string& ffmpeg, const std::string& path) {
  platform::SpawnOptions so;
  so.program = ffmpeg;
  so.args = {"-v", "error", "-nostdin", "-i", path, "-f", "null", "-"};
  platform::Process p;
  const double t0 = now_s();
  if (platform::process_spawn(so, &p) != platform::kProcessOk) return -1;
  const bool ended = platform::process_wait(p, 300000) == platform::kProcessOk;
  if (!ended) platform::process_terminate(p);
  // Gives a terminated process time to exit before its handle is closed; its row then has no time
  // from this run.
  platform::process_wait(p, 5000);
  const double t = now_s() - t0;
  const int code = p.exit_code;
  platform::process_close(p);
  return ended && code == 0 ? t : -1;
}

// Runs both decoders in turn in each round and keeps the fastest time of each. A failure of ours
// ends the row, while a failed ffmpeg run only loses its reference. With 20 s of audio, 0.05 s is
// 400x real time; against 0.10 s for ffmpeg the ratio is 0.50, so below 1 means ours was faster.
void decode_row(const char* name, char letter, const Bytes& bytes, const std::string& path, double seconds,
                int repeat, const std::optional<std::string>& ffmpeg) {
  double best = 1e9, ref = 1e9;
  uint64_t frames = 0;
  for (int i = 0; i < repeat; ++i) {
    const double t = ours_once(letter, bytes, &frames);
    if (t < 0) {
      std::printf("%-26s decode FAILED\n", name);
      return;
    }
    best = std::min(best, t);
    if (ffmpeg) {
      const double r = ffmpeg_once(*ffmpeg, path);
      if (r > 0) ref = std::min(ref, r);
    }
  }
  std::printf("%-26s ours %7.3f s = %7.1fx real time (%llu frames)", name, best, seconds / best,
              static_cast<unsigned long long>(frames));
  // 1e9 is the starting value, so it still stands when ffmpeg is absent or failed in every round.
  if (ref < 1e9) std::printf("; ffmpeg %7.3f s = %7.1fx; ratio %.2f", ref, seconds / ref, best / ref);
  std::printf("\n");
}

void eq_rows(double seconds) {
  std::printf("\nEQ, processor time per second of audio (2048-frame blocks; copy = memcpy of the frames):\n");
  for (const uint32_t bands : {10u, 20u}) {
    EngineConfig c;
    c.eqEnabled = true;
    c.eqLeft.bandCount = bands;
    // Spreads the bands geometrically from 30 to 16000, both ends included: with 10 bands each is
    // about 2.01 times the one before. The divisor bands - 1 needs at least two bands.
    for (uint32_t j = 0; j < bands; ++j)
      c.eqLeft.bands[j] = {0, 30 * std::pow(16000.0 / 30, double(j) / (bands - 1)), j % 2 ? 2.5 : -2.5, 1.4};
    c.eqRight = c.eqLeft;
    eq_configure(c, 1);
    for (const uint32_t rate : {44100u, 192000u, 768000u}) {
      eq_start_track(rate, false, false);
      const uint64_t total = static_cast<uint64_t>(rate * seconds);
      std::vector<int32_t> block(2 * 2048), copy(2 * 2048);
      // The shift comes after the cast to signed, so samples stay within plus or minus 2^27, a
      // sixteenth of full scale.
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int32_t>(i * 2654435761u) >> 4;
      double t0 = now_s();
      // Whole blocks only, rounded up: 20 s at 44.1 kHz is 882000 frames, run as 431 blocks or
      // 882688 frames. The copy loop rounds the same way, so the ratio compares equal work.
      for (uint64_t done = 0; done < total; done += 2048) eq_process(block.data(), 2048);
      const double eq_s = now_s() - t0;
      t0 = now_s();
      for (uint64_t done = 0; done < total; done += 2048) {
        std::memcpy(copy.data(), block.data(), block.size() * 4);
        block[done % 7] ^= copy[3];  // keeps the copy from being left out
      }
      const double copy_s = now_s() - t0;
      // Both figures come from elapsed time: 0.2 s for 20 s of audio prints as 10 ms per second,
      // or 1% of a core. The floor of 1e-9 prevents a division by zero.
      std::printf("  %2u bands at %6.1f kHz: %8.2f ms per second (%.3f%% of a core; copy %.3f ms, ratio %.0f)\n", bands,
                  rate / 1000.0, eq_s * 1000 / seconds, eq_s * 100 / seconds, copy_s * 1000 / seconds,
                  eq_s / std::max(copy_s, 1e-9));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  int repeat = 3;
  // Options are read in pairs, so a last option without a value is ignored, as are unknown names.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    // At least one round, otherwise decode_row would print its starting value as a result.
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  const fs::path dir = fs::temp_directory_path() / ("format-bench-" + std::to_string(platform::system_random_u32()));
  fs::create_directories(dir);
  const auto ffmpeg = find_tool("ffmpeg");
  auto write = [&](const std::string& name, const Bytes& b) {
    const std::string path = (dir / name).string();
    platform::write_file_replace(path, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                 platform::ReplaceMode::kReplaceOnly);
    return path;
  };
  std::printf("Decode throughput, %.0f s tracks, best of %d%s\n", seconds, repeat,
              ffmpeg ? "" : " (ffmpeg not installed: no reference)");

  // One bit per sample, so each channel takes 1411200 bytes per second, or 28224000 for 20 s.
  const uint64_t dsd_bytes = static_cast<uint64_t>(11289600 / 8 * seconds);
  DsdLayout dsd{.rate = 11289600, .channels = 2, .samples = dsd_bytes * 8};
  dsd.data.assign(2, Bytes(dsd_bytes));
  for (uint64_t i = 0; i < dsd_bytes; ++i) {
    // A fixed noise-like pattern, the same in every run; the other channel uses another multiplier
    // so the two differ.
    dsd.data[0][i] = static_cast<uint8_t>(i * 2654435761u >> 11);
    dsd.data[1][i] = static_cast<uint8_t>(i * 40503u >> 3);
  }
  const Bytes dsf = make_dsf(dsd);
  // The DSF image has its own copy, so about 56 MB of raw channel data (at 20 s) is released
  // before the timing.
  dsd.data.clear();
  decode_row("DSD256 DSF to PCM", 'd', dsf, write("a.dsf", dsf), seconds, repeat, ffmpeg);

  const uint32_t frames = static_cast<uint32_t>(44100 * seconds);
  const std::vector<int32_t> tone = tone_samples(44100, 2, frames);
  if (const auto mp3 = lame_encode(dir.string(), {.rate = 44100, .bits = 16, .channels = 2, .frames = frames}, tone,
                                   {"-b", "320"})) {
    decode_row("MP3 320 kbit/s 44.1 kHz", 'm', *mp3, write("a.mp3", *mp3), seconds, repeat, ffmpeg);
  } else {
    std::printf("%-26s skipped (lame not installed)\n", "MP3");
  }
  const Bytes ogg = make_vorbis(44100, 2, tone);
  decode_row("Ogg Vorbis q6 44.1 kHz", 'o', ogg, write("a.ogg", ogg), seconds, repeat, ffmpeg);

  eq_rows(seconds);
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(dir, ec);
  // A failed decode shows only in its row; the exit code stays 0.
  return 0;
}
