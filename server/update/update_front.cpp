// The media server's update front end (see update_front.h).
#include "server/update/update_front.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>

#include "common/log.h"
#include "common/service.h"
#include "platform/fs.h"
#include "platform/named_event.h"
#include "platform/system.h"
#include "server/host/server_config.h"
#include "server/host/server_log.h"
#include "server/setup/setup_routes.h"
#include "update/handover.h"
#include "update/state_files.h"

namespace {

// Runs the media server's update checks, its automatic install and the setup page's answers, all
// over one shared front state. A check ends in an offer; with the mode "all" under the service,
// that offer passes to a second thread, which waits for the renderer to fall idle, reads the mode
// again and then starts the update. The setup page reaches the same state through the HTTP
// handlers, whose long poll sleeps on a change counter that the folder watch raises. The client
// start must come first, because it fills the identity, path and callbacks that the threads read
// without a lock.
constexpr uint32_t kQuietMs = 600000;  // the renderer stopped for 10 minutes
constexpr int kUpdateWaitSeconds = 300;
constexpr const char* kBoth = "the media server and the renderer";
constexpr const char* kRoute = "update";  // /api/update, as the setup page names it

// Never destroyed: detached threads and held long polls may still run while the process ends.
UpdateFront& front = *new UpdateFront;
// True from the moment a check claims the automatic install until that install's thread ends, by
// either exit, so repeated checks cannot stack up several waiting installs.
std::atomic<bool> auto_install_running{false};

// The maker's data folder's change counter, waited on by the long polls, and the polls
// waiting now in arrival order (the oldest first).
struct ProgramDataChanges {
  std::mutex mutex;
  std::condition_variable changed;
  // Compared only for inequality with the value a poll saw on arrival, so wrapping round to 0 does
  // no harm.
  uint32_t counter = 0;
  // Gives each poll its own number, by which it later finds out whether it is still in the queue.
  uint64_t next_waiter = 0;
  std::deque<uint64_t> waiters;
};
ProgramDataChanges& changes = *new ProgramDataChanges;

// Anything other than exactly "all" counts as "ask", so an odd value in the ini file never leads
// to an automatic install.
std::string server_read_mode(const std::string& ini_path) {
  ServerConfig c;
  c.configPath = ini_path;
  read_server_ini(c, ini_path);
  return c.updateMode == "all" ? "all" : "ask";
}

void server_auto_install(UpdateOffer offer) {
  // Blocks this thread for as long as the renderer keeps playing, which is why the install does
  // not run on the check's thread: that one has to return and clear busy.
  wait_renderer_idle(static_cast<uint32_t>(kQuietMs * platform::test_wait_scale()));
  // The wait may have lasted long: a mode switched to "ask" meanwhile is the user's word.
  if (server_read_mode(front.ini_path) != "all") {
    auto_install_running.store(false);
    return;
  }
  UpdateManifest manifest;
  {
    // Copied out so that the lock is free while the update is downloaded and started.
    std::lock_guard<std::mutex> lock(front.mutex);
    manifest = front.state.manifest;
  }
  update_log(front, LOG_INFO, "installing " + offer.version + " automatically (Install all automatically, nothing playing)");
  std::string error;
  const bool started = start_update(front.identity, manifest, &error);
  if (!started) update_log(front, LOG_WARN, "update not started: " + error);
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    front.state.message = started ? "installing " + offer.version + " automatically - " + kBoth + " stop and start again"
                                  : "update not started: " + error;
  }
  auto_install_running.store(false);
}

// Shared by the start-up check and the requested one; both callers clear busy after it returns,
// while an automatic install may still be waiting on its own thread.
void server_run_update_check() {
  const UpdateOffer offer = check_for_update(front);
  if (!offer.available || !running_as_service() || server_read_mode(front.ini_path) != "all") return;
  // The exchange tests and claims in one step, so of two checks finishing together only one goes
  // on.
  if (auto_install_running.exchange(true)) return;  // one waits already
  if (renderer_playing_now()) {
    update_log(front, LOG_INFO,
               "update " + offer.version + " installs automatically once the renderer has been stopped for 10 minutes");
  }
  start_update_thread([offer] { server_auto_install(offer); });
}

// Unlike a requested check, this one also empties the message, so the result of a check nobody
// asked for does not stay on the setup page.
void run_startup_check() {
  server_run_update_check();
  std::lock_guard<std::mutex> lock(front.mutex);
  front.state.busy = false;
  front.state.message.clear();
}

void run_requested_check() {
  server_run_update_check();
  std::lock_guard<std::mutex> lock(front.mutex);
  front.state.busy = false;
}

void server_watch_program_data() { watch_suite_data_folder(front, note_program_data_change); }

// Waits until the counter moves, the seconds pass or the waiter is pushed out; the caller
// holds lock on changes.mutex. True when the counter moved.
bool wait_for_change(std::unique_lock<std::mutex>& lock, int seconds, uint32_t seen, uint64_t waiter) {
  using clock = std::chrono::steady_clock;
  clock::time_point deadline = clock::now();
  if (seconds > 0) {
    // Worked out in floating point so that a fractional test scale counts; 300 seconds at a scale
    // of 0.5 become 150.
    const auto span = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(seconds * platform::test_wait_scale()));
    // Compares with the room left before the clock's maximum instead of adding first, since the
    // sum could overflow.
    deadline = span > clock::time_point::max() - deadline ? clock::time_point::max() : deadline + span;
  }
  auto pushed_out = [&] {
    return std::find(changes.waiters.begin(), changes.waiters.end(), waiter) == changes.waiters.end();
  };
  // The condition is tested before sleeping and after every wake-up, so spurious wake-ups are
  // harmless, and with zero or negative seconds the call returns at once.
  changes.changed.wait_until(lock, deadline, [&] { return changes.counter != seen || pushed_out(); });
  return changes.counter != seen;
}

}  // namespace

UpdateFront& server_update_front() { return front; }

void server_update_client_start(const std::string& ini_path) {
  front.ini_path = ini_path;
  front.read_mode = server_read_mode;
  front.info_on = [] { return log_info_on(); };
  fill_update_identity(&front.identity, "server", "0.4.4");
  recompute_offer(front);
  // Started only now because the watch may log at once, which reads the info callback set above.
  start_update_thread(server_watch_program_data);
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    // Set before the thread exists, so a request arriving in between is told "busy" and no second
    // check starts beside this one.
    front.state.busy = true;
  }
  start_update_thread(run_startup_check);
}

bool server_request_update_check(std::string* message) { return request_check(front, run_requested_check, message); }

bool renderer_playing_now() {
  platform::NamedEvent* playing = platform::named_event_open(kRendererPlayingEvent);
  if (!playing) return false;
  const bool set = platform::named_event_is_set(playing);
  platform::named_event_close(playing);
  return set;
}

// First waits without limit for the stopped event, then up to ms for the playing event; only that
// second wait running out counts as idle. If music starts again after 9 of 10 minutes, the loop
// begins anew and the full 10 minutes count from the next stop.
void wait_renderer_idle(uint32_t ms) {
  for (;;) {
    // Opened afresh in each round, so a renderer that has exited or been restarted is noticed.
    platform::NamedEvent* playing = platform::named_event_open(kRendererPlayingEvent);
    platform::NamedEvent* stopped = platform::named_event_open(kRendererStoppedEvent);
    if (!playing || !stopped) {  // no renderer runs
      platform::named_event_close(playing);
      platform::named_event_close(stopped);
      return;
    }
    const platform::EventWait first = platform::named_event_wait(stopped, 0xFFFFFFFF);
    // A failed first wait is carried over as the result, so the failure test below covers both
    // waits.
    const platform::EventWait second =
        first == platform::EventWait::kSignaled ? platform::named_event_wait(playing, ms) : first;
    platform::named_event_close(playing);
    platform::named_event_close(stopped);
    if (second == platform::EventWait::kTimedOut) return;
    if (second == platform::EventWait::kFailed) return;  // cannot be watched: as if idle
    // Set again, or the renderer went away: look afresh.
  }
}

bool server_install_update_now(bool force, std::string* message) {
  return install_now(front, force, renderer_playing_now,
                     {"updates install only when the server runs as the Windows service", kBoth}, message);
}

bool server_set_update_mode(const std::string& mode, std::string* message) {
  const auto write = [](const std::string& m) {
    return update_server_ini(front.ini_path, [&m](ServerConfig& c) { c.updateMode = m; });
  };
  bool offered = false;
  if (!save_update_mode(front, mode, write, message, &offered)) return false;
  std::string ignored;
  // The new check leads to the automatic install through the usual path. If one is already running
  // the request is refused, its text is dropped and the message stays "saved".
  if (mode == "all" && offered && running_as_service() && server_request_update_check(&ignored))
    *message = "saved - checking and installing the update";
  return true;
}

std::string server_update_status_json() {
  // These values are gathered before the status text is built, because that holds the front's
  // mutex and these calls read files and events.
  const std::string mode = server_read_mode(front.ini_path);
  const bool playing = renderer_playing_now();
  const std::string updating = installing_update_name();
  const bool service = running_as_service();
  return update_status_text(front, mode, [&](const UpdateFrontState&) {
    return std::string(",\"rendererPlaying\":") + json_flag(playing) + ",\"updating\":" + json_escape(updating) +
           ",\"service\":" + json_flag(service);
  });
}

void note_program_data_change() {
  {
    std::lock_guard<std::mutex> lock(changes.mutex);
    // Raised under the mutex, so a poll that has just tested its condition and is about to sleep
    // cannot miss the change.
    ++changes.counter;
  }
  changes.changed.notify_all();
}

std::string wait_installing_update_name(int seconds) {
  const std::string now = installing_update_name();
  if (!now.empty()) return now;
  {
    std::unique_lock<std::mutex> lock(changes.mutex);
    const uint64_t waiter = changes.next_waiter++;
    changes.waiters.push_back(waiter);
    // With a limit of 4, a fifth poll makes the queue 5 long and the first one loses its place.
    // All are woken, but only the poll whose number is missing ends.
    if (changes.waiters.size() > kMaxUpdateWaits) {
      changes.waiters.pop_front();  // the oldest ends now and frees its worker
      changes.changed.notify_all();
    }
    wait_for_change(lock, seconds, changes.counter, waiter);
    // Does nothing when this poll was already pushed out.
    std::erase(changes.waiters, waiter);
  }
  // Read again whatever ended the wait: a folder change need not be an update, so the result may
  // still be empty.
  return installing_update_name();
}

std::string update_wait_name() {
  std::string name = wait_installing_update_name(kUpdateWaitSeconds);
  // The name is put between quotes in the JSON without escaping, so characters that would break
  // the string are dropped. The cast keeps UTF-8 bytes of 0x80 and above, which a signed char
  // would make negative and so below 0x20.
  std::erase_if(name, [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
  return name;
}

void get_update_wait(const httplib::Request&, httplib::Response& response) {
  reply_json(response, "{\"updating\":\"" + update_wait_name() + "\"}", 200);
}

void get_server_update_status(const httplib::Request&, httplib::Response& response) {
  reply_json(response, server_update_status_json(), 200);
}

void post_update_action(const httplib::Request& request, httplib::Response& response) {
  const std::string action = request.matches.size() > 1 ? request.matches[1].str() : "";
  bool ok = true;
  std::string message;
  if (action == "refresh") {
    ok = server_request_update_check(&message);
  } else if (action == "install") {
    ok = server_install_update_now(request.get_param_value("force") == "1", &message);
  } else if (action == "later") {
    hide_until_next_check(front);
    message = "hidden until the next check";
  } else {  // "mode": the route admits no other word
    ok = server_set_update_mode(request.get_param_value("mode"), &message);
  }
  if (logging_on() && log_info_on())
    log_line(LOG_INFO, "setup", std::string(kRoute) + "/updates: " + action + " from " + request.remote_addr + ": " + message);
  // A refused action is also answered with status 200; the page learns of it from "ok" and the
  // message.
  reply_json(response, std::string("{\"ok\":") + json_flag(ok) + ",\"message\":" + quoted_json(message) + "}", 200);
}
