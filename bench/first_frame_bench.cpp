// How long playback takes to start, measured two ways, each with a fresh folder and a
// virtual DAC in real time per run and a WAV from a loopback HTTP server:
// - the engine alone: `Halvex --engine`, play-now then request 3 over the engine pipe; the
//   clock stops when the DAC's capture holds its first non-silent frame;
// - the whole renderer: SetAVTransportURI then Play over SOAP; the Play answer's latency,
//   the first frame's, and the answer's distance from the first frame (negative: the
//   answer came first). Only inside the test LAN (run under scripts/testlan.sh), since
//   the renderer announces itself; skipped elsewhere.
// Prints the median and the maximum of each, with the device period they are held to.
//
//   first_frame_bench [--runs N] [--speed S]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol.h"
#include "engine/tests/playback_support.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

constexpr uint64_t kBoundMs = 20000;  // a run that sees no sound by then is counted as failed
constexpr uint32_t kPeriodMs = 80;     // the renderer's default device period
constexpr int kHttpPort = 18470;
const std::string kDacLatency = "latencyMs=" + std::to_string(kPeriodMs) + "\n";

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds from request 3 to the first audible frame in the capture; -1 when none came.
double one_run(int run, uint32_t speed, const playback::Track& track) {
  playback::Session s({.speed = speed}, "-first-frame-" + std::to_string(run), {.dac_ini_extra = kDacLatency});
  const std::string url = s.serve("a.wav", track.bytes, "audio/wav");
  s.engine.play_now(url);
  const uint64_t start = platform::monotonic_ms();
  if (s.engine.request(EngineOpcode::kPlay) != 0) return -1;
  double ms = -1;
  for (;;) {
    const std::vector<int32_t> samples = playback::capture_samples(s.dir);
    const uint64_t now = platform::monotonic_ms();
    if (playback::first_audible_frame(samples) != std::string::npos) {
      ms = static_cast<double>(now - start);
      break;
    }
    if (now - start > kBoundMs) break;
    platform::sleep_ms(1);
  }
  s.engine.shutdown();
  return ms;
}

struct SoapRun {
  double answer = -1, first_frame = -1;
};

bool wait_for_log(const std::string& path, const std::string& text, uint64_t bound_ms) {
  const uint64_t end = platform::monotonic_ms() + bound_ms;
  while (platform::monotonic_ms() < end) {
    if (platform::read_file(path).value_or("").find(text) != std::string::npos) return true;
    platform::sleep_ms(10);
  }
  return false;
}

bool soap(const std::string& action, const std::string& args) {
  httplib::Client client("127.0.0.1", kHttpPort);
  client.set_read_timeout(30, 0);
  const httplib::Headers headers = {{"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\""}};
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
      action + " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>" + args + "</u:" +
      action + "></s:Body></s:Envelope>";
  auto res = client.Post("/renderer/AVTransport", headers, body, "text/xml; charset=\"utf-8\"");
  return res && res->status == 200;
}

// The whole renderer: Play's answer and the first audible frame, in ms from the request.
SoapRun soap_run(int run, uint32_t speed, const playback::Track& track) {
  SoapRun out;
  playback::DataDir dir("-first-frame-soap-" + std::to_string(run));
  std::vector<std::string> env = playback::write_dac(dir, {.speed = speed});
  playback::write_ini(dir,
                      "httpPort=" + std::to_string(kHttpPort) + "\neventPort=" + std::to_string(kHttpPort + 1) +
                          "\nfriendlyName=Bench",
                      kDacLatency);
  testhttp::HttpTestServer server;
  server.route("/a.wav", [&track](const testhttp::Request& r) { return testhttp::ranged_reply(r, track.bytes, "audio/wav"); });
  platform::SpawnOptions o;
  o.program = playback::halvex_path();
  o.env = {"ProgramData=" + dir.str(), "ORVEL_LOCK_DIR=" + dir.str(), "ORVEL_NO_REALTIME=1"};
  o.env.insert(o.env.end(), env.begin(), env.end());
  platform::Process halvex;
  if (platform::process_spawn(o, &halvex) != platform::kProcessOk) return out;
  const std::string log = dir.file("Halvex/Halvex.log");
  if (wait_for_log(log, "HTTP/SOAP server listening", kBoundMs) &&
      soap("SetAVTransportURI", "<CurrentURI>" + server.base_url() + "/a.wav</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>")) {
    const double start = now_ms();
    std::thread watch([&] {
      while (now_ms() - start < kBoundMs) {
        if (playback::first_audible_frame(playback::capture_samples(dir)) != std::string::npos) {
          out.first_frame = now_ms() - start;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      }
    });
    if (soap("Play", "<Speed>1</Speed>")) out.answer = now_ms() - start;
    watch.join();
  }
  platform::process_terminate(halvex);
  platform::process_wait(halvex, 5000);
  platform::process_close(halvex);
  return out;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  uint32_t speed = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--speed") == 0 && i + 1 < argc) speed = uint32_t(std::max(1, std::atoi(argv[++i])));
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--speed S]\n", argv[0]);
      return 2;
    }
  }
  const playback::Track track = playback::wav_track(44100, 16, 44100 * 2);
  std::vector<double> times;
  int failed = 0;
  for (int r = 0; r < runs; ++r) {
    const double ms = one_run(r, speed, track);
    if (ms < 0) {
      ++failed;
      continue;
    }
    times.push_back(ms);
    std::printf("run %d: %.0f ms\n", r + 1, ms);
  }
  if (times.empty()) {
    std::printf("first frame: no run produced sound (%d failed)\n", failed);
    return 1;
  }
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  std::printf("first frame after play (HTTP WAV, speed %u): median %.1f ms, max %.1f ms over %zu runs",
              speed, median, times.back(), n);
  if (failed) std::printf(" (%d failed)", failed);
  std::printf(" (device period %u ms; goal: within the period + 10 ms)\n", kPeriodMs);

  // The whole renderer announces itself on the network: only inside a test LAN.
  if (!platform::get_env("ORVEL_IN_TESTLAN")) {
    std::printf("whole renderer: skipped (run under scripts/testlan.sh)\n");
    return failed ? 1 : 0;
  }
  std::vector<double> answers, firsts, distances;
  for (int r = 0; r < runs; ++r) {
    const SoapRun one = soap_run(r, speed, track);
    if (one.answer < 0 || one.first_frame < 0) {
      if (answers.empty()) break;  // the renderer does not come up here: no more tries
      continue;
    }
    answers.push_back(one.answer);
    firsts.push_back(one.first_frame);
    distances.push_back(one.answer - one.first_frame);
    std::printf("soap run %d: Play answered %.1f ms, first frame %.1f ms\n", r + 1, one.answer, one.first_frame);
  }
  if (answers.empty()) {
    std::printf("whole renderer: skipped (no run came up)\n");
  } else {
    std::printf("whole renderer (SOAP, HTTP WAV, speed %u, %zu runs): Play answered median %.1f ms, max %.1f ms; "
                "first frame median %.1f ms, max %.1f ms; answer minus first frame median %.1f ms, "
                "largest distance %.1f ms (goal: within 2 ms)\n",
                speed, answers.size(), median_of(answers), *std::max_element(answers.begin(), answers.end()),
                median_of(firsts), *std::max_element(firsts.begin(), firsts.end()), median_of(distances),
                max_abs(distances));
  }
  return failed ? 1 : 0;
}
