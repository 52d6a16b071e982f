// The program as a system service, shared by the renderer and the media server: install
// and uninstall with the firewall rule, the restart process, and the service run with its
// state reports and stop request. Each program passes its own values (ServiceProgram) and
// its own stop sequence. Console output of the modes goes to standard output; log lines
// use the category "service" and are written only when logging is on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/firewall.h"

struct ServiceProgram {
  std::string service_name;   // the unit's name, e.g. "Halvex"
  std::string display_name;   // e.g. "Orvel Dravik Network Renderer"
  std::string description;    // one line
  std::string firewall_rule;  // the rule's name (its comment, its firewalld service)
  std::string program_hint;   // the executable named in the firewall hint
  std::vector<uint16_t> tcp_ports;  // admitted from the local network
  std::vector<uint16_t> udp_ports;
  uint32_t preshutdown_ms = 60000;  // stop wait before the service manager kills
};

// The record of one program of the suite: description "<display name> - <summary>", the
// firewall rule named after the service, the running executable's name as the program
// hint, the HTTP and event ports over TCP and SSDP over UDP.
ServiceProgram suite_service_program(const std::string& service_name,
                                     const std::string& display_name, const std::string& summary,
                                     uint32_t http_port, uint32_t event_port);

// Service states of the reports.
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;

// Control codes the handler takes.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreshutdown = 15;

// The three console modes; their exit codes (0 done, 1 the service manager or the
// service could not be opened).
int install_service(const ServiceProgram& program);
int uninstall_service(const ServiceProgram& program);
int restart_service_after(const ServiceProgram& program, int pid);

// Replaces the program's firewall rule where the machine's firewall decides (see
// platform/firewall.h): added, not needed (nothing filters), or failed.
platform::FirewallAdd add_firewall_rule(const ServiceProgram& program);
// Removes it: 1 removed, 0 there was none, -1 it could not be removed.
int remove_firewall_rule(const ServiceProgram& program);

// The service run. When the process was started by the service manager: reports start
// pending, takes the stop signal (the stop sequence runs once, on a thread of its own),
// runs run on this thread, reports stopped with its result, stores the result in
// *exit_code and returns true. Otherwise false at once (the console run follows).
// stop must end the process.
bool run_as_service(const ServiceProgram& program, const std::function<int()>& run,
                    void (*stop)(), int* exit_code);
bool running_as_service();

// Reports a state (nothing outside the service). Pending states carry the next
// checkpoint (1, 2, 3, ... across the process) and the wait hint; running and stopped 0.
void set_service_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint_ms);
void report_service_running();
// While stop pending only: reports stop pending again with the next checkpoint.
void service_stop_heartbeat();
// The control handler: 0 for stop, shutdown, pre-shutdown and interrogate, 120 for the
// rest. The first stop-like control starts the stop sequence; later ones do nothing.
uint32_t service_control_handler(uint32_t control);

// For tests: forgets the service state of this process.
void service_state_reset_for_tests(bool as_service, void (*stop)());
