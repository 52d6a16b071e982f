// The service manager, backed by systemd: a program's service is a unit file in the unit
// folder, started, stopped, enabled and removed through `systemctl`; the running service
// reports its state as sd_notify messages on $NOTIFY_SOCKET (the firewall rule is in
// firewall.h). The paths of systemctl and the unit folder are settings of this layer
// (environment ORVEL_SYSTEMCTL, ORVEL_UNIT_DIR), so tests run stand-ins that record their
// arguments. Any thread; the functions run outside programs and wait for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Service states as the service manager reports them.
enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

struct ServiceLayerSettings {
  std::string systemctl;  // full path of systemctl
  std::string unit_dir;   // folder of the unit files
};
// The settings in force: the environment variables above, else the system's defaults
// ("/usr/bin/systemctl" or "/bin/systemctl", "/etc/systemd/system").
ServiceLayerSettings service_layer_settings();

// What the unit file of a program's service says.
struct ServiceUnit {
  std::string name;         // the unit is <name>.service
  std::string description;  // one line
  std::string executable;   // full path; started without arguments
  // Units to start after (and to want) when they exist, e.g. "network-online.target".
  std::vector<std::string> after;
  uint32_t restart_delay_ms = 2000;  // restart after a failure, after this delay
  uint32_t start_timeout_ms = 30000;  // extended by the service's own start reports
  uint32_t stop_timeout_ms = 60000;   // shut-down and stop wait before the kill
};
// The unit file's text.
std::string service_unit_text(const ServiceUnit& unit);

// 0 when the service manager can be used to create and change services; otherwise the
// Windows code of the reason: 2 when systemctl is missing, 5 when the unit folder may not
// be written (not root).
uint32_t service_manager_check();

// True when <name>.service exists in the unit folder.
bool service_installed(const std::string& name);
// Writes the unit file (replacing one that is there), reloads systemd and enables the
// unit. 0, or the Windows code of what failed (the file; 1 when systemctl failed).
uint32_t service_install_unit(const ServiceUnit& unit);
// Disables the unit, deletes its file and reloads systemd. True when the file is gone.
bool service_remove_unit(const std::string& name);
// "systemctl start|stop <name>.service": true when systemctl ended with 0.
bool service_start(const std::string& name);
bool service_stop(const std::string& name);
// The state from "systemctl is-active": active -> running, activating -> start pending,
// deactivating -> stop pending, anything else (inactive, failed, unknown) -> stopped.
ServiceState service_query(const std::string& name);
// Polls service_query every 250 ms until the state is wanted (true) or timeout_ms passed.
bool wait_for_service_state(const std::string& name, ServiceState wanted, uint32_t timeout_ms);

// Runs a program with these arguments, no window and nothing inherited but /dev/null as
// its standard handles, and waits at most timeout_ms: its exit code, 259 when it still
// runs then (it is killed), -1 when it did not start.
int run_hidden_and_wait(const std::string& program, const std::vector<std::string>& args,
                        uint32_t timeout_ms);
// The same with its standard output kept in *out (at most 1 MiB, read until it ends or
// timeout_ms passed).
int run_hidden_and_read(const std::string& program, const std::vector<std::string>& args,
                        uint32_t timeout_ms, std::string* out);

// True when this process was started by systemd as a service: $NOTIFY_SOCKET and
// $INVOCATION_ID are both set.
bool started_by_service_manager();
// Sends one sd_notify message ("READY=1\nSTATUS=..."). False when there is no notify
// socket or the send failed.
bool service_notify(const std::string& message);

// Starts a program detached from this process and, when this process runs as a service,
// outside its service (through systemd-run, ORVEL_SYSTEMD_RUN), so that it outlives the
// service's stop. True when it started: through systemd-run, when systemd-run ended with 0
// (its end is awaited, at most 30 s).
bool spawn_detached(const std::string& program, const std::vector<std::string>& args);
// The same with the child's working folder and the caller's environment (passed on
// through systemd-run too, without the service's own notify and invocation variables);
// false with *win_error (when given) set to the reason when it did not start (1067 when
// systemd-run failed, 1053 when it did not end in time).
bool spawn_detached_in(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, uint32_t* win_error);

// For tests: a datagram socket bound at path (replacing a file there) that receives
// sd_notify messages, and a receive with a time-out. -1 when it cannot be made; the
// message, or empty on time-out.
int notify_listener_open(const std::string& path);
std::string notify_listener_receive(int listener, int timeout_ms);
void notify_listener_close(int listener);

}  // namespace platform
