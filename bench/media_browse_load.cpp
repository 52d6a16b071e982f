// Browse load on the media server: many concurrent keep-alive clients each ask for
// 200-item pages (BrowseDirectChildren at a random StartingIndex) of a flat container of
// a 100 000-track library for a fixed time, then 200-album pages of Albums the same way,
// then 29 whole Albums listings (RequestedCount 0) four at a time; the program prints
// requests/s, the median and 99th-percentile latency, errors, and the resident memory after
// the scan and after each phase with its ratio to the first (the goal: at most 2x). In the same run, on the same tree
// (tagged FLAC headers, sparse files), the same load goes to Debian's minidlna (its "All
// Music" container, after its own scan), and the ratio of the two rates is printed. The
// whole program runs in a test LAN of its own (scripts/testlan.sh), both servers on lan0.
// The media server's workers run at the lowest priority (nice 19); so that both servers
// and their clients meet other load on this machine alike, minidlna runs under nice 19
// and the client threads drop to the lowest priority too.
//
//   media_browse_load [--tracks N] [--clients C] [--seconds S] [--dir D] [--keep]
//                     [--no-minidlna]
//     defaults: 100000 tracks, 200 clients, 10 s, a fresh temporary folder.
#include <httplib.h>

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
#include "common/http_server.h"
#include "common/testing/media_fixtures.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread_priority.h"
#include "server/content/http_server.h"
#include "server/host/server_config.h"
#include "server/host/server_log.h"
#include "server/library/readers.h"
#include "server/library/scan.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHost = "10.77.0.2";
constexpr uint32_t kPage = 200;

struct Options {
  uint64_t tracks = 100000;
  int clients = 200;
  int seconds = 10;
  std::string dir;
  bool keep = false;
  bool minidlna = true;
};

using benchpeer::mb;
using benchpeer::now_s;

// All tracks in one folder, so that it is one flat container on both servers.
bool make_tree(const fs::path& root, uint64_t tracks) {
  const fs::path marker = root / ".complete";
  const std::string shape = std::to_string(tracks) + "\n";
  if (platform::read_file(marker.string()).value_or("") == shape) return true;
  fs::remove_all(root);
  fs::create_directories(root);
  const fixtures::Bytes base = fixtures::make_flac({.rate = 44100, .bits = 16, .frames = 1024});
  if (base.empty()) return false;
  for (uint64_t t = 0; t < tracks; ++t) {
    const std::string n = std::to_string(t);
    const std::string album = "Album " + std::to_string(t / 10);
    const std::string artist = "Artist " + std::to_string(t / 100);
    const fixtures::Bytes bytes = fixtures::flac_with_blocks(
        base, {{4, fixtures::vorbis_comment({"TITLE=Song " + n, "ARTIST=" + artist, "ALBUM=" + album,
                                             "TRACKNUMBER=" + std::to_string(t % 10 + 1), "DATE=1999",
                                             "GENRE=Jazz"})}});
    const fs::path file = root / (std::string(6 - std::min<size_t>(6, n.size()), '0') + n + " Song.flac");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    fs::resize_file(file, 30ull << 20);  // a hole: about 30 MB of audio, never written
  }
  std::ofstream(marker) << shape;
  return true;
}

std::string browse_body(const std::string& id, uint64_t start, uint32_t count = kPage) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
         "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" + id +
         "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>" +
         std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(count) +
         "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
}

const httplib::Headers kBrowseHeaders = {
    {"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""}};

// One Browse answer; its body, empty when none came.
std::string browse_once(httplib::Client& client, const std::string& path, const std::string& id, uint64_t start,
                        uint32_t count = kPage) {
  auto res = client.Post(path, kBrowseHeaders, browse_body(id, start, count), "text/xml; charset=\"utf-8\"");
  return res && res->status == 200 ? res->body : std::string();
}

uint64_t total_matches(const std::string& body) {
  const size_t at = body.find("<TotalMatches>");
  return at == std::string::npos ? 0 : std::strtoull(body.c_str() + at + 14, nullptr, 10);
}

// This process's CPU time (user and system, all threads) in seconds, from its stat file
// (in USER_HZ ticks, 100 a second on Linux); 0 when unreadable.
double process_cpu_seconds() {
  const std::string stat = platform::read_file("/proc/self/stat").value_or("");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  const char* p = stat.c_str() + close + 1;
  char* end = nullptr;
  for (int field = 3; field < 14; ++field) {  // state .. cmajflt
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  const double user = std::strtod(p, &end);
  const double system = std::strtod(end, nullptr);
  return (user + system) / 100.0;
}

struct LoadResult {
  uint64_t requests = 0;
  uint64_t errors = 0;
  double seconds = 0;
  double cpu_s = 0;  // of the whole process, the clients' share included
  double p50_ms = 0;
  double p99_ms = 0;
};

LoadResult run_load(int port, const std::string& path, const std::string& id, uint64_t total, const Options& o) {
  std::vector<std::vector<float>> latencies(static_cast<size_t>(o.clients));
  std::vector<uint64_t> errors(static_cast<size_t>(o.clients), 0);
  std::atomic<bool> go{false};
  const double cpu_start = process_cpu_seconds();
  const double start = now_s();
  const double end = start + o.seconds;
  std::vector<std::thread> threads;
  const std::string full = "<NumberReturned>" + std::to_string(kPage) + "</NumberReturned>";
  for (int c = 0; c < o.clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client(kHost, port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);  // the head and the body go out as two writes
      client.set_read_timeout(30, 0);
      client.set_connection_timeout(10, 0);
      platform::set_current_thread_priority(platform::ThreadPriority::kLowest);
      uint64_t seed = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(c + 1);
      while (!go) std::this_thread::yield();
      auto& mine = latencies[static_cast<size_t>(c)];
      while (now_s() < end) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t first = (seed >> 33) % (total - kPage + 1);
        const double t0 = now_s();
        const std::string body = browse_once(client, path, id, first);
        const double t1 = now_s();
        if (body.find(full) == std::string::npos) ++errors[static_cast<size_t>(c)];
        else mine.push_back(static_cast<float>((t1 - t0) * 1000));
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  LoadResult r;
  r.seconds = now_s() - start;
  r.cpu_s = process_cpu_seconds() - cpu_start;
  std::vector<float> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  for (const uint64_t e : errors) r.errors += e;
  r.requests = all.size();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    r.p50_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// Whole listings of the container, `parallel` at a time: the memory they leave behind.
uint64_t whole_listings(int port, const std::string& id, int count, int parallel, uint64_t total) {
  std::atomic<int> next{0};
  std::atomic<uint64_t> errors{0};
  std::vector<std::thread> threads;
  const std::string all = "<NumberReturned>" + std::to_string(total) + "</NumberReturned>";
  for (int c = 0; c < parallel; ++c) {
    threads.emplace_back([&] {
      httplib::Client client(kHost, port);
      client.set_read_timeout(120, 0);
      while (next.fetch_add(1) < count) {
        if (browse_once(client, "/ctl/ContentDirectory", id, 0, 0).find(all) == std::string::npos) ++errors;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return errors.load();
}

// cpu: the CPU time per request is this process's (the in-process server and the clients).
void print_result(const char* who, const LoadResult& r, uint64_t rss, bool cpu = true) {
  std::printf("%s: %.0f requests/s (%llu in %.1f s), p50 %.2f ms, p99 %.2f ms, %llu errors, RSS %.1f MB", who,
              static_cast<double>(r.requests) / r.seconds, static_cast<unsigned long long>(r.requests), r.seconds,
              r.p50_ms, r.p99_ms, static_cast<unsigned long long>(r.errors), mb(rss));
  if (cpu && r.requests > 0) {
    std::printf(", CPU %.0f us per request (server and clients)", r.cpu_s * 1e6 / static_cast<double>(r.requests));
  }
  std::printf("\n");
}

uint64_t resident_of(int pid) {
  const std::string status = platform::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// minidlna over the tree at the lowest priority: its scan, then the load on its "All
// Music" container. False when it did not come up.
bool minidlna_load(const fs::path& work, const fs::path& tree, const Options& o, LoadResult* result,
                   uint64_t* rss, uint64_t* total) {
  constexpr int kPort = 8299;
  const benchpeer::Minidlna m = benchpeer::start_minidlna(
      work, tree, kPort, {"/usr/bin/nice", "-n", "19"}, "max_connections=" + std::to_string(o.clients + 16) + "\n");
  std::printf("minidlna: scan %s in %.1f s\n", m.scanned ? "finished" : "did NOT finish", m.scan_s);
  if (m.scanned) {
    httplib::Client probe(kHost, kPort);
    probe.set_read_timeout(30, 0);
    for (int i = 0; i < 100 && *total == 0; ++i) {
      *total = total_matches(browse_once(probe, "/ctl/ContentDir", "1$4", 0));
      if (*total == 0) platform::sleep_ms(100);
    }
    if (*total >= kPage) {
      *result = run_load(kPort, "/ctl/ContentDir", "1$4", *total, o);
      *rss = resident_of(m.pid);
    }
  }
  if (!m.scanned || *total < kPage) std::printf("minidlna log:\n%s\n", platform::read_file(m.log).value_or("").c_str());
  benchpeer::stop_minidlna(m);
  return m.scanned && *total >= kPage;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (platform::get_env("ORVEL_IN_TESTLAN").value_or("") != "1") {
    platform::SpawnOptions again;
    again.program = "/bin/bash";
    again.args = {ORVEL_SOURCE_DIR "/scripts/testlan.sh", fs::absolute(argv[0]).string()};
    for (int i = 1; i < argc; ++i) again.args.push_back(argv[i]);
    again.stdout_fd = 1;
    again.stderr_fd = 2;
    platform::Process p;
    if (platform::process_spawn(again, &p) != platform::kProcessOk) return 1;
    platform::process_wait(p, 24 * 3600 * 1000u);
    return p.exit_code;
  }
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--tracks") && i + 1 < argc) o.tracks = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--clients") && i + 1 < argc) o.clients = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) o.seconds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) o.dir = argv[++i];
    else if (!std::strcmp(argv[i], "--keep")) o.keep = true;
    else if (!std::strcmp(argv[i], "--no-minidlna")) o.minidlna = false;
  }
  o.tracks = std::max<uint64_t>(o.tracks, kPage);
  o.clients = std::max(o.clients, 1);
  o.seconds = std::max(o.seconds, 1);
  const fs::path work = o.dir.empty() ? fs::temp_directory_path() /
                                            ("orvel-browse-load-" + std::to_string(platform::current_process_id()))
                                      : fs::path(o.dir);
  const fs::path tree = work / "music";
  set_log_level(1, true);  // the statistics are kept, as in a normal run
  double t = now_s();
  if (!make_tree(tree, o.tracks)) {
    std::printf("media_browse_load: FAIL could not build the tree\n");
    return 1;
  }
  std::printf("tree: %llu tracks in one folder (%.1f s to make or check); %d clients, %d s, %u-item pages\n",
              static_cast<unsigned long long>(o.tracks), now_s() - t, o.clients, o.seconds, kPage);
  {
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);  // the scan's and server's lines
    (void)quiet;
  }
  platform::limit_heap_retention();  // as the server's start does
  library::scan_library({tree.string()}, true);
  const uint64_t tracks = library::library_snapshot()->trackCount;
  const uint64_t albums = library::library_snapshot()->albumOrder.size();
  const uint64_t rss_scan = platform::process_resident_bytes();

  ServerConfig config;
  config.friendlyName = "bench";
  config.udn = "uuid:00000000-1111-2222-3333-444444444444";
  const MediaServerActions actions = media_server_actions();
  httpserver::HttpServer server;
  configure_media_server(server, config, actions);
  const int port = httpserver::bind_http_server(server, kHost, 0);
  config.httpPort = port;
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) platform::sleep_ms(5);
  httplib::Client probe(kHost, port);
  const uint64_t total = total_matches(browse_once(probe, "/ctl/ContentDirectory", "F", 0));
  bool ok = tracks == o.tracks && total == o.tracks && albums > 0;
  const bool album_pages = albums >= kPage;  // a small tree has too few albums for full pages
  LoadResult ours, ours_albums;
  uint64_t rss_tracks = 0, rss_albums = 0, rss_whole = 0, whole_errors = 0;
  constexpr int kWholeListings = 29;
  if (ok) {
    ours = run_load(port, "/ctl/ContentDirectory", "F", total, o);
    rss_tracks = platform::process_resident_bytes();
    if (album_pages) ours_albums = run_load(port, "/ctl/ContentDirectory", "A", albums, o);
    rss_albums = platform::process_resident_bytes();
    whole_errors = whole_listings(port, "A", kWholeListings, 4, albums);
    rss_whole = platform::process_resident_bytes();
  }
  server.stop();
  listener.join();
  print_result("Biblorn 200-track pages (in-process; RSS includes the clients)", ours, rss_tracks);
  if (album_pages) print_result(("Biblorn 200-album pages of " + std::to_string(albums)).c_str(), ours_albums, rss_albums);
  const double scan_mb = mb(rss_scan);
  const double worst = std::max({mb(rss_tracks), mb(rss_albums), mb(rss_whole)});
  std::printf("resident memory: %.1f MB after the scan; after the track pages %.1f MB, the album pages %.1f MB, "
              "%d whole Albums listings %.1f MB (%llu errors); worst %.2fx the scan's (goal 2x)\n",
              scan_mb, mb(rss_tracks), mb(rss_albums), kWholeListings, mb(rss_whole),
              static_cast<unsigned long long>(whole_errors), scan_mb > 0 ? worst / scan_mb : 0.0);
  ok = ok && ours.errors == 0 && ours.requests > 0 && ours_albums.errors == 0 &&
       (!album_pages || ours_albums.requests > 0) && whole_errors == 0;

  if (o.minidlna) {
    if (!fs::exists("/usr/sbin/minidlnad")) {
      std::printf("minidlna: not installed (apt-get install minidlna)\n");
    } else {
      LoadResult theirs;
      uint64_t their_rss = 0, their_total = 0;
      if (minidlna_load(work, tree, o, &theirs, &their_rss, &their_total)) {
        print_result(("minidlna (\"All Music\", " + std::to_string(their_total) + " items)").c_str(), theirs,
                     their_rss, false);
        const double ours_rps = static_cast<double>(ours.requests) / ours.seconds;
        const double their_rps = static_cast<double>(theirs.requests) / theirs.seconds;
        std::printf("ratio requests/s Biblorn/minidlna %.1fx; p99 %.2f ms vs %.2f ms\n",
                    their_rps > 0 ? ours_rps / their_rps : 0.0, ours.p99_ms, theirs.p99_ms);
      } else {
        ok = false;
      }
    }
  }
  if (!o.keep) fs::remove_all(work);
  std::printf("media_browse_load: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
