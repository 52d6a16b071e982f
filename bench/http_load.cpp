// Load on the renderer's HTTP server: many keep-alive clients on loopback alternately fetch
// the device description and post GetTransportInfo for a while. Fails (exit 1) on any
// error, on a client that got starved of answers, or on resident memory that keeps
// growing; prints requests per second and latency percentiles.
//   http_load [--seconds N] [--clients N]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "platform/net.h"
#include "platform/system.h"
#include "common/config/config.h"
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

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  int clients = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }

  Config config;
  config.friendlyName = "Load";
  config.udn = "uuid:11111111-2222-4333-8444-555555555555";
  const RendererHandlers handlers = renderer_handlers();
  httpserver::HttpServer server;
  configure_http_server(server, config, "127.0.0.1", handlers);
  const int port = httpserver::bind_http_server(server, "127.0.0.1", 0);
  if (port <= 0) {
    std::fprintf(stderr, "http_load: cannot bind on 127.0.0.1\n");
    return 1;
  }
  config.httpPort = static_cast<uint32_t>(port);
  std::thread listener([&] { server.listen_after_bind(); });
  for (int i = 0; i < 2000 && !server.is_running(); ++i) platform::sleep_ms(5);

  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::vector<ClientResult> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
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
  server.stop();
  listener.join();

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
  // Starvation: every client kept being served, none waited seconds for one answer.
  if (static_cast<double>(fewest) < mean_per_client / 10 || longest_gap > 5'000'000) {
    std::printf("http_load: FAIL a client was starved\n");
    ok = false;
  }
  if (rss_growth_mb > kMaxGrowthMb) {
    std::printf("http_load: FAIL resident memory grew %.1f MB\n", rss_growth_mb);
    ok = false;
  }
  std::printf("http_load: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
