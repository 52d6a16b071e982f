// What the renderer's and the media server's update front ends share: the state that the
// setup page shows (under one mutex), the check's first steps with their texts and log
// lines, a requested check, "later", the install asked for on the setup page, the status
// JSON's common head, the name of an update being installed, and the texts' JSON form.
// Each program keeps one UpdateFront for its whole life; nothing here is torn down.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "update/manifest.h"

// The log category of the update client.
inline constexpr const char* kUpdateLog = "update";

struct UpdateFrontState {
  UpdateOffer offer;        // the offer of the kept manifest at its last recomputation
  UpdateManifest manifest;  // replaced only by a valid manifest from a check
  std::string message;      // of the last check or action
  bool busy = false;        // a check runs, or a requested install is being prepared
  bool hidden = false;      // "later": no offer shown until the next check
  // The renderer's automatic install: armed, and its idle wait running.
  bool auto_pending = false;
  bool waiting = false;
};

struct UpdateFront {
  UpdateClientIdentity identity;  // filled before the front end's threads start
  std::string ini_path;           // likewise
  // "all" or "ask" from the program's ini file, read fresh on every call.
  std::function<std::string(const std::string& ini_path)> read_mode;
  // Whether an INFO line is written (WARN lines need logging on only).
  std::function<bool()> info_on;
  std::mutex mutex;  // update_mutex: guards state; never held across a request or a file
  UpdateFrontState state;
};

// Fills product, version, release date and the updater path (ProgramFiles, or
// "C:\Program Files" when unset, + "/Orvel Audio/fennick"), the site and the key.
void fill_update_identity(UpdateClientIdentity* identity, const std::string& product, const std::string& version);

void update_log(const UpdateFront& front, int level, const std::string& text);

// Starts a detached thread that lowers its priority to the lowest, then runs body.
void start_update_thread(std::function<void()> body);

// offer = the offer of the kept manifest.
void recompute_offer(UpdateFront& front);

// The check up to the offer: the request, the kept manifest, "checked" or "check failed: "
// with its log line, the recomputed offer and "update available: ". Returns the offer.
UpdateOffer check_for_update(UpdateFront& front);

// Sets busy and "checking" and starts body on a thread of its own (body clears busy);
// "busy - try again in a moment" and false while busy.
bool request_check(UpdateFront& front, std::function<void()> body, std::string* message);

void hide_until_next_check(UpdateFront& front);
// Clears busy and sets the message.
void set_message(UpdateFront& front, const std::string& text);

// The texts that differ between the two programs' installs.
struct InstallTexts {
  std::string not_service;  // "updates install only when the ... runs as the Windows service"
  std::string both;         // "the renderer and the media server" or the other way round
};
// The install asked for on the setup page; playing is asked only when needed.
bool install_now(UpdateFront& front, bool force, const std::function<bool()>& playing, const InstallTexts& texts,
                 std::string* message);

// The mode action's first steps: only exactly "ask" or "all" ("unknown setting"), then
// write(mode) stores it in the ini file ("could not write " + the ini path), the INFO line
// and "saved". False when nothing was saved; otherwise *offered tells whether an update is
// on offer, read under the front's lock, where saved (when set) then runs.
bool save_update_mode(UpdateFront& front, const std::string& mode, const std::function<bool(const std::string&)>& write,
                      std::string* message, bool* offered,
                      const std::function<void(UpdateFrontState&)>& saved = {});

// The folder watch's thread body: makes the maker's data folder and calls changed after
// each change notification, for the program's life; a folder that cannot be watched ends
// it after a WARN line.
void watch_suite_data_folder(const UpdateFront& front, const std::function<void()>& changed);

// {"orvel":<status object>,"updateMode":<mode>,"busy":<b>,"message":<m>  + tail(state)
// + "}", the whole under the mutex; the offer shown as not available while hidden.
std::string update_status_text(UpdateFront& front, const std::string& mode,
                               const std::function<std::string(const UpdateFrontState&)>& tail);

// The suite of the update being installed, "an update" when its marker names none, empty
// when none is (a stale marker is deleted).
std::string installing_update_name();

// A JSON string literal: quote and backslash escaped, bytes below 0x20 as \u00XX (lower
// case), every other byte unchanged.
std::string json_escape(std::string_view text);

// "true" / "false".
inline const char* json_flag(bool v) { return v ? "true" : "false"; }
