// Restarts that apply settings the running renderer cannot take over in place: the whole
// renderer (a new instance that waits for this one, or in the service a restart helper),
// POST /renderer/api/restart (the audio engine alone) and POST /renderer/api/regenerate-udn
// (a new device identity, then a whole restart). Every reply carries the restartUrl the
// setup page reloads from.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}
struct Config;

// "http://" + host + ":" + port + "/renderer/setup".
std::string restart_url(const std::string& host, uint32_t port);

// Arguments of the new console instance after the program: --wait-pid <pid>,
// --volume <volume>, and --mute when muted.
std::vector<std::string> restart_arguments(int pid, int volume, bool mute);

// Restarts the audio engine with the saved settings, runs after_restart (when given), and
// answers {"ok":true,"engineOnly":true,"engineOk","engineError","restartUrl"} once the new
// engine is up or has failed.
void restart_engine_and_reply(const std::string& url, httplib::Response& response,
                              const std::function<void()>& after_restart = {});

// Starts the whole-renderer restart on a detached thread and returns at once; the caller's
// reply goes out while the thread waits. Once one is scheduled, a later call schedules
// nothing (and returns false) until that restart has failed and given up.
bool schedule_restart();

// The restart itself: 400 ms, then the service restart, or the new console instance, the
// byebye, the engine stop and the end of this process. Returns only when the new instance
// could not be started (logged; this one runs on with its settings).
void restart_renderer();

// POST /renderer/api/restart and POST /renderer/api/regenerate-udn (guards: the route
// table's). address: the address the server runs with.
void restart_engine_request(const Config& running, const std::string& address,
                            const httplib::Request& request, httplib::Response& response);
void regenerate_udn(const Config& running, const std::string& address,
                    const httplib::Request& request, httplib::Response& response);

// ---- test seam ----
// What a scheduled restart runs in place of restart_renderer; empty restores it.
void set_restart_action_for_tests(std::function<void()> action);
