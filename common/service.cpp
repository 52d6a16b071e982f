// The program as a system service (see service.h).
#include "common/service.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "common/log.h"
#include "common/ssdp.h"
#include "platform/firewall.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/signals.h"

namespace {

// Installs, removes, restarts and runs the program as a system service, and reports its state to
// the service manager. The console modes check the service manager first and then work through the
// platform calls, with bounded waits between the steps. In a service run, run_as_service stores
// the stop sequence and installs the signal handler before it calls the program; a stop signal
// goes through service_control_handler, which starts that sequence once. The flags below are
// shared by the run thread, the handler and the stop thread.
constexpr uint32_t kStopWaitMs = 15000;
constexpr uint32_t kRunningWaitMs = 30000;
constexpr uint32_t kOldProcessWaitMs = 60000;
constexpr uint32_t kStoppedWaitMs = 30000;
constexpr uint32_t kStartWaitHintMs = 30000;
constexpr uint32_t kServiceSpecificError = 1066;
constexpr const char* kNoRuleNeeded = "not needed - no firewall filters incoming connections on this machine";

// Process-wide service state; the stopping flag is the only atomic, the reports take no
// lock (the service manager keeps the last one).
std::atomic<bool> as_service{false};
// Set by the first stop request and not cleared in a service run, so the stop sequence can't start
// twice.
std::atomic<bool> stopping{false};
std::atomic<uint32_t> checkpoint{1};
// The state last reported, 0 before the first report; service_stop_heartbeat reads it to see
// whether a stop is under way.
std::atomic<uint32_t> last_state{0};
void (*stop_sequence)() = nullptr;

void log_info(const std::string& text) {
  if (log_wanted(LOG_INFO)) log_line(LOG_INFO, "service", text);
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

platform::ServiceUnit unit_of(const ServiceProgram& p) {
  platform::ServiceUnit u;
  u.name = p.service_name;
  u.description = p.description;
  u.executable = platform::exe_path();
  u.after = {"network-online.target", "sound.target"};
  // The manager's patience at a stop comes from the program's record, so a stop sequence that
  // needs longer needs a larger preshutdown_ms.
  u.stop_timeout_ms = p.preshutdown_ms;
  return u;
}

// Stop it and, when the stop was accepted, wait for it to have stopped.
void stop_and_wait(const std::string& name) {
  // A refused stop skips the wait, which would otherwise run for its full 15 s. The outcome of the
  // wait is not passed on, so callers go on even if the service is still running.
  if (platform::service_stop(name))
    platform::wait_for_service_state(name, platform::kServiceStopped, kStopWaitMs);
}

// The service manager's stop (and the system's shut-down) arrives as SIGTERM.
bool service_signal_handler(uint32_t) {
  // The signal number is ignored: whatever signal arrives here is handled as a plain stop.
  service_control_handler(kControlStop);
  return true;
}

}  // namespace

int install_service(const ServiceProgram& program) {
  if (const uint32_t err = platform::service_manager_check()) {
    say("Could not open the service manager (error " + std::to_string(err) +
        ") - run as administrator.");
    return 1;
  }
  // A running earlier installation is stopped before its unit is replaced, so that the start below
  // launches the program from the new unit.
  if (platform::service_installed(program.service_name)) stop_and_wait(program.service_name);
  if (const uint32_t err = platform::service_install_unit(unit_of(program))) {
    say("Could not create the service (error " + std::to_string(err) + ").");
    return 1;
  }
  // The rule is added before the start, so the ports are dealt with by the time the service
  // listens. A failure here only changes the printed text; the installation goes on.
  const platform::FirewallAdd rule = add_firewall_rule(program);
  // Started only when it is seen running, not when the start request was merely taken.
  const bool started =
      platform::service_start(program.service_name) &&
      platform::wait_for_service_state(program.service_name, platform::kServiceRunning,
                                       kRunningWaitMs);
  say("Service \"" + program.display_name + "\" installed (Automatic, runs as Local System).");
  switch (rule) {
    case platform::FirewallAdd::kAdded: say("Firewall rule: added."); break;
    case platform::FirewallAdd::kNotNeeded: say("Firewall rule: " + std::string(kNoRuleNeeded) + "."); break;
    case platform::FirewallAdd::kFailed:
      say("Firewall rule: could not be added - allow " + program.program_hint + " on the local network by hand.");
      break;
  }
  say(std::string("Service ") + (started ? "started" : "could not be started now - it will start with the system") +
      ".");
  // Once the unit exists the result is 0, even when the firewall rule or the first start failed;
  // the printed lines tell the difference.
  return 0;
}

int uninstall_service(const ServiceProgram& program) {
  if (const uint32_t err = platform::service_manager_check()) {
    say("Could not open the service manager (error " + std::to_string(err) +
        ") - run as administrator.");
    return 1;
  }
  if (platform::service_installed(program.service_name)) {
    stop_and_wait(program.service_name);
    say(std::string("Service ") +
        (platform::service_remove_unit(program.service_name) ? "removed" : "could not be removed") + ".");
  } else {
    say("Service not installed.");
  }
  // The rule is removed even when the service was not installed, which clears up a rule left
  // behind on its own.
  switch (remove_firewall_rule(program)) {
    case 1: say("Firewall rule removed."); break;
    case 0: say("No firewall rule to remove."); break;
    default: say("Firewall rule could not be removed."); break;
  }
  return 0;
}

int restart_service_after(const ServiceProgram& program, int pid) {
  // The process to be replaced has to end first, and the manager must then see the service
  // stopped, before a start makes sense. Both waits are bounded, at 60 s and 30 s, and their
  // results are not tested; the start request decides the exit code.
  platform::wait_for_process_end(pid, kOldProcessWaitMs);
  if (platform::service_manager_check() != 0) return 1;
  if (!platform::service_installed(program.service_name)) return 1;
  platform::wait_for_service_state(program.service_name, platform::kServiceStopped, kStoppedWaitMs);
  return platform::service_start(program.service_name) ? 0 : 1;
}

platform::FirewallAdd add_firewall_rule(const ServiceProgram& program) {
  std::string firewall, why;
  // The call fills in the firewall's name and, for the failure line, the reason; both go to the
  // log, while the caller gets only the outcome.
  const platform::FirewallAdd outcome = platform::firewall_add_rule(
      {program.firewall_rule, program.tcp_ports, program.udp_ports}, &firewall, &why);
  if (outcome == platform::FirewallAdd::kAdded) log_info("firewall rule added to " + firewall);
  else if (outcome == platform::FirewallAdd::kNotNeeded) log_info(std::string("firewall: ") + kNoRuleNeeded);
  else if (logging_on()) log_line(LOG_WARN, "service", "no firewall rule (" + firewall + "): " + why);
  return outcome;
}

int remove_firewall_rule(const ServiceProgram& program) {
  switch (platform::firewall_remove_rule(program.firewall_rule)) {
    case platform::FirewallRemove::kRemoved: return 1;
    case platform::FirewallRemove::kNone: return 0;
    default: return -1;
  }
}

bool run_as_service(const ServiceProgram& program, const std::function<int()>& run,
                    void (*stop)(), int* exit_code) {
  if (!platform::started_by_service_manager()) {
    as_service = false;
    return false;
  }
  // The stop sequence must be in place before the handler is installed, because a signal may
  // arrive straight after that and would otherwise find nothing to run.
  stop_sequence = stop;
  // Set before the first report, since set_service_status sends nothing while this is false.
  as_service = true;
  platform::console_handler_install(service_signal_handler);
  set_service_status(kStateStartPending, 0, kStartWaitHintMs);
  const int rc = run();
  // The manager is told a fixed code for any failure, while the caller gets the real one: a result
  // of 3 is reported as exit code 1066 and stored as 3 in *exit_code.
  set_service_status(kStateStopped, rc != 0 ? kServiceSpecificError : 0, 0);
  if (exit_code) *exit_code = rc;
  return true;
}

bool running_as_service() { return as_service.load(); }

void set_service_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint_ms) {
  if (!as_service) return;
  last_state = state;
  std::string msg;
  const bool pending = state == kStateStartPending || state == kStateStopPending;
  // The counter moves on only for pending states, so the first such report shows checkpoint 1 and
  // a running report in between uses up no number.
  const std::string point = pending ? " (checkpoint " + std::to_string(checkpoint++) + ")" : "";
  switch (state) {
    case kStateStartPending: msg = "STATUS=start pending" + point; break;
    case kStateRunning: msg = "READY=1\nSTATUS=running"; break;
    case kStateStopPending: msg = "STOPPING=1\nSTATUS=stop pending" + point; break;
    // Any state not named above is also reported as stopped.
    default:
      msg = "STATUS=stopped";
      if (exit_code != 0) msg += " (exit code " + std::to_string(exit_code) + ")";
      break;
  }
  // The manager expects microseconds: 30000 ms becomes 30000000. The widening to 64 bits matters,
  // as a 32-bit product would overflow from 4294968 ms on.
  if (pending && wait_hint_ms != 0)
    msg += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{wait_hint_ms} * 1000);
  platform::service_notify(msg);
}

void report_service_running() { set_service_status(kStateRunning, 0, 0); }

void service_stop_heartbeat() {
  // Each call asks for another 30 s, so a long stop sequence can call this repeatedly to keep the
  // manager from giving up. Once stopped has been reported it does nothing.
  if (as_service && last_state == kStateStopPending) set_service_status(kStateStopPending, 0, kStartWaitHintMs);
}

uint32_t service_control_handler(uint32_t control) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
    case kControlPreshutdown:
      // The exchange sets the flag and reads its old value in one step, so of two requests at the
      // same moment just one starts the sequence.
      if (!stopping.exchange(true)) {
        log_info(control == kControlStop ? "stop requested" : "the system is shutting down");
        // A detached thread lets the handler return at once while the stop goes on. Nothing joins
        // it, which is why the sequence itself has to end the process.
        if (stop_sequence) std::thread(stop_sequence).detach();
      }
      return 0;
    case kControlInterrogate:
      return 0;
    default:
      return 120;
  }
}

void service_state_reset_for_tests(bool service, void (*stop)()) {
  // The flag is set directly, so a test can exercise the reports and the handler without being
  // started by the service manager.
  as_service = service;
  stopping = false;
  checkpoint = 1;
  last_state = 0;
  stop_sequence = stop;
}

ServiceProgram suite_service_program(const std::string& service_name,
                                     const std::string& display_name, const std::string& summary,
                                     uint32_t http_port, uint32_t event_port) {
  ServiceProgram p;
  p.service_name = service_name;
  p.display_name = display_name;
  p.description = display_name + " - " + summary;
  p.firewall_rule = service_name;
  const std::string exe = platform::exe_path();
  // Takes what follows the last slash, so "/opt/app/tool" gives "tool". Without a slash rfind
  // returns npos, adding 1 wraps to 0 and the whole text is kept.
  p.program_hint = exe.substr(exe.rfind('/') + 1);
  // The casts keep just the low 16 bits, so both ports must already be within 0..65535.
  p.tcp_ports = {static_cast<uint16_t>(http_port), static_cast<uint16_t>(event_port)};
  p.udp_ports = {static_cast<uint16_t>(kSsdpPort)};
  return p;
}
