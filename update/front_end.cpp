// The update front ends' shared part (see front_end.h).
#include "update/front_end.h"

#include <thread>

#include "common/log.h"
#include "common/service.h"
#include "common/text.h"
#include "platform/folder_watch.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/thread_priority.h"
#include "update/handover.h"
#include "update/state_files.h"
#include "update/transfer.h"

// Holds the steps that both programs' update front ends run over their own front state: checking,
// offering, installing on request, saving the mode and building the status JSON. A check fetches a
// manifest, keeps it if valid, and recomputes the offer that later installs and status replies
// read. The busy flag, tested and set under the state's mutex, keeps requested checks and installs
// apart, and whoever sets it must see that it is cleared. Slow work such as requests, downloads
// and ini writes runs between short locked sections, on copies taken under the lock.
void fill_update_identity(UpdateClientIdentity* id, const std::string& product, const std::string& version) {
  id->product = product;
  id->version = version;
  id->release_date = "2026-11-26";
  id->updater_path = platform::path_join(platform::suite_program_folder(), "fennick");
  fill_update_site_and_key(id);
}

void update_log(const UpdateFront& front, int level, const std::string& text) {
  if (!logging_on()) return;
  // Levels below WARN also need the info callback's consent; a front without that callback logs
  // them whenever logging is on.
  if (level < LOG_WARN && front.info_on && !front.info_on()) return;
  log_line(level, kUpdateLog, text);
}

void start_update_thread(std::function<void()> body) {
  // Detached, so nobody can join it: body must own what it uses or refer to things that live as
  // long as the process.
  std::thread([body = std::move(body)] {
    platform::set_current_thread_priority(platform::ThreadPriority::kLowest);
    body();
  }).detach();
}

void recompute_offer(UpdateFront& front) {
  std::lock_guard<std::mutex> lock(front.mutex);
  front.state.offer = update_offer_for(front.identity, front.state.manifest);
}

UpdateOffer check_for_update(UpdateFront& front) {
  // The request runs before the lock is taken, so the setup page can still read the state during a
  // slow check.
  const StartupReply reply = startup_check(front.identity);
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    // A reply without a valid manifest leaves the earlier one in place, so an offer already found
    // survives a failed check.
    if (reply.manifest.valid) front.state.manifest = reply.manifest;
    // Ends "later" even when the check failed, so a kept offer shows again.
    front.state.hidden = false;
    front.state.message = reply.ok ? "checked" : "check failed: " + reply.error;
  }
  std::string line = "start-up check: " + (reply.ok ? std::string("ok") : "failed - " + reply.error);
  if (reply.manifest.valid) line += ", Orvel Audio suite " + reply.manifest.suite;
  update_log(front, LOG_INFO, line);
  // Takes the mutex itself, so it must be called outside the locked sections around it; std::mutex
  // cannot be locked twice by one thread.
  recompute_offer(front);
  UpdateOffer offer;
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    offer = front.state.offer;
  }
  if (offer.available) update_log(front, LOG_INFO, "update available: " + offer.version);
  return offer;
}

bool request_check(UpdateFront& front, std::function<void()> body, std::string* message) {
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    // Test and set share one locked section, so of two quick requests the second is refused. The
    // body has to clear busy at its end, or every later check and install would be refused too.
    if (front.state.busy) {
      *message = "busy - try again in a moment";
      return false;
    }
    front.state.busy = true;
    front.state.message = "checking";
  }
  start_update_thread(std::move(body));
  *message = "checking";
  return true;
}

void hide_until_next_check(UpdateFront& front) {
  std::lock_guard<std::mutex> lock(front.mutex);
  front.state.hidden = true;
}

void set_message(UpdateFront& front, const std::string& text) {
  std::lock_guard<std::mutex> lock(front.mutex);
  front.state.busy = false;
  front.state.message = text;
}

bool install_now(UpdateFront& front, bool force, const std::function<bool()>& playing, const InstallTexts& texts,
                 std::string* message) {
  UpdateManifest manifest;
  UpdateOffer offer;
  {
    // Copies serve the rest of the call, because the download must not hold the lock.
    std::lock_guard<std::mutex> lock(front.mutex);
    manifest = front.state.manifest;
    offer = front.state.offer;
  }
  if (!offer.available) {
    *message = "no update available";
    return false;
  }
  if (!running_as_service()) {
    *message = texts.not_service;
    return false;
  }
  // The playing test is skipped when force is set; otherwise the page gets this refusal and can
  // ask again with force.
  if (!force && playing()) {
    *message = "music is playing - installing stops it";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(front.mutex);
    if (front.state.busy) {
      *message = "busy - try again in a moment";
      return false;
    }
    // Set only after all refusals, so the early returns above have no flag to clear.
    front.state.busy = true;
    front.state.message = "downloading the update";
  }
  std::string error;
  // Returns after the download and the launch of the updater, or at the first failure; busy stays
  // set throughout.
  const bool started = start_update(front.identity, manifest, &error);
  *message = started ? "installing " + offer.version + " - " + texts.both + " stop and start again"
                     : "update not started: " + error;
  update_log(front, LOG_INFO, *message);
  // Clears busy on success and failure alike, which allows another attempt after a failed start.
  set_message(front, *message);
  return started;
}

bool save_update_mode(UpdateFront& front, const std::string& mode, const std::function<bool(const std::string&)>& write,
                      std::string* message, bool* offered,
                      const std::function<void(UpdateFrontState&)>& saved) {
  if (mode != "ask" && mode != "all") {
    *message = "unknown setting";
    return false;
  }
  // Stored before anything is reported, and outside the lock; on failure neither offered nor the
  // state is touched.
  if (!write(mode)) {
    *message = "could not write " + front.ini_path;
    return false;
  }
  update_log(front, LOG_INFO, "updates: " + mode);
  *message = "saved";
  std::lock_guard<std::mutex> lock(front.mutex);
  *offered = front.state.offer.available;
  // Runs with the front's mutex held, so the callback must work on the state it is given and not
  // call functions that lock the front.
  if (saved) saved(front.state);
  return true;
}

void watch_suite_data_folder(const UpdateFront& front, const std::function<void()>& changed) {
  const std::string folder = suite_data_folder();
  // Created first so that there is a folder to watch even before any update has written to it.
  platform::create_folders(folder);
  uint32_t error = 0;
  platform::FolderWatch* watch = platform::folder_watch_open(folder, &error);
  if (!watch) {
    update_log(front, LOG_WARN, "cannot watch " + folder + " for updates being installed (error " +
                                    std::to_string(error) + ")");
    return;
  }
  while (platform::folder_watch_wait(watch, platform::kWatchForever) == platform::WatchWait::kChanged) changed();
  // Reached when a wait ends with anything but a change; the thread then finishes and changes are
  // no longer reported.
  platform::folder_watch_close(watch);
}

std::string update_status_text(UpdateFront& front, const std::string& mode,
                               const std::function<std::string(const UpdateFrontState&)>& tail) {
  // Held until the text is complete, so offer, busy and message belong to one moment. The tail
  // runs under it too and must not lock the front.
  std::lock_guard<std::mutex> lock(front.mutex);
  // Hidden ("later"): shown as no offer at all, texts and list empty, until the next check.
  const UpdateOffer offer = front.state.hidden ? UpdateOffer{} : front.state.offer;
  return "{\"orvel\":" + update_status_object(front.identity, offer) + ",\"updateMode\":" + json_escape(mode) +
         ",\"busy\":" + json_flag(front.state.busy) + ",\"message\":" + json_escape(front.state.message) +
         tail(front.state) + "}";
}

std::string installing_update_name() {
  // Read anew on each call, so a poll that calls before and after its wait sees an update that
  // began meanwhile.
  const UpdatingMarker marker = read_updating_marker();
  if (!marker.present) return {};
  return marker.suite.empty() ? "an update" : marker.suite;
}

// The result carries its own surrounding quotes, so callers join it in directly: checking becomes
// "checking".
std::string json_escape(std::string_view text) { return json_quote(text); }
