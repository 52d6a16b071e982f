// Debian's minidlna as the reference peer of the media server benchmarks: its rebuild of
// its database over a tree (`minidlnad -R`, its own config and database below a work
// folder), started through a launcher (a namespace of its own, or nice), waited for to the
// end of its scan, and stopped. Also the two small figures helpers the benchmarks share.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace benchpeer {

inline double now_s() { return static_cast<double>(platform::monotonic_us()) / 1e6; }
inline double mb(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

struct Minidlna {
  int pid = 0;           // the daemon, once it has written its pid file
  bool scanned = false;  // its log reached "Scanning ... finished"
  double scan_s = 0;     // from the start to the end of its scan
  uint64_t files = 0;    // files its scan counted
  std::string log;       // its log file
};

// Writes the config (media_dir=A,<tree>, the given port and interface lan0, no inotify,
// then the extra lines), starts `launcher... /usr/sbin/minidlnad -f conf -R -P pid` and
// waits up to an hour for the end of its scan or of the daemon. It runs as the daemon it
// normally is (its log file is written line by line only then).
inline Minidlna start_minidlna(const std::filesystem::path& work, const std::filesystem::path& tree, int port,
                               const std::vector<std::string>& launcher, const std::string& extra_conf = "") {
  namespace fs = std::filesystem;
  const fs::path conf = work / "minidlna.conf", db = work / "minidlna-db", pid_file = work / "minidlna.pid";
  Minidlna m;
  m.log = (db / "minidlna.log").string();
  fs::remove_all(db);
  fs::create_directories(db);
  fs::remove(pid_file);
  std::ofstream(conf) << "media_dir=A," << tree.string() << "\ndb_dir=" << db.string() << "\nlog_dir=" << db.string()
                      << "\nport=" << port << "\nnetwork_interface=lan0\ninotify=no\nfriendly_name=bench\n"
                      << extra_conf;
  platform::SpawnOptions options;
  options.program = launcher.front();
  options.args.assign(launcher.begin() + 1, launcher.end());
  for (const char* a : {"/usr/sbin/minidlnad", "-f"}) options.args.push_back(a);
  options.args.insert(options.args.end(), {conf.string(), "-R", "-P", pid_file.string()});
  options.die_with_parent = false;  // the daemon outlives its starter; stop_minidlna ends it
  platform::Process starter;
  const double t0 = now_s();
  if (platform::process_spawn(options, &starter) != platform::kProcessOk) return m;
  platform::process_wait(starter, 60000);
  platform::process_close(starter);
  while (now_s() - t0 < 3600) {
    if (m.pid == 0) m.pid = std::atoi(platform::read_file(pid_file.string()).value_or("0").c_str());
    const std::string text = platform::read_file(m.log).value_or("");
    const size_t end = text.find(" finished (");
    if (end != std::string::npos) {
      m.scanned = true;
      m.scan_s = now_s() - t0;
      m.files = std::strtoull(text.c_str() + end + 11, nullptr, 10);
      break;
    }
    if (m.pid != 0 && !platform::process_exists(m.pid)) break;
    platform::sleep_ms(20);
  }
  if (m.pid == 0) m.pid = std::atoi(platform::read_file(pid_file.string()).value_or("0").c_str());
  return m;
}

// Ends the daemon (SIGTERM) and waits for it.
inline void stop_minidlna(const Minidlna& m) {
  if (m.pid <= 0) return;
  platform::SpawnOptions stop;
  stop.program = "/bin/kill";
  stop.args = {std::to_string(m.pid)};
  platform::Process killer;
  if (platform::process_spawn(stop, &killer) == platform::kProcessOk) platform::process_wait(killer, 10000);
  platform::wait_for_process_end(m.pid, 10000);
}

}  // namespace benchpeer
