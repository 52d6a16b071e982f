// The service manager over systemd and the firewall rule over nftables (see service.h).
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
#include "platform/netif.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace platform {

namespace {

constexpr uint32_t kToolWaitMs = 30000;
constexpr int kStillActive = 259;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string first_existing(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (path_exists(p)) return p;
  return *paths.begin();
}

std::string unit_path(const std::string& name) {
  return service_layer_settings().unit_dir + "/" + name + ".service";
}

int systemctl(const std::vector<std::string>& args) {
  return run_hidden_and_wait(service_layer_settings().systemctl, args, kToolWaitMs);
}

// Runs the program and returns what it printed on standard output (at most 4 KiB);
// empty when it did not start.
std::string run_and_read(const std::string& program, const std::vector<std::string>& args) {
  PipeHandle rd = kInvalidPipe, wr = kInvalidPipe;
  if (pipe_create(&rd, &wr) != kPipeOk) return {};
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.stdout_fd = wr;
  Process child;
  const int rc = process_spawn(options, &child);
  pipe_close(wr);
  std::string out;
  if (rc == kProcessOk) {
    char buf[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kToolWaitMs);
    while (out.size() < 4096) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || pipe_wait_readable(rd, static_cast<int>(left)) != kPipeOk) break;
      const ssize_t n = ::read(rd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (process_wait(child, 1000) != kProcessOk) {
      process_terminate(child);
      process_wait(child, 1000);
    }
    process_close(child);
  }
  pipe_close(rd);
  return out;
}

// "10.77.0.0/24" for an address and its prefix length.
std::string network_text(uint32_t address, int prefix) {
  const uint32_t mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
  const uint32_t net = address & mask;
  return std::to_string(net >> 24) + "." + std::to_string((net >> 16) & 0xFF) + "." +
         std::to_string((net >> 8) & 0xFF) + "." + std::to_string(net & 0xFF) + "/" +
         std::to_string(prefix);
}

std::string port_set(const std::vector<uint16_t>& ports) {
  std::string s = "{ ";
  for (size_t i = 0; i < ports.size(); ++i) s += (i ? ", " : "") + std::to_string(ports[i]);
  return s + " }";
}

}  // namespace

ServiceLayerSettings service_layer_settings() {
  ServiceLayerSettings s;
  s.systemctl = env_or("ORVEL_SYSTEMCTL", first_existing({"/usr/bin/systemctl", "/bin/systemctl"}));
  s.nft = env_or("ORVEL_NFT", first_existing({"/usr/sbin/nft", "/sbin/nft"}));
  s.unit_dir = env_or("ORVEL_UNIT_DIR", "/etc/systemd/system");
  return s;
}

std::string service_unit_text(const ServiceUnit& unit) {
  std::string after;
  for (const std::string& a : unit.after) after += (after.empty() ? "" : " ") + a;
  std::string t = "[Unit]\n";
  t += "Description=" + unit.description + "\n";
  if (!after.empty()) t += "After=" + after + "\nWants=" + after + "\n";
  // The restart policy holds however often the service fails.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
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
  if (systemctl({"daemon-reload"}) != 0) return 1;
  if (systemctl({"enable", unit.name + ".service"}) != 0) return 1;
  return 0;
}

bool service_remove_unit(const std::string& name) {
  systemctl({"disable", name + ".service"});
  delete_file(unit_path(name));
  systemctl({"daemon-reload"});
  return !path_exists(unit_path(name));
}

bool service_start(const std::string& name) { return systemctl({"start", name + ".service"}) == 0; }

bool service_stop(const std::string& name) { return systemctl({"stop", name + ".service"}) == 0; }

ServiceState service_query(const std::string& name) {
  std::string state = run_and_read(service_layer_settings().systemctl, {"is-active", name + ".service"});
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
  int code = kStillActive;
  if (process_wait(child, timeout_ms) == kProcessOk) {
    code = child.exit_code;
  } else {
    process_terminate(child);
    process_wait(child, 1000);
  }
  process_close(child);
  return code;
}

bool firewall_available() { return path_exists(service_layer_settings().nft); }

bool firewall_add_rule(const std::string& rule, const std::vector<uint16_t>& tcp_ports,
                       const std::vector<uint16_t>& udp_ports, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (!firewall_available()) return fail("nft not found at " + service_layer_settings().nft);
  std::vector<Adapter> adapters;
  std::string networks;
  if (list_adapters(&adapters)) {
    for (const Adapter& a : adapters) {
      if (!a.up || a.loopback) continue;
      for (const AdapterAddress& addr : a.ipv4) {
        const std::string net = network_text(addr.address, addr.prefix_length);
        if (networks.find(net) == std::string::npos) networks += (networks.empty() ? "" : ", ") + net;
      }
    }
  }
  if (networks.empty()) return fail("no local network");
  firewall_remove_rule(rule);
  const std::string nft = service_layer_settings().nft;
  const std::string table = rule;
  if (run_hidden_and_wait(nft, {"add", "table", "inet", table}, kToolWaitMs) != 0)
    return fail("nft could not add the table");
  if (run_hidden_and_wait(nft, {"add", "chain", "inet", table, "input",
                                "{ type filter hook input priority 0 ; policy accept ; }"},
                          kToolWaitMs) != 0)
    return fail("nft could not add the chain");
  const std::string from = "{ " + networks + " }";
  if (!tcp_ports.empty() &&
      run_hidden_and_wait(nft, {"add", "rule", "inet", table, "input", "ip", "saddr", from, "tcp",
                                "dport", port_set(tcp_ports), "accept"},
                          kToolWaitMs) != 0)
    return fail("nft could not add the rule");
  if (!udp_ports.empty() &&
      run_hidden_and_wait(nft, {"add", "rule", "inet", table, "input", "ip", "saddr", from, "udp",
                                "dport", port_set(udp_ports), "accept"},
                          kToolWaitMs) != 0)
    return fail("nft could not add the rule");
  return true;
}

void firewall_remove_rule(const std::string& rule) {
  if (!firewall_available()) return;
  run_hidden_and_wait(service_layer_settings().nft, {"delete", "table", "inet", rule}, kToolWaitMs);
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
  const socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), alen);
  ::close(fd);
  return n == static_cast<ssize_t>(message.size());
}

bool spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.die_with_parent = false;
  options.own_process_group = false;  // a console instance shares the console
  const std::string systemd_run =
      env_or("ORVEL_SYSTEMD_RUN", first_existing({"/usr/bin/systemd-run", "/bin/systemd-run"}));
  if (started_by_service_manager() && path_exists(systemd_run)) {
    options.program = systemd_run;
    options.args = {"--collect", "--quiet", program};
    options.args.insert(options.args.end(), args.begin(), args.end());
  } else {
    options.program = program;
    options.args = args;
  }
  Process child;
  if (process_spawn(options, &child) != kProcessOk) return false;
  process_close(child);
  return true;
}

bool spawn_detached_in(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, uint32_t* win_error) {
  SpawnOptions options;
  options.die_with_parent = false;
  options.own_process_group = true;
  options.cwd = cwd;
  const std::string systemd_run =
      env_or("ORVEL_SYSTEMD_RUN", first_existing({"/usr/bin/systemd-run", "/bin/systemd-run"}));
  if (started_by_service_manager() && path_exists(systemd_run)) {
    // A transient unit of its own starts with the manager's environment: hand ours over.
    options.program = systemd_run;
    options.args = {"--collect", "--quiet", "--working-directory=" + cwd};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("NOTIFY_SOCKET=") || entry.starts_with("INVOCATION_ID=")) continue;
      options.args.push_back("--setenv=" + entry);
    }
    options.args.push_back(program);
    options.args.insert(options.args.end(), args.begin(), args.end());
  } else {
    options.program = program;
    options.args = args;
  }
  Process child;
  if (process_spawn(options, &child, win_error) != kProcessOk) return false;
  process_close(child);
  return true;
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
  if (::poll(&p, 1, timeout_ms) <= 0) return {};
  char buf[4096];
  const ssize_t n = ::recv(listener, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void notify_listener_close(int listener) {
  if (listener >= 0) ::close(listener);
}

}  // namespace platform
