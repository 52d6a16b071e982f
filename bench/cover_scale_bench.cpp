// How fast a cover is scaled: a 3000 x 2000 PNG turned into a JPEG of at most 1000 pixels
// a side, by our scaler (the whole call the cover code makes, which also encodes the full
// size, and the decode-scale-encode path alone) and by ImageMagick's `convert` on the same
// file in the same run (`-resize 1000x1000 -quality 92`, a process of its own with its
// file read and write). Figures are milliseconds per picture (median of the runs) and the
// ratio to convert.
//
//   cover_scale_bench [--runs N] [--width W --height H]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testing/image_fixtures.h"
#include "platform/fs.h"
#include "platform/image_codec.h"
#include "platform/process.h"
#include "platform/system.h"
#include "server/enrich/cover_scale.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

const char* find_convert() {
  for (const char* p : {"/usr/bin/convert", "/usr/local/bin/convert"}) {
    if (platform::path_exists(p)) return p;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, width = 3000, height = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--width")) width = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--height")) height = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string png = fixtures::make_png(width, height);
  std::printf("cover scaling: %d x %d PNG (%zu bytes) to at most 1000 px, %d runs\n", width, height, png.size(), runs);

  std::vector<double> whole, path, convert;
  enrich::CoverImage full, scaled;
  std::string error;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    if (!enrich::scale_cover_to_jpeg(png, 1000, &full, &scaled, &error)) {
      std::printf("   scale_cover_to_jpeg failed: %s\n", error.c_str());
      return 1;
    }
    whole.push_back(ms_since(start));
    const auto start2 = Clock::now();
    platform::RgbImage pixels, small;
    std::string jpeg;
    platform::image_decode_rgb(png, enrich::kMaxCoverPixels, &pixels);
    platform::image_scale_cubic(pixels, scaled.width, scaled.height, &small);
    platform::image_encode_jpeg(small, 92, &jpeg);
    path.push_back(ms_since(start2));
  }
  std::printf("   ours, whole call (full-size JPEG too): %8.1f ms  -> %d x %d\n", median(whole), scaled.width,
              scaled.height);
  std::printf("   ours, decode + scale + encode:         %8.1f ms\n", median(path));

  const char* tool = find_convert();
  const std::string dir = platform::path_join(platform::get_env("TMPDIR").value_or("/tmp"),
                                              "orvel-cover-bench");
  platform::create_folders(dir);
  const std::string in = platform::path_join(dir, "in.png"), out = platform::path_join(dir, "out.jpg");
  if (tool && platform::write_file_replace(in, png, platform::ReplaceMode::kReplaceOnly)) {
    for (int r = 0; r < runs; ++r) {
      platform::SpawnOptions options;
      options.program = tool;
      options.args = {in, "-resize", "1000x1000", "-quality", "92", out};
      platform::Process child;
      const auto start = Clock::now();
      if (platform::process_spawn(options, &child) != platform::kProcessOk ||
          platform::process_wait(child, 120000) != platform::kProcessOk || child.exit_code != 0) {
        std::printf("   convert failed\n");
        break;
      }
      convert.push_back(ms_since(start));
    }
  }
  platform::delete_file(in);
  platform::delete_file(out);
  if (convert.empty()) {
    std::printf("   convert (ImageMagick): not available\n");
    return 0;
  }
  std::printf("   convert (ImageMagick, %s):    %8.1f ms\n", tool, median(convert));
  std::printf("   ratio ours/convert: whole call %.2f, decode+scale+encode %.2f\n", median(whole) / median(convert),
              median(path) / median(convert));
  return 0;
}
