// The renderer's update front end: the start-up check and the checks the setup page asks
// for, the automatic install (at once while nothing plays, else after a Stop followed by
// 10 quiet minutes), the watch of the maker's data folder for an update being installed,
// and the setup page's operations with their texts and the update status JSON. The state
// lives for the whole program under one mutex that is never held across a web request,
// an engine status request, an ini file access or the start of an update. All threads of
// the front end are detached and run at the lowest priority.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "update/front_end.h"

// What the front end asks of the rest of the renderer; set once, before any thread.
struct RendererUpdateHooks {
  // The engine's transport state: 0 STOPPED, 1 TRANSITIONING, 2 PLAYING, 3 PAUSED_PLAYBACK
  // (a down engine reads as STOPPED). Missing: always stopped.
  std::function<uint32_t()> engine_state;
  // Wakes the setup page's status streams; missing: nothing to wake.
  std::function<void()> wake_status_streams;
};

// Called once by the run routine after the engine's start; returns once the folder watch
// and the start-up check run.
void update_client_start(const std::string& ini_path, const RendererUpdateHooks& hooks);

// The setup page's operations.
bool request_update_check(std::string* message);
bool install_update_now(bool force, std::string* message);
void hide_update_until_next_check();
bool set_update_mode(const std::string& mode, std::string* message);
void set_update_message(const std::string& text);
std::string update_status_json();

// "all" when the ini file's updateMode is exactly "all", else "ask"; read fresh each call.
std::string read_update_mode();

// The front end's state, for tests that look at it between steps.
UpdateFront& renderer_update_front();
