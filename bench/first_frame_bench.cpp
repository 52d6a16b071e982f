// How long the engine takes from the play request to the first sound: `Halvex --engine`
// with a fresh folder and virtual DAC in real time each run, a WAV from a loopback HTTP
// server set with play-now, then request 3 over the engine pipe; the clock stops when the
// DAC's capture holds its first non-silent frame. Prints the median and the maximum.
//
//   first_frame_bench [--runs N] [--speed S]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/protocol.h"
#include "engine/tests/playback_support.h"
#include "platform/system.h"

namespace {

constexpr uint64_t kBoundMs = 20000;  // a run that sees no sound by then is counted as failed

// Milliseconds from request 3 to the first audible frame in the capture; -1 when none came.
double one_run(int run, uint32_t speed, const playback::Track& track) {
  playback::Session s({.speed = speed}, "-first-frame-" + std::to_string(run));
  const std::string url = s.serve("a.wav", track.bytes, "audio/wav");
  s.engine.play_now(url);
  const uint64_t start = platform::monotonic_ms();
  if (s.engine.request(EngineOpcode::kPlay) != 0) return -1;
  double ms = -1;
  for (;;) {
    const std::vector<int32_t> samples = playback::capture_samples(s.dir);
    const uint64_t now = platform::monotonic_ms();
    if (playback::first_audible_frame(samples) != std::string::npos) {
      ms = static_cast<double>(now - start);
      break;
    }
    if (now - start > kBoundMs) break;
    platform::sleep_ms(1);
  }
  s.engine.shutdown();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  uint32_t speed = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--speed") == 0 && i + 1 < argc) speed = uint32_t(std::max(1, std::atoi(argv[++i])));
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--speed S]\n", argv[0]);
      return 2;
    }
  }
  const playback::Track track = playback::wav_track(44100, 16, 44100 * 2);
  std::vector<double> times;
  int failed = 0;
  for (int r = 0; r < runs; ++r) {
    const double ms = one_run(r, speed, track);
    if (ms < 0) {
      ++failed;
      continue;
    }
    times.push_back(ms);
    std::printf("run %d: %.0f ms\n", r + 1, ms);
  }
  if (times.empty()) {
    std::printf("first frame: no run produced sound (%d failed)\n", failed);
    return 1;
  }
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("first frame after play (HTTP WAV, speed %u): median %.1f ms, max %.1f ms over %zu runs",
              speed, median, times.back(), n);
  if (failed) std::printf(" (%d failed)", failed);
  std::printf("\n");
  return failed ? 1 : 0;
}
