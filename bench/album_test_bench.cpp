// Album building at library scale: the album test mode on a synthetic track list of many
// artists, albums in disc folders, copies in other formats and untagged folders. Prints the
// time of each phase, the build's time against the list parsing of the same run, and the
// peak resident memory.
//
//   album_test_bench [--lines N]   N list lines (default 100000)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/system.h"
#include "server/library/album_test.h"
#include "server/library/albums.h"
#include "server/library/folder_tagging.h"

namespace {

// One artist's albums: ten tracks each; every fifth album in two disc folders, every
// seventh also ripped at 24/96 under a second root, every eleventh untagged.
std::string synthetic_list(size_t lines) {
  std::string list;
  list.reserve(lines * 96);
  size_t n = 0;
  for (size_t artist = 1; n < lines; ++artist) {
    for (size_t album = 1; album <= 6 && n < lines; ++album) {
      const bool discs = album % 5 == 0;
      const bool copy = (artist * 6 + album) % 7 == 0;
      const bool untagged = (artist * 6 + album) % 11 == 0;
      for (int root = 0; root < (copy ? 2 : 1) && n < lines; ++root) {
        for (size_t track = 1; track <= 10 && n < lines; ++track, ++n) {
          const std::string folder = std::string(root ? "E:\\Hires\\" : "D:\\Music\\") + "Artist " +
                                     std::to_string(artist) + "\\Album " + std::to_string(album) +
                                     (discs ? (track <= 5 ? "\\CD1" : "\\CD2") : "");
          list += folder + "\\" + std::to_string(track) + " Song.flac\t";
          if (!untagged) {
            list += "Album " + std::to_string(album) + "\t\tArtist " + std::to_string(artist) +
                    (track == 3 ? ";Guest" : "") + "\t" + std::to_string(track) + "\tSong " +
                    std::to_string(track);
          } else {
            list += "\t\t\t\t";
          }
          list += root ? "\t96000\t24\n" : "\t44100\t16\n";
        }
      }
    }
  }
  return list;
}

// The process's peak resident memory from the kernel's status file, in MiB; 0 when unknown.
double peak_resident_mib() {
  const std::optional<std::string> status = platform::read_file("/proc/self/status");
  if (!status) return 0;
  const size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtod(status->c_str() + at + 6, nullptr) / 1024.0;
}

double seconds_since(uint64_t t0) { return double(platform::monotonic_us() - t0) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  size_t lines = 100000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::strtoul(argv[i + 1], nullptr, 10);
  }
  const std::string list = synthetic_list(lines);
  const double base_mib = peak_resident_mib();

  // The whole mode, files included, as `Biblorn --album-test` runs it.
  const std::string stem = platform::path_join(
      platform::get_env("TMPDIR").value_or("/tmp"),
      "album_test_bench." + std::to_string(platform::system_random_u32()));
  const std::string in = stem + ".list";
  const std::string out = stem + ".result";
  platform::write_file_replace(in, list, platform::ReplaceMode::kReplaceOnly);
  uint64_t t0 = platform::monotonic_us();
  const int rc = library::run_album_test(in, out);
  const double whole_s = seconds_since(t0);
  platform::delete_file(in);
  platform::delete_file(out);
  const double whole_mib = peak_resident_mib();


  // The phases one by one, on the same code the mode runs.
  t0 = platform::monotonic_us();
  library::AlbumTestState state;
  size_t start = 0;
  while (start < list.size()) {
    const size_t nl = list.find('\n', start);
    library::add_album_test_line(std::string_view(list).substr(start, nl - start), state);
    start = nl + 1;
  }
  const double parse_s = seconds_since(t0);
  t0 = platform::monotonic_us();
  library::build_album_index(state.index);
  const double build_s = seconds_since(t0);
  t0 = platform::monotonic_us();
  const std::string result = library::album_test_result(state.index, nullptr);
  const double report_s = seconds_since(t0);

  // Folder tagging over the same tracks, all in tag folders (none has a disc and a date,
  // so every file name is parsed), then the album build again on the result.
  library::set_tag_folders({{"D:\\Music", library::FolderLayout::kArtistAlbum},
                            {"E:\\Hires", library::FolderLayout::kArtistAlbumYear}});
  t0 = platform::monotonic_us();
  const library::FolderTaggingCounts tagged = library::apply_folder_tagging(state.index);
  const double tagging_s = seconds_since(t0);
  t0 = platform::monotonic_us();
  library::apply_folder_tagging(state.index);
  const double retagging_s = seconds_since(t0);

  std::printf("album_test_bench: %zu lines, %zu tracks, %zu folders, %zu albums\n", lines,
              static_cast<size_t>(state.index.trackCount),
              static_cast<size_t>(state.index.folderCount), state.index.albums.size());
  std::printf("  parse list     %8.3f s\n", parse_s);
  std::printf("  build albums   %8.3f s  (%.0f albums per second; %.2f x the list parsing)\n",
              build_s, state.index.albums.size() / build_s, build_s / parse_s);
  std::printf("  album lines    %8.3f s  (%zu bytes)\n", report_s, result.size());
  std::printf("  folder tagging %8.3f s  (%llu tracks filled; a second pass %.3f s)\n", tagging_s,
              static_cast<unsigned long long>(tagged.filled), retagging_s);
  std::printf("  whole mode     %8.3f s  (exit code %d)\n", whole_s, rc);
  std::printf("  peak resident  %8.1f MiB during the whole mode (%.1f MiB before it)\n", whole_mib,
              base_mib);
  return rc;
}
