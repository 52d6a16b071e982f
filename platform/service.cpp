// The service manager over systemd (see service.h).
#include "platform/service.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/fs.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace platform {

namespace {

// Manages systemd services by writing unit files and running systemctl, and starts programs that
// can outlive this one. Settings are read from the environment at each use, so a changed variable
// counts from the next call. Most results rest on a tool's exit status or on whether the unit file
// exists, while service_query goes by the text systemctl prints. Inside a service, NOTIFY_SOCKET
// carries state messages out, and together with INVOCATION_ID it sends the spawn functions through
// systemd-run. Awaited children end in exit_code_within, which kills them when their time is up.
constexpr uint32_t kToolWaitMs = 30000;
constexpr int kStillActive = 259;
constexpr size_t kMaxToolOutput = 1 << 20;  // a firewall's whole rule set fits

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// With none of the paths present the first is still returned, so service_manager_check has a path
// to report as missing. The list must not be empty.
std::string first_existing(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (path_exists(p)) return p;
  return *paths.begin();
}

std::string unit_path(const std::string& name) {
  return service_layer_settings().unit_dir + "/" + name + ".service";
}

// The child's exit code, waiting at most timeout_ms; kStillActive when it still ran then
// (it is killed). The record is closed.
int exit_code_within(Process& child, uint32_t timeout_ms) {
  int code = kStillActive;
  if (process_wait(child, timeout_ms) == kProcessOk) {
    code = child.exit_code;
  } else {
    process_terminate(child);
    // A killed child gets up to a second to end before its record is closed; the result stays
    // kStillActive whatever code it ends with.
    process_wait(child, 1000);
  }
  process_close(child);
  return code;
}

int systemctl(const std::vector<std::string>& args) {
  return run_hidden_and_wait(service_layer_settings().systemctl, args, kToolWaitMs);
}

}  // namespace

ServiceLayerSettings service_layer_settings() {
  ServiceLayerSettings s;
  s.systemctl = env_or("ORVEL_SYSTEMCTL", first_existing({"/usr/bin/systemctl", "/bin/systemctl"}));
  s.unit_dir = env_or("ORVEL_UNIT_DIR", "/etc/systemd/system");
  return s;
}

std::string service_unit_text(const ServiceUnit& unit) {
  std::string after;
  // With after = {"a.target", "b.service"} both lines below list "a.target b.service": After only
  // orders the start, Wants also pulls the units in without making this one depend on their
  // success.
  for (const std::string& a : unit.after) after += (after.empty() ? "" : " ") + a;
  std::string t = "[Unit]\n";
  t += "Description=" + unit.description + "\n";
  if (!after.empty()) t += "After=" + after + "\nWants=" + after + "\n";
  // The restart policy holds however often the service fails.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  // systemd counts the start as done only when the main process sends READY=1, as service_notify
  // can; TimeoutStartSec runs until then.
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=\"" + unit.executable + "\"\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=" + std::to_string(unit.restart_delay_ms) + "ms\n";
  t += "TimeoutStartSec=" + std::to_string(unit.start_timeout_ms) + "ms\n";
  t += "TimeoutStopSec=" + std::to_string(unit.stop_timeout_ms) + "ms\n";
  // The stop signal goes to the main process only: it ends its own children in order.
  t += "KillMode=mixed\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

uint32_t service_manager_check() {
  const ServiceLayerSettings s = service_layer_settings();
  if (!path_exists(s.systemctl)) return 2;
  if (::access(s.unit_dir.c_str(), W_OK) != 0) return win_error_from_errno(errno);
  return 0;
}

bool service_installed(const std::string& name) { return path_exists(unit_path(name)); }

uint32_t service_install_unit(const ServiceUnit& unit) {
  uint32_t err = 0;
  if (!write_file_replace(unit_path(unit.name), service_unit_text(unit), ReplaceMode::kWriteThrough, &err))
    return err ? err : 1;
  // The reload makes systemd take up the new text before the unit is used; enable sets it to start
  // at boot but does not start it now.
  if (systemctl({"daemon-reload"}) != 0) return 1;
  if (systemctl({"enable", unit.name + ".service"}) != 0) return 1;
  return 0;
}

bool service_remove_unit(const std::string& name) {
  // Disabling comes first, while systemctl can still find the unit file. The exit codes are
  // ignored and only the file's absence counts, so removing a service that was never installed
  // also returns true.
  systemctl({"disable", name + ".service"});
  delete_file(unit_path(name));
  systemctl({"daemon-reload"});
  return !path_exists(unit_path(name));
}

bool service_start(const std::string& name) { return systemctl({"start", name + ".service"}) == 0; }

bool service_stop(const std::string& name) { return systemctl({"stop", name + ".service"}) == 0; }

ServiceState service_query(const std::string& name) {
  std::string state;
  // is-active exits with non-zero for a unit that is not active, so the exit code is not looked
  // at. When systemctl cannot be started, state stays empty and the result is stopped.
  run_hidden_and_read(service_layer_settings().systemctl, {"is-active", name + ".service"}, kToolWaitMs, &state);
  while (!state.empty() && (state.back() == '\n' || state.back() == '\r' || state.back() == ' '))
    state.pop_back();
  if (state == "active" || state == "reloading") return kServiceRunning;
  if (state == "activating") return kServiceStartPending;
  if (state == "deactivating") return kServiceStopPending;
  return kServiceStopped;
}

bool wait_for_service_state(const std::string& name, ServiceState wanted, uint32_t timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The state is asked before the time is checked, so a timeout of 0 still makes one query.
    if (service_query(name) == wanted) return true;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

int run_hidden_and_wait(const std::string& program, const std::vector<std::string>& args,
                        uint32_t timeout_ms) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  Process child;
  if (process_spawn(options, &child) != kProcessOk) return -1;
  return exit_code_within(child, timeout_ms);
}

int run_hidden_and_read(const std::string& program, const std::vector<std::string>& args,
                        uint32_t timeout_ms, std::string* out) {
  out->clear();
  PipeHandle rd = kInvalidPipe, wr = kInvalidPipe;
  if (pipe_create(&rd, &wr) != kPipeOk) return -1;
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.stdout_fd = wr;
  Process child;
  const int rc = process_spawn(options, &child);
  // The parent's copy of the write end must go, or read would not see the end of the output once
  // the child has closed its own.
  pipe_close(wr);
  if (rc != kProcessOk) {
    pipe_close(rd);
    return -1;
  }
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out->size() < kMaxToolOutput) {
    // The deadline covers the whole output, not each read: with 30000 ms allowed and 12000 gone,
    // the next wait is at most 18000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || pipe_wait_readable(rd, static_cast<int>(left)) != kPipeOk) break;
    const ssize_t n = ::read(rd, buf, sizeof buf);
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  pipe_close(rd);
  return exit_code_within(child, 1000);
}

bool started_by_service_manager() {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  const char* id = std::getenv("INVOCATION_ID");
  return sock && *sock && id && *id;
}

bool service_notify(const std::string& message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The length stops at the last byte of the name, since every counted byte belongs to an abstract
  // name: "@abc" gives the offset + 4, and counting the zeros after it would address a different
  // socket.
  const socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), alen);
  ::close(fd);
  return n == static_cast<ssize_t>(message.size());
}

namespace {

constexpr uint32_t kProcessAborted = 1067;    // ERROR_PROCESS_ABORTED: systemd-run failed
constexpr uint32_t kRequestTimedOut = 1053;   // ERROR_SERVICE_REQUEST_TIMEOUT

std::string systemd_run_path() {
  return env_or("ORVEL_SYSTEMD_RUN", first_existing({"/usr/bin/systemd-run", "/bin/systemd-run"}));
}

// Starts the program. Through systemd-run the start is only made when systemd-run says so:
// its exit status is awaited and a failure is the start's failure.
bool spawn_and_check(const SpawnOptions& options, bool through_systemd_run, uint32_t* win_error) {
  Process child;
  if (process_spawn(options, &child, win_error) != kProcessOk) return false;
  if (!through_systemd_run) {
    process_close(child);
    return true;
  }
  const int code = exit_code_within(child, kToolWaitMs);
  // An exit code of 1 from systemd-run gives 1067; 259, still running after 30 s and killed, gives
  // 1053.
  if (code != 0 && win_error) *win_error = code == kStillActive ? kRequestTimedOut : kProcessAborted;
  return code == 0;
}

}  // namespace

bool spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.die_with_parent = false;
  options.own_process_group = false;  // a console instance shares the console
  const std::string systemd_run = systemd_run_path();
  // A child started directly would stay in the service's control group and be ended with it;
  // systemd-run has systemd start it in a unit of its own.
  const bool through = started_by_service_manager() && path_exists(systemd_run);
  if (through) {
    options.program = systemd_run;
    // The program follows the options, because systemd-run takes the first word that is not an
    // option as the command and the rest as its arguments. --collect lets systemd unload the unit
    // even after a failure.
    options.args = {"--collect", "--quiet", program};
    options.args.insert(options.args.end(), args.begin(), args.end());
  } else {
    options.program = program;
    options.args = args;
  }
  return spawn_and_check(options, through, nullptr);
}

bool spawn_detached_in(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, uint32_t* win_error) {
  SpawnOptions options;
  options.die_with_parent = false;
  options.own_process_group = true;
  options.cwd = cwd;
  const std::string systemd_run = systemd_run_path();
  const bool through = started_by_service_manager() && path_exists(systemd_run);
  if (through) {
    // A transient unit of its own starts with the manager's environment: hand ours over.
    options.program = systemd_run;
    // options.cwd reaches only systemd-run itself; systemd starts the program, so the folder has
    // to be passed as an option too.
    options.args = {"--collect", "--quiet", "--working-directory=" + cwd};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // With these two passed on, started_by_service_manager would be true in the child and its
      // messages would go to this service's socket.
      if (entry.starts_with("NOTIFY_SOCKET=") || entry.starts_with("INVOCATION_ID=")) continue;
      options.args.push_back("--setenv=" + entry);
    }
    options.args.push_back(program);
    options.args.insert(options.args.end(), args.begin(), args.end());
  } else {
    options.program = program;
    options.args = args;
  }
  return spawn_and_check(options, through, win_error);
}

int notify_listener_open(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string notify_listener_receive(int listener, int timeout_ms) {
  pollfd p{listener, POLLIN, 0};
  // A time-out and a poll error both give the empty string; a message over 4096 bytes is cut to
  // that size.
  if (::poll(&p, 1, timeout_ms) <= 0) return {};
  char buf[4096];
  const ssize_t n = ::recv(listener, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void notify_listener_close(int listener) {
  if (listener >= 0) ::close(listener);
}

}  // namespace platform
