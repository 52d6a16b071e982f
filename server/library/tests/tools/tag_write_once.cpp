// Writes fixed tags into one audio file as a tag write job planned for the file as it is
// now, for the test that kills a writer at random moments.
//   tag_write_once <path> <format code>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/text_unicode.h"
#include "platform/fs.h"
#include "server/library/tag_write_jobs.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  library::TagWriteJob job;
  job.path = utf8_to_wide(argv[1]);
  job.kind = std::atoi(argv[2]);
  job.tags = {.title = "Killed or not", .album = "Album", .artists = {"Artist"}, .track = 1};
  if (!platform::file_stamp(argv[1], &job.fileSize, &job.modified)) return 2;
  std::string error;
  if (!library::apply_tag_write(job, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
