// Load on the renderer's HTTP server on loopback, placed on its cores as the renderer
// places itself (the clients on the other cores). Two runs, each when asked for:
// - keep-alive: many keep-alive clients alternately fetch the device description and post
//   GetTransportInfo. Fails (exit 1) on any error, on a client that waited 100 ms or more
//   for one answer, on p99 of 20 ms or more (both can be set), or on resident memory that
//   keeps growing; prints requests per second and latency percentiles.
// - held: connections that never send a request and connections that trickle a request
//   head a byte at a time, kept open (reopened when the server closes them), while a probe
//   fetches the description every 100 ms on a new connection. Fails when a probe waits
//   1 s or more or fails, or when the server holds a connection past its bound.
//   http_load [--seconds N] [--clients N] [--held N] [--slowloris N] [--pin on|off]
//             [--max-p99-ms X] [--max-wait-ms X]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "common/cpu_layout.h"
#include "common/log.h"
#include "common/task_queue.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "renderer/upnp/http_server.h"

namespace {

// The address sanitizer's quarantine holds freed memory back, so resident memory says
// little there; the bound only means something in a plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMaxGrowthMb = 4096;
#else
constexpr double kMaxGrowthMb = 64;
#endif

const char* kTransportInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
    "<u:GetTransportInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
    "<InstanceID>0</InstanceID></u:GetTransportInfo></s:Body></s:Envelope>";

struct ClientResult {
  std::vector<uint32_t> latencies_us;
  uint64_t errors = 0;
  std::string first_error;
  uint64_t max_gap_us = 0;  // longest wait for one answer
};

double percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
  return v[at] / 1000.0;
}

// Server and client sides of the core plan: the renderer's network side on its cores,
// the clients (other machines in real use) on the rest.
struct Placement {
  bool on = false;
  CoreList server, clients;
};

Placement plan_placement(bool wanted) {
  Placement p;
  const CpuInfo& info = cpu_info();
  if (!wanted || !info.meets_minimum || info.upnp.count == 0) return p;
  p.on = true;
  p.server = info.upnp;
  for (int cpu = 0; cpu < info.logical && p.clients.count < 64; ++cpu) {
    if (std::find(info.upnp.cpus, info.upnp.cpus + info.upnp.count, cpu) ==
        info.upnp.cpus + info.upnp.count) {
      p.clients.cpus[p.clients.count++] = cpu;
    }
  }
  if (p.clients.count == 0) p.clients = info.upnp;
  return p;
}

void place_this_thread(const Placement& p, const CoreList& list) {
  std::string reason;
  if (p.on) place_thread_on_core(list, &reason);
}

// The keep-alive run's bounds: p99, and the longest one client may wait for one answer.
struct Bounds {
  double p99_ms = 20;
  double wait_ms = 100;
};

bool run_keep_alive(int port, int clients, int seconds, const Bounds& bounds,
                    const Placement& placement) {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::vector<ClientResult> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      place_this_thread(placement, placement.clients);
      ClientResult& r = results[static_cast<size_t>(c)];
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_connection_timeout(10, 0);
      client.set_read_timeout(10, 0);
      const httplib::Headers soap = {
          {"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\""}};
      for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        const uint64_t start = platform::monotonic_us();
        const bool get = (n + static_cast<uint64_t>(c)) % 2 == 0;
        const httplib::Result res =
            get ? client.Get("/renderer/description.xml")
                : client.Post("/renderer/AVTransport", soap, kTransportInfo,
                              "text/xml; charset=\"utf-8\"");
        const uint64_t took = platform::monotonic_us() - start;
        const bool ok = res && res->status == 200 &&
                        res->body.find(get ? "<friendlyName>Load</friendlyName>"
                                           : "<CurrentTransportState>") != std::string::npos;
        if (!ok) {
          if (r.errors++ == 0) {
            r.first_error = res ? "status " + std::to_string(res->status) + " " +
                                      res->body.substr(0, 200)
                                : httplib::to_string(res.error());
          }
        }
        if (measuring.load(std::memory_order_relaxed)) {
          r.latencies_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(took, UINT32_MAX)));
          r.max_gap_us = std::max(r.max_gap_us, took);
        }
      }
    });
  }

  // One second of warm-up (connections, worker threads, allocator pools), then measure.
  platform::sleep_ms(1000);
  const uint64_t rss_start = platform::process_resident_bytes();
  uint64_t rss_peak_late = 0;
  measuring = true;
  const uint64_t t0 = platform::monotonic_us();
  for (int s = 0; s < seconds; ++s) {
    platform::sleep_ms(1000);
    if (s >= seconds / 2) rss_peak_late = std::max(rss_peak_late, platform::process_resident_bytes());
  }
  const uint64_t rss_mid = platform::process_resident_bytes();
  measuring = false;
  const double elapsed = static_cast<double>(platform::monotonic_us() - t0) / 1e6;
  stop = true;
  for (std::thread& t : threads) t.join();

  std::vector<uint32_t> all;
  uint64_t errors = 0;
  size_t fewest = SIZE_MAX;
  uint64_t longest_gap = 0;
  std::string first_error;
  for (ClientResult& r : results) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    errors += r.errors;
    fewest = std::min(fewest, r.latencies_us.size());
    longest_gap = std::max(longest_gap, r.max_gap_us);
    if (first_error.empty()) first_error = r.first_error;
  }
  const double rps = static_cast<double>(all.size()) / elapsed;
  const double mean_per_client = static_cast<double>(all.size()) / clients;
  const double p50 = percentile(all, 0.50);
  const double p99 = percentile(all, 0.99);
  const double rss_growth_mb =
      (static_cast<double>(std::max(rss_mid, rss_peak_late)) - static_cast<double>(rss_start)) /
      (1 << 20);
  std::printf("http_load: %d clients, %.1f s, %zu requests, %.0f requests/s\n", clients, elapsed,
              all.size(), rps);
  std::printf("http_load: latency p50 %.2f ms, p99 %.2f ms, max %.1f ms\n", p50, p99,
              static_cast<double>(longest_gap) / 1000.0);
  std::printf("http_load: fewest requests by one client %zu (mean %.0f)\n", fewest,
              mean_per_client);
  std::printf("http_load: resident memory %.1f MB at start, %+.1f MB after\n",
              static_cast<double>(rss_start) / (1 << 20), rss_growth_mb);
  std::printf("http_load: errors %llu%s%s\n", static_cast<unsigned long long>(errors),
              first_error.empty() ? "" : ", first: ", first_error.c_str());

  bool ok = true;
  if (errors != 0) ok = false;
  // Starvation: every client kept being served, none waited long for one answer.
  if (static_cast<double>(fewest) < mean_per_client / 10 ||
      static_cast<double>(longest_gap) / 1000.0 >= bounds.wait_ms) {
    std::printf("http_load: FAIL a client was starved (bound %.0f ms)\n", bounds.wait_ms);
    ok = false;
  }
  if (p99 >= bounds.p99_ms) {
    std::printf("http_load: FAIL p99 over %.0f ms\n", bounds.p99_ms);
    ok = false;
  }
  if (rss_growth_mb > kMaxGrowthMb) {
    std::printf("http_load: FAIL resident memory grew %.1f MB\n", rss_growth_mb);
    ok = false;
  }
  return ok;
}

// One connection of the held run: silent, or trickling a head that never ends.
struct Held {
  platform::Socket socket = platform::kInvalidSocket;
  bool trickle = false;
  bool connecting = false;    // a connect under way (never waited for: the others go on)
  uint64_t reopen_us = 0;     // closed: opened again from then on
  uint64_t since_us = 0;      // opened (silent) or first byte sent (trickling)
  uint64_t next_send_us = 0;  // trickling: when the next byte goes
  size_t sent = 0;
};

constexpr char kTrickledHead[] = "GET /renderer/description.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
constexpr uint64_t kTrickleEveryUs = 500'000;
constexpr uint64_t kReopenAfterUs = 1'000'000;  // a closed connection's client tries again after this

bool open_held(Held& h, int port) {
  h.socket = platform::tcp_socket();
  if (h.socket == platform::kInvalidSocket) return false;
  platform::socket_set_nonblocking(h.socket, true);
  const int r = platform::socket_connect(h.socket, {platform::kIpv4Loopback, static_cast<uint16_t>(port)});
  if (r != 0 && platform::last_socket_error() != platform::kWsaWouldBlock) {
    platform::socket_close(h.socket);
    h.socket = platform::kInvalidSocket;
    return false;
  }
  h.connecting = true;
  h.sent = 0;
  return true;
}

struct HeldFigures {
  uint64_t opened = 0, failed_opens = 0;
  uint64_t silent_closed = 0, trickle_closed = 0, answered = 0;
  uint64_t silent_longest_us = 0, trickle_longest_us = 0;  // lifetimes the server allowed
  uint64_t oldest_open_us = 0;                             // still open at the end
};

// Keeps the connections open for the run: sends the trickled bytes, notices the server's
// closes and opens a new connection in place of each.
HeldFigures hold_connections(int port, int silent, int trickling, const std::atomic<bool>& stop) {
  HeldFigures f;
  std::vector<Held> held(static_cast<size_t>(silent + trickling));
  for (size_t i = 0; i < held.size(); ++i) held[i].trickle = static_cast<int>(i) >= silent;
  std::vector<platform::SocketWait> waits(held.size());
  while (!stop.load()) {
    uint64_t now = platform::monotonic_us();
    for (Held& h : held) {
      if (h.socket != platform::kInvalidSocket || now < h.reopen_us) continue;
      if (!open_held(h, port)) ++f.failed_opens;
    }
    for (Held& h : held) {
      if (!h.trickle || h.connecting || h.socket == platform::kInvalidSocket || now < h.next_send_us) continue;
      const char byte = h.sent < sizeof kTrickledHead - 1 ? kTrickledHead[h.sent] : 'a';
      if (h.sent == 0) h.since_us = now;
      if (platform::socket_send(h.socket, &byte, 1) == 1) ++h.sent;
      h.next_send_us = now + kTrickleEveryUs;
    }
    for (size_t i = 0; i < held.size(); ++i) {
      waits[i] = {held[i].socket, held[i].connecting ? platform::kWaitWritable : platform::kWaitReadable, 0};
    }
    if (platform::socket_wait_many(waits.data(), waits.size(), 20) <= 0) continue;
    now = platform::monotonic_us();
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (!waits[i].ready) continue;
      if (h.connecting) {
        int err = 0;
        if (platform::socket_pending_error(h.socket, &err) != 0 || err != 0) {
          ++f.failed_opens;
          platform::socket_close(h.socket);
          h.socket = platform::kInvalidSocket;
          continue;
        }
        h.connecting = false;
        h.since_us = now;
        h.next_send_us = now;
        ++f.opened;
        continue;
      }
      char buf[512];
      const long n = platform::socket_recv(h.socket, buf, sizeof buf);
      if (n > 0) {
        ++f.answered;  // a head that never ended was answered: counted as a failure
        continue;
      }
      if (n < 0 && platform::last_socket_error() == platform::kWsaWouldBlock) continue;
      const uint64_t lived = now - h.since_us;
      if (h.trickle) {
        ++f.trickle_closed;
        if (h.sent > 0) f.trickle_longest_us = std::max(f.trickle_longest_us, lived);
      } else {
        ++f.silent_closed;
        f.silent_longest_us = std::max(f.silent_longest_us, lived);
      }
      platform::socket_close(h.socket);
      h.socket = platform::kInvalidSocket;
      h.reopen_us = now + kReopenAfterUs;
    }
  }
  const uint64_t end = platform::monotonic_us();
  for (Held& h : held) {
    if (h.socket == platform::kInvalidSocket) continue;
    if (!h.connecting) f.oldest_open_us = std::max(f.oldest_open_us, end - h.since_us);
    platform::socket_close(h.socket);
  }
  return f;
}

bool run_held(int port, int silent, int trickling, int seconds, size_t limit,
              const Placement& placement) {
  std::atomic<bool> stop{false};
  HeldFigures f;
  std::thread holder([&] {
    place_this_thread(placement, placement.clients);
    f = hold_connections(port, silent, trickling, stop);
  });
  // The probe starts once the connections are in place.
  platform::sleep_ms(1000);
  place_this_thread(placement, placement.clients);
  std::vector<uint32_t> probe_us;
  uint64_t probe_errors = 0;
  std::string first_error;
  const uint64_t end = platform::monotonic_us() + static_cast<uint64_t>(seconds) * 1'000'000;
  while (platform::monotonic_us() < end) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(10, 0);
    const uint64_t start = platform::monotonic_us();
    const httplib::Result res = client.Get("/renderer/description.xml");
    const uint64_t took = platform::monotonic_us() - start;
    if (!res || res->status != 200) {
      if (probe_errors++ == 0) first_error = res ? "status " + std::to_string(res->status) : httplib::to_string(res.error());
    }
    probe_us.push_back(static_cast<uint32_t>(std::min<uint64_t>(took, UINT32_MAX)));
    platform::sleep_ms(100);
  }
  stop = true;
  holder.join();

  // The server's bounds: 5 s for a head from its first byte, 5 s for an idle connection.
  const double bound_s = 5.0 * platform::test_wait_scale();
  const double slack_s = 1.5;
  const double max_probe = probe_us.empty() ? 0 : *std::max_element(probe_us.begin(), probe_us.end()) / 1000.0;
  std::printf("http_load: held %d silent and %d trickling connections for %d s (%llu opened, "
              "%llu refused), server limit %zu\n",
              silent, trickling, seconds, static_cast<unsigned long long>(f.opened),
              static_cast<unsigned long long>(f.failed_opens), limit);
  std::printf("http_load: description probes %zu, p50 %.2f ms, max %.1f ms, errors %llu%s%s\n",
              probe_us.size(), percentile(probe_us, 0.5), max_probe,
              static_cast<unsigned long long>(probe_errors), first_error.empty() ? "" : ", first: ",
              first_error.c_str());
  std::printf("http_load: closed by the server: %llu silent (longest %.2f s), %llu trickling "
              "(longest %.2f s after the first byte), bound %.2f s; oldest still open %.2f s\n",
              static_cast<unsigned long long>(f.silent_closed), f.silent_longest_us / 1e6,
              static_cast<unsigned long long>(f.trickle_closed), f.trickle_longest_us / 1e6,
              bound_s, f.oldest_open_us / 1e6);
  bool ok = true;
  if (probe_errors != 0 || max_probe >= 1000.0) {
    std::printf("http_load: FAIL the description waited behind held connections\n");
    ok = false;
  }
  if (f.answered != 0) {
    std::printf("http_load: FAIL %llu never-ending heads were answered\n",
                static_cast<unsigned long long>(f.answered));
    ok = false;
  }
  // Past the server's limit it closes the connections that waited longest, and the
  // clients' view of a connection's age includes time in a full accept queue.
  const bool within_limit = static_cast<size_t>(silent + trickling) < limit;
  const double longest = std::max({f.silent_longest_us, f.trickle_longest_us, f.oldest_open_us}) / 1e6;
  if (within_limit && longest > bound_s + slack_s) {
    std::printf("http_load: FAIL a connection was held %.2f s, past its %.2f s bound\n", longest, bound_s);
    ok = false;
  }
  if (seconds > bound_s + slack_s && (silent > 0 && f.silent_closed == 0)) {
    std::printf("http_load: FAIL silent connections were never closed\n");
    ok = false;
  }
  if (seconds > bound_s + slack_s && (trickling > 0 && f.trickle_closed == 0)) {
    std::printf("http_load: FAIL trickling connections were never closed\n");
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  int clients = 200;
  int silent = 0;
  int trickling = 0;
  bool pin = true;
  Bounds bounds;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--held") == 0) silent = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--slowloris") == 0) trickling = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--pin") == 0) pin = std::strcmp(argv[i + 1], "off") != 0;
    if (std::strcmp(argv[i], "--max-p99-ms") == 0) bounds.p99_ms = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--max-wait-ms") == 0) bounds.wait_ms = std::atof(argv[i + 1]);
  }
  // The server logs every description request, as the renderer does into its file.
  platform::reopen_stream_append(stderr, "NUL");

  const Placement placement = plan_placement(pin);
  if (placement.on) {
    char server_cores[160], client_cores[160];
    format_core_list(placement.server, server_cores, sizeof server_cores);
    format_core_list(placement.clients, client_cores, sizeof client_cores);
    std::printf("http_load: server on %s, clients on %s\n", server_cores, client_cores);
  } else {
    std::printf("http_load: no core placement\n");
  }

  Config config;
  config.friendlyName = "Load";
  config.udn = "uuid:11111111-2222-4333-8444-555555555555";
  RendererHandlers handlers = renderer_handlers();
  // No engine runs here: the shown name would carry the no-DAC suffix.
  handlers.display_name = [](const std::string& name) { return name; };
  httpserver::HttpServer server;
  configure_http_server(server, config, "127.0.0.1", handlers);
  const int port = httpserver::bind_http_server(server, "127.0.0.1", 0);
  if (port <= 0) {
    std::printf("http_load: cannot bind on 127.0.0.1\n");
    return 1;
  }
  config.httpPort = static_cast<uint32_t>(port);
  // The listen thread creates the workers and the connection watcher: they share its cores.
  std::thread listener([&] {
    place_this_thread(placement, placement.server);
    lower_thread_priority_once();
    server.listen_after_bind();
  });
  for (int i = 0; i < 2000 && !server.is_running(); ++i) platform::sleep_ms(5);

  bool ok = true;
  if (clients > 0) ok = run_keep_alive(port, clients, seconds, bounds, placement) && ok;
  if (silent + trickling > 0) ok = run_held(port, silent, trickling, seconds, server.connection_limit(), placement) && ok;
  server.stop();
  listener.join();
  std::printf("http_load: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
