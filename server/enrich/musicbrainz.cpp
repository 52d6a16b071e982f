// The background job queue, the MusicBrainz gate and client (see musicbrainz.h).
#include "server/enrich/musicbrainz.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/thread_priority.h"
#include "server/content/stream_count.h"
#include "server/host/server_log.h"

namespace enrich {

namespace {

// Runs background jobs in turn on a detached worker thread and paces the requests sent to
// MusicBrainz. enqueue_background_job starts a worker when none is running, and the worker leaves
// once the queue is empty. The request and back-off times have no mutex and rely on there being a
// single worker; the base address and the test clock can be reached from other threads, so
// gate_mutex guards them.
constexpr const char* kCategory = "enrich";
constexpr int64_t kSpacingNs = 2'000'000'000;
constexpr int64_t kBackOffNs = 600'000'000'000;
// Caps a single sleep at one day; the loop in musicbrainz_get measures again and sleeps on if time
// is left.
constexpr int64_t kLongestSleepMs = 86'400'000;

std::mutex queue_mutex;  // guards the three values below
std::deque<BackgroundJob> queue;
bool running = false;
bool fail_next_start = false;

std::mutex gate_mutex;  // guards the clock and the base address
GateClock gate_clock;
std::string base_address = kDefaultMusicBrainzBase;

// Read and written only by musicbrainz_get, on the worker.
int64_t last_request_ns = 0;
int64_t back_off_until_ns = 0;

int64_t now_ns() {
  std::function<int64_t()> clock;
  {
    // The function is copied out so that it runs with gate_mutex free and may itself use the
    // gate's functions.
    std::lock_guard<std::mutex> lock(gate_mutex);
    clock = gate_clock.nowNs;
  }
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleep_ms(int64_t ms) {
  std::function<void(int64_t)> sleeper;
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    sleeper = gate_clock.sleepMs;
  }
  if (sleeper) {
    sleeper(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void background_job_worker() {
  platform::set_current_thread_background();
  for (;;) {
    BackgroundJob job;
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      // Finding the queue empty and clearing running happen under one lock hold. A job pushed just
      // before is seen here; one pushed just after finds running false and starts a new worker.
      if (queue.empty()) {
        running = false;
        return;
      }
      job = std::move(queue.front());
      queue.pop_front();
    }
    // Runs without queue_mutex, so a job can queue another. An exception that escaped the job
    // would end the process.
    job();
  }
}

}  // namespace

bool enqueue_background_job(BackgroundJob job) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  queue.push_back(std::move(job));
  if (running) return true;
  // Set before the thread exists; the new worker then waits on queue_mutex until this call
  // returns, and finds the job queued.
  running = true;
  try {
    if (fail_next_start) {
      fail_next_start = false;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(background_job_worker).detach();
  } catch (const std::system_error& e) {
    // No worker: this job cannot run (the queue was empty, else a worker would run), and
    // the next job must be able to start one.
    queue.clear();
    running = false;
    if (logging_on()) log_line(LOG_ERROR, kCategory, std::string("background worker not started: ") + e.what());
    return false;
  }
  return true;
}

void background_queue_state(size_t* waiting, bool* is_running) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  *waiting = queue.size();
  *is_running = running;
}

bool set_musicbrainz_base(const std::string& base) {
  platform::WebUrl parts;
  if (!platform::parse_web_url(base, &parts)) return false;
  // Trailing slashes go because the address builders append "/ws/2/...", which would otherwise
  // give "//ws/2/...".
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::lock_guard<std::mutex> lock(gate_mutex);
  base_address = b;
  return true;
}

bool use_musicbrainz_site_from_environment() {
  const std::optional<std::string> site = platform::get_env("ORVEL_MUSICBRAINZ_SITE");
  return !site || site->empty() || set_musicbrainz_base(*site);
}

std::string musicbrainz_base() {
  std::lock_guard<std::mutex> lock(gate_mutex);
  return base_address;
}

WebReply musicbrainz_get(const std::string& url) {
  // Checked before any waiting, so during a back-off a job gets its error at once.
  if (now_ns() < back_off_until_ns) {
    WebReply wait;
    wait.error = "MusicBrainz asked to slow down (503) - try again in a few minutes";
    return wait;
  }
  wait_until_no_streams();
  for (;;) {
    // With the last request 1.2 s ago, 0.8 s is left and the sleep is 800 ms. Rounding up makes a
    // remainder below 1 ms sleep 1 ms instead of spinning on 0. A last_request_ns of 0 means
    // nothing has been sent yet.
    const int64_t left_ns = last_request_ns + kSpacingNs - now_ns();
    if (last_request_ns == 0 || left_ns <= 0) break;
    sleep_ms(std::min(kLongestSleepMs, (left_ns + 999'999) / 1'000'000));
  }
  // Stamped before sending, so the spacing runs from start to start and a slow answer uses up part
  // of it.
  last_request_ns = now_ns();
  WebReply reply = http_get(url, kMusicBrainzTimeoutMs, kMusicBrainzCap, {"Accept: application/xml"});
  if (logging_on() && log_info_on()) {
    log_line(LOG_INFO, kCategory,
             "MusicBrainz GET " + url + " -> " + (reply.status ? std::to_string(reply.status) : reply.error));
  }
  if (reply.status == 503) {
    back_off_until_ns = now_ns() + kBackOffNs;
    // Status 0 makes run_lookup stop with this error; with 503 left in place it would go on to the
    // name search.
    reply.status = 0;
    reply.error = "MusicBrainz asked to slow down (503) - no requests for 10 minutes";
    if (logging_on()) log_line(LOG_WARN, kCategory, reply.error);
  }
  return reply;
}

std::string toc_lookup_url(const std::string& toc) {
  return musicbrainz_base() + "/ws/2/discid/-?toc=" + toc + "&cdstubs=no&inc=recordings+artist-credits+labels+release-groups";
}

std::string release_search_url(const std::string& query) {
  return musicbrainz_base() + "/ws/2/release/?query=" + percent_encode(query) + "&limit=10";
}

std::string release_fetch_url(const std::string& id) {
  // The id goes into the address without encoding, so its form is checked first.
  if (!is_mbid(id)) return {};
  return musicbrainz_base() + "/ws/2/release/" + id +
         "?inc=recordings+artist-credits+labels+release-groups+recording-level-rels+work-rels+work-level-rels+"
         "artist-rels";
}

bool is_mbid(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string quote_search_term(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int64_t whole_number(const std::string& text) {
  size_t pos = 0;
  int64_t value = 0;
  return read_decimal(text, &pos, &value) ? value : 0;
}

bool position_less(const XmlNode& a, const XmlNode& b) {
  // Compared as numbers, so 10 comes after 2; as text it would come before.
  return whole_number(a.child_text("position")) < whole_number(b.child_text("position"));
}

void set_gate_clock_for_tests(GateClock clock) {
  std::lock_guard<std::mutex> lock(gate_mutex);
  gate_clock = std::move(clock);
}

void reset_musicbrainz_gate_for_tests() {
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_clock = GateClock{};
    base_address = kDefaultMusicBrainzBase;
  }
  // Outside the lock because these belong to the worker, so no request may be under way during a
  // reset.
  last_request_ns = 0;
  back_off_until_ns = 0;
}

void fail_next_worker_start_for_tests() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  fail_next_start = true;
}

}  // namespace enrich
