// The media server's library scan on a generated tree: tagged FLAC tracks (real headers and
// Vorbis comments, the audio region left as a hole of a sparse file, so the disk is not
// filled) in album folders below artist folders. With the page cache warm it times a full
// scan (files/s), an unchanged pass, the cache write (and the file's size) and its load as
// start-up does it (read, folder tagging, albums and tag views; best and median of 3), and
// samples resident memory for the steady and the peak cost per track. In the same run and
// on the same tree, Debian's minidlna (`minidlnad -R`, its own config and database folder,
// inside a network namespace of its own made by scripts/testlan.sh) rebuilds its database;
// its files/s up to the end of its scan give the ratio.
//
//   library_scan_bench [--tracks N] [--folders F] [--dir D] [--keep] [--no-minidlna]
//     N tracks (default 100000) in F album folders (default 10000) below D (default a
//     fresh temporary folder); --keep leaves the tree for the next run, which reuses it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/minidlna_peer.h"
#include "common/testing/media_fixtures.h"
#include "common/log.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/system.h"
#include "server/host/server_log.h"
#include "server/library/cache.h"
#include "server/library/readers.h"
#include "server/library/scan.h"
#include "server/library/scan_hooks.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  uint64_t tracks = 100000;
  uint64_t folders = 10000;
  std::string dir;
  bool keep = false;
  bool minidlna = true;
};

using benchpeer::mb;
using benchpeer::now_s;

// Writes the tree unless a finished one of the same shape is there already.
bool make_tree(const fs::path& root, const Options& o) {
  const fs::path marker = root / ".complete";
  const std::string shape = std::to_string(o.tracks) + " " + std::to_string(o.folders) + "\n";
  if (platform::read_file(marker.string()).value_or("") == shape) return true;
  fs::remove_all(root);
  const fixtures::Bytes base = fixtures::make_flac({.rate = 44100, .bits = 16, .frames = 4096});
  if (base.empty()) return false;
  const uint64_t per_folder = (o.tracks + o.folders - 1) / o.folders;
  const uint64_t artists = std::max<uint64_t>(1, o.folders / 100);
  uint64_t written = 0;
  for (uint64_t f = 0; f < o.folders && written < o.tracks; ++f) {
    const std::string artist = "Artist " + std::to_string(f % artists);
    const std::string album = "Album " + std::to_string(f);
    const fs::path folder = root / artist / (album + " (" + std::to_string(1960 + f % 60) + ")");
    fs::create_directories(folder);
    for (uint64_t t = 1; t <= per_folder && written < o.tracks; ++t, ++written) {
      const std::string title = "Track number " + std::to_string(t) + " of " + album;
      const fixtures::Bytes bytes = fixtures::flac_with_blocks(
          base, {{4, fixtures::vorbis_comment({"TITLE=" + title, "ARTIST=" + artist, "ALBUM=" + album,
                                               "ALBUMARTIST=" + artist, "TRACKNUMBER=" + std::to_string(t),
                                               "DATE=" + std::to_string(1960 + f % 60), "GENRE=Jazz"})}});
      const fs::path file = folder / ((t < 10 ? "0" : "") + std::to_string(t) + " " + title + ".flac");
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
      // About 30 MB of audio, never written: a hole.
      fs::resize_file(file, (25ull << 20) + ((f * 7919 + t * 104729) % (10ull << 20)));
    }
  }
  std::ofstream(marker) << shape;
  return true;
}

// Samples resident memory on a thread of its own while a phase runs.
struct PeakSampler {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> peak{0};
  std::thread thread;
  void start() {
    stop = false;
    peak = platform::process_resident_bytes();
    thread = std::thread([this] {
      while (!stop) {
        peak = std::max<uint64_t>(peak, platform::process_resident_bytes());
        platform::sleep_ms(2);
      }
    });
  }
  uint64_t finish() {
    stop = true;
    thread.join();
    return std::max<uint64_t>(peak, platform::process_resident_bytes());
  }
};

// minidlna's rebuild of its database over the tree, inside a namespace of its own; files/s
// up to "Scanning ... finished", or a negative value when it did not get there.
double minidlna_files_per_second(const fs::path& work, const fs::path& tree, uint64_t* files) {
  const benchpeer::Minidlna m =
      benchpeer::start_minidlna(work, tree, 8299, {"/bin/bash", ORVEL_SOURCE_DIR "/scripts/testlan.sh"});
  benchpeer::stop_minidlna(m);
  if (!m.scanned) {
    std::printf("minidlna did not finish its scan; its log:\n%s\n", platform::read_file(m.log).value_or("").c_str());
    return -1;
  }
  *files = m.files;
  return static_cast<double>(m.files) / m.scan_s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--tracks") && i + 1 < argc) o.tracks = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--folders") && i + 1 < argc) o.folders = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) o.dir = argv[++i];
    else if (!std::strcmp(argv[i], "--keep")) o.keep = true;
    else if (!std::strcmp(argv[i], "--no-minidlna")) o.minidlna = false;
  }
  o.tracks = std::max<uint64_t>(o.tracks, 1);
  o.folders = std::clamp<uint64_t>(o.folders, 1, o.tracks);
  const fs::path work = o.dir.empty() ? fs::temp_directory_path() /
                                            ("orvel-library-bench-" + std::to_string(platform::current_process_id()))
                                      : fs::path(o.dir);
  const fs::path tree = work / "music";
  set_log_level(0, false);

  double t = now_s();
  if (!make_tree(tree, o)) {
    std::printf("library_scan_bench: FAIL could not build the tree\n");
    return 1;
  }
  std::printf("tree: %llu tracks in %llu album folders (%.1f s to make or check)\n",
              static_cast<unsigned long long>(o.tracks), static_cast<unsigned long long>(o.folders), now_s() - t);

  const std::vector<std::string> folders = {tree.string()};
  const uint64_t rss_base = platform::process_resident_bytes();
  PeakSampler sampler;
  sampler.start();
  library::scan_library(folders, true);  // warms the page cache
  t = now_s();
  library::scan_library(folders, true);
  const double full = now_s() - t;
  const uint64_t tracks = library::library_snapshot()->trackCount;  // holds no snapshot
  t = now_s();
  library::scan_library(folders, false);
  const double unchanged = now_s() - t;
  const library::LibraryStatus status = library::library_status();
  const uint64_t peak = sampler.finish();
  const uint64_t steady = platform::process_resident_bytes();
  bool ok = tracks == o.tracks && status.lastScanRead == 0;

  const std::string cache = (work / "library.cache").string();
  const auto published = library::library_snapshot();
  t = now_s();
  const bool wrote = library::write_library_cache(cache, *published, 1, 2);
  const double write_s = now_s() - t;
  const uint64_t cache_bytes = wrote ? fs::file_size(cache) : 0;
  // The load as start-up does it before serving (the file, folder tagging, albums and tag
  // views), three times: the best and the median figures.
  struct Load {
    double read_s = 0, tagging_s = 0, albums_s = 0;
    double total() const { return read_s + tagging_s + albums_s; }
  };
  std::vector<Load> loads;
  bool read = true;
  size_t loaded_entries = 0;
  for (int round = 0; round < 3; ++round) {
    library::Index loaded;
    uint32_t generation = 0;
    uint64_t fingerprint = 0;
    Load l;
    t = now_s();
    read = library::read_library_cache(cache, &loaded, &generation, &fingerprint) && read;
    l.read_s = now_s() - t;
    t = now_s();
    library::scan_hooks::apply_folder_tagging(loaded);
    l.tagging_s = now_s() - t;
    t = now_s();
    library::scan_hooks::build_album_index(loaded);
    l.albums_s = now_s() - t;
    loads.push_back(l);
    loaded_entries = loaded.entries.size();
  }
  std::sort(loads.begin(), loads.end(), [](const Load& a, const Load& b) { return a.total() < b.total(); });
  ok = ok && wrote && read && loaded_entries == published->entries.size();

  std::printf("full scan: %llu tracks in %.2f s, %.0f files/s\n", static_cast<unsigned long long>(tracks), full,
              static_cast<double>(tracks) / full);
  std::printf("unchanged pass: %.3f s (%llu read)\n", unchanged,
              static_cast<unsigned long long>(status.lastScanRead));
  std::printf("cache: write %.3f s, %.1f MB (%.0f bytes per entry)\n", write_s, mb(cache_bytes),
              static_cast<double>(cache_bytes) / static_cast<double>(published->entries.size()));
  std::printf("cache load to a served library: best %.3f s (read %.3f, folder tagging %.3f, albums and tag "
              "views %.3f), median %.3f s; goal under 1 s\n",
              loads[0].total(), loads[0].read_s, loads[0].tagging_s, loads[0].albums_s, loads[1].total());
  std::printf("memory: steady %.0f bytes per track (%.1f MB), peak %.0f bytes per track (%.1f MB)\n",
              static_cast<double>(steady - rss_base) / static_cast<double>(tracks), mb(steady - rss_base),
              static_cast<double>(peak - rss_base) / static_cast<double>(tracks), mb(peak - rss_base));

  if (o.minidlna) {
    if (!fs::exists("/usr/sbin/minidlnad")) {
      std::printf("minidlna: not installed (apt-get install minidlna)\n");
    } else {
      uint64_t files = 0;
      const double theirs = minidlna_files_per_second(work, tree, &files);
      if (theirs > 0) {
        const double ours = static_cast<double>(tracks) / full;
        std::printf("minidlna -R: %llu files, %.0f files/s; ratio ours/minidlna %.1fx\n",
                    static_cast<unsigned long long>(files), theirs, ours / theirs);
      } else {
        ok = false;
      }
    }
  }
  if (!o.keep) fs::remove_all(work);
  std::printf("library_scan_bench: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
