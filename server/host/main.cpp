// Entry of the media server program Biblorn: exactly one mode from the command line (the
// album test and the file-name parse test need no settings). Runs on the process's first
// thread before any other thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/host/run_server.h"
#include "server/host/server_config.h"
#include "server/host/server_service.h"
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

  use_server_program_names();
  const ServerConfig config = load_server_config(argc, argv);
  if (config.installService) return install_service(server_service_program(config));
  if (config.uninstallService) return uninstall_service(server_service_program(config));
  if (config.restartAfterPid != 0) {
    return restart_service_after(server_service_program(config), static_cast<int>(config.restartAfterPid));
  }
  int exit_code = 0;
  if (!run_as_service(server_service_program(config), [&] { return run_server(config); },
                      server_service_stop, &exit_code)) {
    exit_code = run_server(config);
  }
  // The run ends while the library scanner, the update threads and the HTTP workers still
  // run and wait on objects that static destructors would tear down under them: the
  // process ends here, as it does on every other way out.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit_code);
}
