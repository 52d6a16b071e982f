// Entry of the media server program Biblorn. This build offers the two test modes that
// need no settings: the album test on a described track list and the file-name parse test.
// Runs on the process's first thread.
#include <cstdio>
#include <cstring>

#include "server/library/album_test.h"
#include "server/library/tag_names.h"

namespace {

// Prints what the file-name parser makes of each argument after the first.
int run_name_test(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const library::FileNameTags t = library::parse_track_file_name(argv[i]);
    std::printf("%s\n  artist=[%s] album=[%s] disc=%u track=%u title=[%s]\n", argv[i],
                t.artist.c_str(), t.album.c_str(), t.disc, t.track, t.title.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--album-test") == 0) {
    return library::run_album_test(argv[2], argv[3]);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--name-test") == 0) return run_name_test(argc, argv);
  std::fprintf(stderr,
               "usage: Biblorn --album-test <track list> <result file>\n"
               "       Biblorn --name-test <file name>...\n");
  return 1;
}
