// Browse paging at library scale: a 200-item page of a folder of 100 000 tracks at index 0
// and at index 99 000. Only the page's objects are written, so both cost the same; the
// program prints each case's time per item and the ratio of the far page to the first one
// (measured in the same run), and fails when the far page costs more than twice as much.
//
//   browse_bench [--tracks N] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "server/content/content_directory.h"
#include "server/content/didl.h"
#include "server/content/soap.h"
#include "server/library/tests/library_builder.h"

namespace {

size_t track_count = 100000;
constexpr uint32_t kPage = 200;

const library::Index& big_library() {
  static const library::Index index = [] {
    library_testing::LibraryBuilder b;
    b.root("/music");
    b.root("/more");
    for (size_t i = 0; i < track_count; ++i) {
      const std::string n = std::to_string(i);
      library::Entry& t = b.track("/music/All/" + n + " Song.flac",
                                  library_testing::tags({.title = "Song " + n, .album = "Album " + std::to_string(i / 10),
                                                         .date = "1999", .artists = {"Artist " + std::to_string(i / 100)},
                                                         .genres = {"Jazz"}, .track = static_cast<uint32_t>(i % 10 + 1)}),
                                  {.sampleRate = 44100, .bitsPerSample = 16, .channels = 2, .duration = 241.5,
                                   .bitrate = 176400});
      t.fileSize = 40000000;
    }
    return b.index();
  }();
  return index;
}

const std::string& folder_id() {
  static const std::string id = "F" + hex_id(library_testing::LibraryBuilder::id_of("/music/All"));
  return id;
}

SoapAnswer page_at(uint32_t start) {
  return cds_browse(big_library(),
                    {{"ObjectID", folder_id()}, {"BrowseFlag", "BrowseDirectChildren"},
                     {"StartingIndex", std::to_string(start)}, {"RequestedCount", std::to_string(kPage)}},
                    {"http://10.0.0.5:9400", "10.0.0.9"});
}

void BM_BrowsePage(benchmark::State& state) {
  const uint32_t start = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(page_at(start));
  state.SetItemsProcessed(state.iterations() * kPage);
}

// Seconds per page at the start index (with its SOAP envelope: the text that is sent): the
// best of several rounds.
double seconds_per_page(uint32_t start, bool envelope = false) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      if (envelope) benchmark::DoNotOptimize(server_soap_envelope("ContentDirectory", "Browse", page_at(start)));
      else benchmark::DoNotOptimize(page_at(start));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 20;
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tracks") == 0 && i + 1 < argc) {
      track_count = std::strtoull(argv[++i], nullptr, 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  set_logging(false);
  const uint32_t far = static_cast<uint32_t>(track_count > 1000 ? track_count - 1000 : 0);
  big_library();
  benchmark::RegisterBenchmark("BrowsePage/start", BM_BrowsePage)->Arg(0);
  benchmark::RegisterBenchmark("BrowsePage/far", BM_BrowsePage)->Arg(far);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double first = seconds_per_page(0);
  const double last = seconds_per_page(far);
  const double ratio = last / first;
  const double sent = seconds_per_page(far, true);
  std::printf("browse of %zu tracks: page of %u at 0: %.2f us per item; at %u: %.2f us per item; ratio %.2f; "
              "with the envelope %.2f us per item\n",
              track_count, kPage, first * 1e6 / kPage, far, last * 1e6 / kPage, ratio, sent * 1e6 / kPage);
  std::printf("browse_bench: %s\n", ratio < 2.0 ? "PASS" : "FAIL (the far page costs more)");
  return ratio < 2.0 ? 0 : 1;
}
