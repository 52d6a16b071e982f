// The renderer's update front end (see update_client.h).
#include "update/update_client.h"

#include <chrono>
#include <condition_variable>

#include "common/config/ini_file.h"
#include "common/log.h"
#include "common/service.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "update/handover.h"
#include "update/playback_hook.h"
#include "update/state_files.h"

namespace {

constexpr uint32_t kQuietMs = 600000;  // 10 minutes without playback
constexpr const char* kBoth = "the renderer and the media server";

// Never destroyed: detached threads of the front end may still run while the process ends.
UpdateFront& front = *new UpdateFront;
RendererUpdateHooks& hooks = *new RendererUpdateHooks;

// The unnamed auto-reset event the idle wait sleeps on: set by every transport state
// other than STOPPED.
struct IdleEvent {
  std::mutex mutex;
  std::condition_variable cv;
  // False until update_client_start has run; on_playback_state neither signals nor begins a wait
  // before that.
  bool exists = false;
  bool set = false;
};
IdleEvent& idle = *new IdleEvent;

uint32_t engine_state() { return hooks.engine_state ? hooks.engine_state() : 0; }
// Only 0 counts as quiet: 1 (transitioning) and 3 (paused) hold back an install just like 2.
bool nothing_playing() { return engine_state() == 0; }

// Takes copies under the mutex and lets go of it for the engine query and the start. It returns
// quietly when the install was disarmed meanwhile, for instance by "ask" set during the wait.
void auto_install_update(const std::string& reason) {
  UpdateManifest manifest;
  UpdateOffer offer;
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    if (!front.state.auto_pending) return;
    manifest = front.state.manifest;
    offer = front.state.offer;
  }
  if (!nothing_playing()) return;  // stays armed
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    // Disarmed before the start, so a start that fails is not tried again at the next Stop; it
    // takes another check or mode change to arm it.
    front.state.auto_pending = false;
  }
  update_log(front, LOG_INFO, "installing " + offer.version + " automatically (" + reason + ")");
  std::string error;
  const bool started = start_update(front.identity, manifest, &error);
  if (!started) update_log(front, LOG_WARN, "update not started: " + error);
  std::lock_guard<std::mutex> lock(front.mutex);
  front.state.message = started ? "installing " + offer.version + " automatically - " + kBoth + " stop and start again"
                                : "update not started: " + error;
}

void run_update_check(bool at_startup) {
  const UpdateOffer offer = check_for_update(front);
  // The mode is read after the check, so a change made while it ran counts. The offer may stem
  // from an earlier check when this one failed.
  if (!offer.available || !running_as_service() || read_update_mode() != "all") return;
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    front.state.auto_pending = true;
  }
  if (nothing_playing()) {
    // Runs on the check's own thread, so busy stays set until the start has been tried.
    auto_install_update(at_startup ? "at start-up, nothing playing" : "found by a check, nothing playing");
  } else {
    update_log(front, LOG_INFO,
               "update " + offer.version + " installs automatically once nothing has played for 10 minutes");
  }
}

void run_startup_check() {
  run_update_check(true);
  std::lock_guard<std::mutex> lock(front.mutex);
  front.state.busy = false;
  front.state.message.clear();  // the start-up check leaves nothing behind
}

void run_requested_check() {
  run_update_check(false);
  std::lock_guard<std::mutex> lock(front.mutex);
  front.state.busy = false;
}

void idle_install_wait() {
  bool timed_out = false;
  {
    std::unique_lock<std::mutex> lock(idle.mutex);
    const auto wait = std::chrono::milliseconds(static_cast<int64_t>(kQuietMs * platform::test_wait_scale()));
    // wait_for returns the predicate, so false means the full time passed without playback; with a
    // scale of 0.002 that is 1200 ms.
    timed_out = !idle.cv.wait_for(lock, wait, [] { return idle.set; });
    idle.set = false;  // auto-reset: the wait took it
  }
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    // Reset before the install attempt: if that finds something playing, the install stays armed
    // and the next Stop can begin a new wait.
    front.state.waiting = false;
  }
  if (timed_out) auto_install_update("nothing played for 10 minutes");
}

void watch_program_data() {
  std::string last_name;  // the watch thread's own
  watch_suite_data_folder(front, [&last_name] {
    const std::string name = installing_update_name();
    // Folder events that leave the name unchanged are dropped. An emptied name gets past this and
    // wakes the streams without a log line.
    if (name == last_name) return;
    last_name = name;
    if (!name.empty())
      update_log(front, LOG_INFO, "Orvel Audio " + name + " is being installed - " + kBoth + " stop and start again");
    if (hooks.wake_status_streams) hooks.wake_status_streams();
  });
}

}  // namespace

UpdateFront& renderer_update_front() { return front; }

std::string read_update_mode() { return reload_config(front.ini_path).updateMode == "all" ? "all" : "ask"; }

void update_client_start(const std::string& ini_path, const RendererUpdateHooks& h) {
  hooks = h;
  front.ini_path = ini_path;
  fill_update_identity(&front.identity, "renderer", "0.6.7");
  {
    std::lock_guard<std::mutex> lock(idle.mutex);
    idle.exists = true;
    idle.set = false;
  }
  set_renderer_playing(false);
  recompute_offer(front);
  start_update_thread(watch_program_data);
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    // Set here and not in the thread, so a caller never sees an idle front end before the check
    // has begun.
    front.state.busy = true;
  }
  start_update_thread(run_startup_check);
}

void on_playback_state(int32_t state) {
  set_renderer_playing(state != 0);
  if (state != 0) {
    std::lock_guard<std::mutex> lock(idle.mutex);
    if (idle.exists) {
      idle.set = true;
      idle.cv.notify_all();
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(idle.mutex);
    if (!idle.exists) return;
  }
  // The lock order is front.mutex, then idle.mutex. idle_install_wait releases the one before it
  // takes the other, so the two cannot block each other.
  std::lock_guard<std::mutex> lock(front.mutex);
  // A repeated Stop during a wait ends here and does not lengthen it.
  if (!front.state.auto_pending || front.state.waiting) return;
  front.state.waiting = true;
  {
    // Taken here rather than in the thread: a state that comes before the thread runs
    // still ends this wait.
    std::lock_guard<std::mutex> idle_lock(idle.mutex);
    // An earlier playing state may have left the event set with no wait to take it; it would end
    // the new wait at once.
    idle.set = false;
  }
  start_update_thread(idle_install_wait);
}

bool request_update_check(std::string* message) { return request_check(front, run_requested_check, message); }

bool install_update_now(bool force, std::string* message) {
  return install_now(front, force, [] { return !nothing_playing(); },
                     {"updates install only when the renderer runs as the Windows service", kBoth}, message);
}

void hide_update_until_next_check() { hide_until_next_check(front); }

void set_update_message(const std::string& text) { set_message(front, text); }

bool set_update_mode(const std::string& mode, std::string* message) {
  const auto write = [](const std::string& m) {
    return update_config_file(front.ini_path, [&m](Config& c) { c.updateMode = m; });
  };
  bool offered = false;
  const auto arm = [&](UpdateFrontState& state) { state.auto_pending = mode == "all" && offered; };
  if (!save_update_mode(front, mode, write, message, &offered, arm)) return false;
  if (mode == "all" && offered && running_as_service()) {
    if (!nothing_playing()) {
      *message = "saved - the update installs after 10 minutes of Stop";
    } else {
      *message = "saved - installing the update";
      // On its own thread, so the setup page's request returns without waiting for the start.
      start_update_thread([] { auto_install_update("setting changed, nothing playing"); });
    }
  }
  return true;
}

std::string update_status_json() {
  // These three are read before update_status_text, since the front end's mutex must not be held
  // across an ini file read or an engine query.
  const std::string mode = read_update_mode();
  const bool playing = !nothing_playing();
  const bool service = running_as_service();
  return update_status_text(front, mode, [&](const UpdateFrontState& s) {
    return std::string(",\"autoPending\":") + json_flag(s.auto_pending) + ",\"playing\":" + json_flag(playing) +
           ",\"service\":" + json_flag(service);
  });
}
